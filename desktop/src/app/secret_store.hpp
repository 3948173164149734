#pragma once
// The access key's home: one item of this application in the desktop's Secret Service. Every
// call is synchronous and fails quietly when no store can be reached.

#include <optional>
#include <string>
#include <string_view>

namespace kovra::app {

// load_stored_key returns the stored key text, or nothing when there is no item or no store.
std::optional<std::string> load_stored_key();

// store_key keeps `key` as the application's item, replacing any earlier one; an empty key
// removes the item. It returns whether the store took the change.
bool store_key(std::string_view key);

}  // namespace kovra::app
