#pragma once
// The settings file and the stored key: where the file lives, loading it into the record and
// saving the record back, and the check that guards the record's https links.

#include <filesystem>
#include <optional>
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

// is_valid_https_url accepts a trimmed https link of 12..2048 bytes from a conservative alphabet.
bool is_valid_https_url(std::string_view text);

}  // namespace kovra::app
