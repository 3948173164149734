#include "app/system_proxy.hpp"

#include <mutex>

#include "app/child_process.hpp"
#include "app/settings.hpp"
#include "kovra/transport/base/text.hpp"

namespace kovra::app {
namespace {

const std::vector<std::string> MODE_NONE = {"gsettings", "set", "org.gnome.system.proxy", "mode", "none"};

// DesktopProxy is what this process has done to the desktop proxy, shared by every thread that
// switches it. Never destroyed: a worker may still switch while the process runs its exit-time
// destructors.
struct DesktopProxy {
  ChildGroup gsettings;
  std::mutex mutex;
  // A switch on was started and no switch off has finished since.
  bool may_be_on = false;  // Guarded by mutex.
};

DesktopProxy& desktop_proxy() {
  static DesktopProxy* const proxy = new DesktopProxy;
  return *proxy;
}

void note_switched_off(const Result<ChildExit, IoError>& run) {
  if (run && run->success()) {
    std::lock_guard lock(desktop_proxy().mutex);
    desktop_proxy().may_be_on = false;
  }
}

}  // namespace

bool set_system_proxy(bool on, uint16_t port) {
  DesktopProxy& proxy = desktop_proxy();
  if (on) {
    {
      // Noted before the switch starts, so an exit that comes in the middle puts it back.
      std::lock_guard lock(proxy.mutex);
      proxy.may_be_on = true;
    }
    // Without gsettings nothing was switched, and saying otherwise would tell the user the
    // browser goes through the tunnel while it goes direct.
    const bool started =
        proxy.gsettings.run({"gsettings", "set", "org.gnome.system.proxy", "mode", "manual"}, GSETTINGS_LIMIT).ok();
    (void)proxy.gsettings.run({"gsettings", "set", "org.gnome.system.proxy.socks", "host", "127.0.0.1"},
                              GSETTINGS_LIMIT);
    (void)proxy.gsettings.run({"gsettings", "set", "org.gnome.system.proxy.socks", "port", std::to_string(port)},
                              GSETTINGS_LIMIT);
    return started;
  }
  auto run = proxy.gsettings.run(MODE_NONE, GSETTINGS_LIMIT);
  note_switched_off(run);
  return run.ok();
}

void restore_desktop_proxy(std::chrono::milliseconds limit) {
  DesktopProxy& proxy = desktop_proxy();
  // From here no worker starts gsettings again, and the commands still running are cut short:
  // the switch below is the last word.
  proxy.gsettings.close();
  {
    std::lock_guard lock(proxy.mutex);
    if (!proxy.may_be_on) {
      return;
    }
  }
  note_switched_off(run_bounded(MODE_NONE, limit));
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
