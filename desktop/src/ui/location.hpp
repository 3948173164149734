#pragma once
// The Connect page's location line, also reported by the diagnostics.

#include <string>

#include "app/client_app.hpp"

namespace kovra::ui {

// location_text names where a connect would go: the selected directory entry ("{code} ·
// {country} ({city})" and " · {ping} ms" when measured), else the key's own server ("Direct ·
// {server}"), else "Select Location or Paste Key" when the key does not parse.
std::string location_text(const app::ClientApp& app);

}  // namespace kovra::ui
