#pragma once
// The store link the plan buttons open.

#include <string>
#include <string_view>

namespace kovra::ui {

// store_link is the link a plan button opens for `action` ("trial" or "buy"): the store URL
// trimmed and without trailing '/', unchanged when it has a query of its own, else with
// "?start=" and the action appended. It does not check the link.
std::string store_link(std::string_view store_url, std::string_view action);

// open_store_link opens store_link(...) with xdg-open when it is a valid https link and returns
// whether xdg-open was started. Nothing is reported to the user either way.
bool open_store_link(std::string_view store_url, std::string_view action);

}  // namespace kovra::ui
