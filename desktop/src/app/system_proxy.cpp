#include "app/system_proxy.hpp"

#include "app/child_process.hpp"
#include "app/settings.hpp"
#include "kovra/text.hpp"

namespace kovra::app {

bool set_system_proxy(bool on, uint16_t port) {
  if (on) {
    // Without gsettings nothing was switched, and saying otherwise would tell the user the
    // browser goes through the tunnel while it goes direct.
    const bool started = run_and_wait({"gsettings", "set", "org.gnome.system.proxy", "mode", "manual"}).ok();
    (void)run_and_wait({"gsettings", "set", "org.gnome.system.proxy.socks", "host", "127.0.0.1"});
    (void)run_and_wait({"gsettings", "set", "org.gnome.system.proxy.socks", "port", std::to_string(port)});
    return started;
  }
  return run_and_wait({"gsettings", "set", "org.gnome.system.proxy", "mode", "none"}).ok();
}

void sysproxy_switched(ClientApp& app) {
  if (ConnectionHandle* handle = connected_handle(app)) {
    if (app.sysproxy) {
      handle->system_proxy_set = set_system_proxy(true, handle->port);
    } else if (handle->system_proxy_set) {
      (void)set_system_proxy(false, 0);
      handle->system_proxy_set = false;
    }
  }
  (void)save_settings(app);
}

std::vector<std::string> split_bypass_list(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    size_t end = text.find_first_of(",; ");
    std::string_view piece = trim_white_space(text.substr(0, end));
    if (!piece.empty()) {
      pieces.emplace_back(piece);
    }
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return pieces;
}

}  // namespace kovra::app
