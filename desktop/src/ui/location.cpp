#include "ui/location.hpp"

#include "kovra/uri/access_key.hpp"

namespace kovra::ui {

std::string location_text(const app::ClientApp& app) {
  if (app.server_id.has_value()) {
    if (std::optional<app::ServerEntry> entry = app.server_list.find(*app.server_id)) {
      std::string text = entry->code + " · " + entry->country + " (" + entry->city + ")";
      if (entry->ping_ms.has_value()) {
        text += " · " + std::to_string(*entry->ping_ms) + " ms";
      }
      return text;
    }
  }
  Result<AccessKey, UriError> key = parse_access_key(app.uri);
  if (!key) {
    return "Select Location or Paste Key";
  }
  std::string text = "Direct · " + key->server;
  drop_access_key(std::move(key.value()));
  return text;
}

}  // namespace kovra::ui
