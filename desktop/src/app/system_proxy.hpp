#pragma once
// The GNOME desktop proxy switch, run through gsettings, and the bypass list's pieces.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/client_app.hpp"

namespace kovra::app {

// Each gsettings command may take this long; one that has not ended by then is killed.
inline constexpr std::chrono::milliseconds GSETTINGS_LIMIT{5000};

// How long the program's end may spend putting the desktop proxy back.
inline constexpr std::chrono::milliseconds EXIT_PROXY_RESTORE_LIMIT{5000};

// set_system_proxy points the desktop proxy at 127.0.0.1:port (on) or turns it off. It returns
// whether gsettings could be started to switch the mode; exit statuses are not looked at. After
// restore_desktop_proxy it starts nothing and returns false.
bool set_system_proxy(bool on, uint16_t port);

// restore_desktop_proxy runs once as the program ends: gsettings commands still running are
// killed, none starts again, and when this process switched the desktop proxy on without having
// switched it off since, it is switched off, waiting at most `limit`.
void restore_desktop_proxy(std::chrono::milliseconds limit);

// sysproxy_switched follows the Connect page's switch once it has changed `sysproxy`: while
// connected the desktop proxy is pointed at the local proxy, or put back when this connection had
// pointed it there; the settings are saved either way.
void sysproxy_switched(ClientApp& app);

// split_bypass_list splits at ',', ';' and ' ', trims each piece and skips empty ones.
std::vector<std::string> split_bypass_list(std::string_view text);

}  // namespace kovra::app
