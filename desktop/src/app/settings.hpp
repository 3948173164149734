#pragma once
// The settings file and the stored key: where the file lives, loading it into the record and
// saving the record back, and the check that guards the record's https links.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/client_app.hpp"
#include "kovra/transport/base/io_error.hpp"
#include "kovra/transport/base/result.hpp"

namespace kovra::app {

// settings_path is $HOME/.config/Kovra/config.ini, or nothing when HOME is unset.
std::optional<std::filesystem::path> settings_path();

// How long the secret store may leave a call unanswered before the status line says so and the
// program goes on without it, and how long the exit waits for saves it has not yet answered.
inline constexpr std::chrono::milliseconds STORE_ANSWER_LIMIT{3000};
inline constexpr std::chrono::milliseconds STORE_EXIT_WAIT{3000};

// A settings file that cannot be read is kept aside as config.ini.unreadable, or, when that name
// is taken, config.ini.unreadable.2 and so on up to this number.
inline constexpr int MAX_UNREADABLE_COPIES = 9;

// load_settings fills the record from the settings file and asks the record's key store for the
// stored key, which poll_key_store takes in once it answers. Anything missing keeps its default;
// a file that cannot be read is kept aside (or, when it cannot be moved, never overwritten) and
// the status line says so.
void load_settings(ClientApp& app);

// save_settings writes the whole settings file through a fresh temporary file and hands the key
// to the secret store's worker (never to the file, but for an earlier release's key line that
// stays until the store holds a key). Before the stored key is known the store is left alone.
// Callers ignore the result.
Status<IoError> save_settings(ClientApp& app);

// poll_key_store takes the store's answers into the record, once per frame: the stored key (shown
// unless the user has changed the key meanwhile), the outcome of saves, and a call that has not
// answered within STORE_ANSWER_LIMIT, which the status line reports.
void poll_key_store(ClientApp& app);

// awaiting_stored_key says that the start-up lookup may still bring a key: it was asked and has
// not yet been reported as unanswered.
bool awaiting_stored_key(const ClientApp& app);

// finish_key_store takes the store's answers until it has nothing left to answer, waiting at
// most `limit`.
void finish_key_store(ClientApp& app, std::chrono::milliseconds limit);

// Changes the pages ask for; each leaves the settings saved.

// key_edited follows an edit of the key field.
void key_edited(ClientApp& app);

// paste_key takes the clipboard's text (nothing when it was empty or could not be read) into the
// key as the paste rule keeps it, and says so in the status line; without a text the key stays
// and the status line shows the error. The clipboard text is wiped.
void paste_key(ClientApp& app, std::optional<std::string> clipboard);

// wipe_saved_key ends a live connection, wipes the key text, goes back to the key's own server
// and saves, which removes the stored key.
void wipe_saved_key(ClientApp& app);

// select_dns_preset makes `preset` the DNS preset.
void select_dns_preset(ClientApp& app, DnsPreset preset);

// is_valid_https_url accepts a trimmed https link of 12..2048 bytes from a conservative alphabet.
bool is_valid_https_url(std::string_view text);

}  // namespace kovra::app
