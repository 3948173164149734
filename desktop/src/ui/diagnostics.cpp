#include "ui/diagnostics.hpp"

#include "kovra/transport/base/text.hpp"
#include "kovra/uri/access_key.hpp"
#include "ui/format.hpp"
#include "ui/location.hpp"

namespace kovra::ui {
namespace {

const char* yes_no(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string connection_state_text(const app::ClientApp& app) {
  if (app::is_connecting(app)) {
    return "Connecting";
  }
  if (app::is_disconnecting(app)) {
    return "Disconnecting";
  }
  if (const app::ConnectionHandle* handle = app::connected_handle(app)) {
    return "Connected (Proxy 127.0.0.1:" + std::to_string(handle->port) + ")";
  }
  return "Disconnected";
}

std::string key_target_text(std::string_view uri) {
  Result<AccessKey, UriError> key = parse_access_key(uri);
  if (!key) {
    return "none";
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text = key->server + " (pub=";
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t b = key->server_public_key.bytes()[i];
    text += HEX[b >> 4];
    text += HEX[b & 0x0F];
  }
  text += "...)";
  drop_access_key(std::move(key.value()));
  return text;
}

std::string diagnostics_report(const app::ClientApp& app) {
  const std::string_view bypass = trim_white_space(app.bypass);
  std::string report;
  report += "Kovra Diagnostics (v1.0.0 — zero keys included)\n";
  report += "OS: linux | Elevated: false\n";
  report += "State: " + connection_state_text(app) + "\n";
  report += "Location: " + location_text(app) + "\n";
  report += "Key Target: " + key_target_text(app.uri) + "\n";
  report += std::string("Mode: ") + (app.tun_mode ? "Full-Device TUN" : "Browser Proxy") +
            " | DNS: " + dns_preset_display_name(app.dns_preset) + " | MTU: " + app.mtu +
            " | Keepalive: " + app.keepalive + "s\n";
  report += std::string("IPv6 Shield: ") + yes_no(app.ipv6_shield) +
            " | Auto-Reconnect: " + yes_no(app.auto_reconnect) + " | Tray: " + yes_no(app.tray) + "\n";
  report += "Bypass: " + (bypass.empty() ? std::string("none") : std::string(bypass)) + "\n";
  return report;
}

}  // namespace kovra::ui
