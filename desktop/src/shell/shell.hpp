#pragma once
// The window shell: one SDL2 window with an OpenGL 3 context and a Dear ImGui frame loop. It is
// the only code that touches SDL and OpenGL; the program above it sees WindowHost and WindowApp.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kovra/transport/base/result.hpp"
#include "shell/window_host.hpp"

namespace kovra::shell {

// WindowOptions describe the window before it opens. Sizes are in points.
struct WindowOptions {
  std::string app_name;  // the application's name for the desktop (window class, app id)
  std::string title;
  std::vector<uint8_t> icon_rgba;  // icon_size × icon_size pixels, 4 bytes each, rows top down
  int icon_size = 0;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool decorated = true;  // false: no system title bar or frame; the program draws its own
};

// WindowApp is the program inside the window. The shell builds it once the ImGui context exists
// (so its constructor may add fonts), calls frame once per frame between ImGui::NewFrame and
// ImGui::Render and rebuild_fonts after each, calls on_exit once after the last frame and then
// destroys it.
class WindowApp {
 public:
  virtual ~WindowApp() = default;
  virtual void frame(WindowHost& host) = 0;
  // rebuild_fonts rebuilds the font atlas (ImGuiIO::Fonts) when the frame just laid out asked for
  // glyphs it lacks, and returns true then: that frame is not shown, the atlas becomes the new
  // texture and the next frame follows at once.
  virtual bool rebuild_fonts() = 0;
  virtual void on_exit() = 0;
};

using AppFactory = std::function<std::unique_ptr<WindowApp>()>;

// run_window opens the window, runs the frame loop until the window closes and returns OK, or
// the reason the window or its graphics context could not be created.
Status<std::string> run_window(const WindowOptions& options, const AppFactory& make_app);

}  // namespace kovra::shell
