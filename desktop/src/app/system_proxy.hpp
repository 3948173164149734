#pragma once
// The GNOME desktop proxy switch, run through gsettings, and the bypass list's pieces.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/client_app.hpp"

namespace kovra::app {

// set_system_proxy points the desktop proxy at 127.0.0.1:port (on) or turns it off. It returns
// whether gsettings could be started to switch the mode; exit statuses are not looked at.
bool set_system_proxy(bool on, uint16_t port);

// sysproxy_switched follows the Connect page's switch once it has changed `sysproxy`: while
// connected the desktop proxy is pointed at the local proxy, or put back when this connection had
// pointed it there; the settings are saved either way.
void sysproxy_switched(ClientApp& app);

// split_bypass_list splits at ',', ';' and ' ', trims each piece and skips empty ones.
std::vector<std::string> split_bypass_list(std::string_view text);

}  // namespace kovra::app
