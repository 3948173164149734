// Start-up: the window options and the program inside the window. No command-line argument is
// read.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/client_app.hpp"
#include "app/frame_update.hpp"
#include "app/secret_store.hpp"
#include "app/system_proxy.hpp"
#include "shell/shell.hpp"
#include "ui/icon.hpp"
#include "ui/pages.hpp"
#include "ui/theme.hpp"

namespace {

// KovraWindow is the record and the look, run frame by frame by the shell.
class KovraWindow final : public kovra::shell::WindowApp {
 public:
  KovraWindow() : theme_(kovra::ui::Theme::load(*ImGui::GetIO().Fonts)), app_(kovra::app::ClientApp::create()) {}

  void frame(kovra::shell::WindowHost& host) override {
    const auto repaint = kovra::app::update_state(app_);
    host.request_repaint_after(std::chrono::duration<double>(repaint).count());
    kovra::ui::draw_window(app_, theme_, host);
  }

  bool rebuild_fonts() override { return theme_.rebuild_atlas(); }

  void on_exit() override {
    kovra::app::on_exit(app_);
    // The process ends next: whatever a worker was doing, the desktop proxy must not be left
    // pointing at a port nobody serves.
    kovra::app::restore_desktop_proxy(kovra::app::EXIT_PROXY_RESTORE_LIMIT);
  }

 private:
  kovra::ui::Theme theme_;
  kovra::app::ClientApp app_;
};

// prepare_process gives the program the process it expects: the three standard streams open
// (on /dev/null where the parent closed one, so no later file lands on descriptor 2) and no
// SIGPIPE from a peer that went away.
void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open returns the lowest free descriptor, which is this one.
      if (open("/dev/null", O_RDWR) != fd) {
        std::_Exit(1);
      }
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  kovra::app::keep_session_bus_unlaunched();
}

}  // namespace

int main() {
  prepare_process();
  kovra::shell::WindowOptions options;
  options.app_name = "Kovra";
  options.title = "Kovra";
  options.icon_rgba = kovra::ui::window_icon_rgba();
  options.icon_size = kovra::ui::ICON_SIZE;
  options.width = 440;
  options.height = 725;
  options.min_width = 400;
  options.min_height = 620;
  options.decorated = false;

  const kovra::Status<std::string> run =
      kovra::shell::run_window(options, [] { return std::make_unique<KovraWindow>(); });
  if (!run) {
    std::fprintf(stderr, "Error: %s\n", run.error().c_str());
    return 1;
  }
  return 0;
}
