#pragma once
// The settings file and the stored key: where the file lives, loading it into the record and
// saving the record back, and the check that guards the record's https links.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/client_app.hpp"
#include "kovra/io_error.hpp"
#include "kovra/result.hpp"

namespace kovra::app {

// settings_path is $HOME/.config/Kovra/config.ini, or nothing when HOME is unset.
std::optional<std::filesystem::path> settings_path();

// load_settings fills the record from the settings file and the stored key; anything missing or
// unreadable keeps its default.
void load_settings(ClientApp& app);

// save_settings writes the whole settings file through a temporary file and keeps the key in the
// secret store (never in the file). Callers ignore the result.
Status<IoError> save_settings(ClientApp& app);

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
