// [SECTION] SdlHost: the WindowHost over one SDL window
// [SECTION] Hit test: the drag zone is handed to the window manager
// [SECTION] run_window: creation, the sleeping frame loop, teardown

#include "shell/shell.hpp"

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace kovra::shell {
namespace {

// -----------------------------------------------------------------------------------------------
// [SECTION] SdlHost
// -----------------------------------------------------------------------------------------------

class SdlHost final : public WindowHost {
 public:
  explicit SdlHost(SDL_Window* window) : window_(window) {}

  void request_repaint_after(double seconds) override {
    repaint_after_ = std::min(repaint_after_, std::max(seconds, 0.0));
  }
  void close_window() override { close_requested_ = true; }
  void minimize_window() override { SDL_MinimizeWindow(window_); }
  void set_drag_zone(const DragZone& zone) override { drag_zone_ = zone; }

  void start_window_move() override {
    // Where the window manager honours the hit test it has taken the press already and this is
    // never reached; elsewhere the window follows the pointer until the button comes up.
    int mouse_x = 0;
    int mouse_y = 0;
    SDL_GetGlobalMouseState(&mouse_x, &mouse_y);
    int window_x = 0;
    int window_y = 0;
    SDL_GetWindowPosition(window_, &window_x, &window_y);
    moving_ = true;
    move_offset_x_ = window_x - mouse_x;
    move_offset_y_ = window_y - mouse_y;
  }

  std::optional<std::string> clipboard_text() override {
    if (SDL_HasClipboardText() != SDL_TRUE) {
      return std::nullopt;
    }
    char* text = SDL_GetClipboardText();
    if (text == nullptr) {
      return std::nullopt;
    }
    std::string copy(text);
    SDL_memset(text, 0, copy.size());  // the clipboard may hold a key
    SDL_free(text);
    if (copy.empty()) {
      return std::nullopt;
    }
    return copy;
  }

  bool set_clipboard_text(const std::string& text) override {
    return SDL_SetClipboardText(text.c_str()) == 0;
  }

  // follow_pointer moves the window during a move the hit test did not take; true while moving.
  bool follow_pointer() {
    if (!moving_) {
      return false;
    }
    int mouse_x = 0;
    int mouse_y = 0;
    const Uint32 buttons = SDL_GetGlobalMouseState(&mouse_x, &mouse_y);
    if ((buttons & SDL_BUTTON_LMASK) == 0) {
      moving_ = false;
      return false;
    }
    SDL_SetWindowPosition(window_, mouse_x + move_offset_x_, mouse_y + move_offset_y_);
    return true;
  }

  // take_repaint_after returns the frame's earliest request and forgets it.
  double take_repaint_after() {
    return std::exchange(repaint_after_, std::numeric_limits<double>::infinity());
  }
  bool close_requested() const { return close_requested_; }
  const DragZone& drag_zone() const { return drag_zone_; }

 private:
  SDL_Window* window_;
  double repaint_after_ = std::numeric_limits<double>::infinity();
  bool close_requested_ = false;
  DragZone drag_zone_;
  bool moving_ = false;
  int move_offset_x_ = 0;
  int move_offset_y_ = 0;
};

// -----------------------------------------------------------------------------------------------
// [SECTION] Hit test
// -----------------------------------------------------------------------------------------------

SDL_HitTestResult hit_test(SDL_Window* /*window*/, const SDL_Point* point, void* data) {
  const auto* host = static_cast<const SdlHost*>(data);
  const DragZone& zone = host->drag_zone();
  const auto x = static_cast<float>(point->x);
  const auto y = static_cast<float>(point->y);
  if (x >= zone.min_x && x < zone.max_x && y >= zone.min_y && y < zone.max_y) {
    return SDL_HITTEST_DRAGGABLE;
  }
  return SDL_HITTEST_NORMAL;
}

std::string sdl_error(const char* what) { return std::string(what) + ": " + SDL_GetError(); }

// -----------------------------------------------------------------------------------------------
// [SECTION] run_window
// -----------------------------------------------------------------------------------------------

// Input changes what ImGui shows one frame late (hover, focus, pressed looks), so every batch of
// events is followed by this many frames.
constexpr int FRAMES_AFTER_INPUT = 2;

// FrameSignature holds every byte a frame's draw data hands to OpenGL. A frame whose signature
// equals the one on screen would paint the same pixels, so it is not rendered: with a software
// renderer the painting costs far more than the frame's layout, and most timed repaints of an
// idle window change nothing. The only texture, the glyph atlas, never changes once made, so the
// draw data alone decides the pixels. The buffers are reused: comparing allocates nothing once
// warm.
class FrameSignature {
 public:
  // matches records `data` and reports whether it equals the frame recorded before.
  bool matches(const ImDrawData& data) {
    next_.clear();
    append(&data.DisplayPos, sizeof data.DisplayPos);
    append(&data.DisplaySize, sizeof data.DisplaySize);
    append(&data.FramebufferScale, sizeof data.FramebufferScale);
    for (int i = 0; i < data.CmdListsCount; ++i) {
      const ImDrawList& list = *data.CmdLists[i];
      append(list.VtxBuffer.Data, static_cast<size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
      append(list.IdxBuffer.Data, static_cast<size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
      for (const ImDrawCmd& cmd : list.CmdBuffer) {
        append(&cmd.ClipRect, sizeof cmd.ClipRect);
        append(&cmd.TextureId, sizeof cmd.TextureId);
        append(&cmd.VtxOffset, sizeof cmd.VtxOffset);
        append(&cmd.IdxOffset, sizeof cmd.IdxOffset);
        append(&cmd.ElemCount, sizeof cmd.ElemCount);
        // A callback may draw anything: such a frame never counts as unchanged.
        if (cmd.UserCallback != nullptr) {
          valid_ = false;
        }
      }
    }
    const bool same = valid_ && next_ == shown_;
    std::swap(next_, shown_);
    valid_ = true;
    return same;
  }
  // forget makes the next frame paint whatever it holds (the window was exposed or resized).
  void forget() { valid_ = false; }

 private:
  void append(const void* bytes, size_t len) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    next_.insert(next_.end(), p, p + len);
  }
  std::vector<uint8_t> next_;
  std::vector<uint8_t> shown_;
  bool valid_ = false;
};

}  // namespace

Status<std::string> run_window(const WindowOptions& options, const AppFactory& make_app) {
  if (!options.app_name.empty()) {
    SDL_SetHint(SDL_HINT_APP_NAME, options.app_name.c_str());
  }
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) != 0) {
    return Err{sdl_error("cannot start the video subsystem")};
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);

  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN;
  if (!options.decorated) {
    flags |= SDL_WINDOW_BORDERLESS;
  }
  SDL_Window* window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, options.width, options.height,
                                        flags);
  if (window == nullptr) {
    const std::string reason = sdl_error("cannot create the window");
    SDL_Quit();
    return Err{reason};
  }
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  if (gl == nullptr) {
    const std::string reason = sdl_error("cannot create the OpenGL context");
    SDL_DestroyWindow(window);
    SDL_Quit();
    return Err{reason};
  }
  SDL_GL_MakeCurrent(window, gl);
  SDL_GL_SetSwapInterval(1);
  SDL_SetWindowMinimumSize(window, options.min_width, options.min_height);

  const int icon_stride = options.icon_size * 4;
  if (options.icon_size > 0 &&
      options.icon_rgba.size() == static_cast<size_t>(icon_stride * options.icon_size)) {
    // SDL only reads the pixels while it builds the window's icon property, so borrowing the
    // options' buffer is enough.
    SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<uint8_t*>(options.icon_rgba.data()), options.icon_size, options.icon_size, 32,
        icon_stride, SDL_PIXELFORMAT_RGBA32);
    if (icon != nullptr) {
      SDL_SetWindowIcon(window, icon);
      SDL_FreeSurface(icon);
    }
  }

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the program writes its settings file and nothing else
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ImGui_ImplSDL2_InitForOpenGL(window, gl);
  ImGui_ImplOpenGL3_Init("#version 150");

  SdlHost host(window);
  SDL_SetWindowHitTest(window, hit_test, &host);
  std::unique_ptr<WindowApp> app = make_app();
  SDL_ShowWindow(window);

  FrameSignature signature;
  int frames_due = FRAMES_AFTER_INPUT;
  Uint64 next_repaint = 0;  // in SDL_GetTicks64 milliseconds; 0: as soon as possible
  bool running = true;
  while (running) {
    int timeout_ms = 0;
    if (frames_due == 0) {
      const Uint64 now = SDL_GetTicks64();
      if (next_repaint == std::numeric_limits<Uint64>::max()) {
        timeout_ms = -1;
      } else if (next_repaint > now) {
        timeout_ms = static_cast<int>(std::min<Uint64>(next_repaint - now, 1U << 30));
      }
    }
    SDL_Event event;
    const bool got_event = timeout_ms < 0 ? SDL_WaitEvent(&event) == 1
                                          : SDL_WaitEventTimeout(&event, timeout_ms) == 1;
    if (got_event) {
      do {
        ImGui_ImplSDL2_ProcessEvent(&event);
        if (event.type == SDL_WINDOWEVENT) {
          // Exposed, resized or shown again: what is on screen can no longer be trusted.
          signature.forget();
        }
        if (event.type == SDL_QUIT ||
            (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
             event.window.windowID == SDL_GetWindowID(window))) {
          running = false;
        }
      } while (SDL_PollEvent(&event) == 1);
      frames_due = FRAMES_AFTER_INPUT;
    }
    if (!running) {
      break;
    }
    if (host.follow_pointer()) {
      frames_due = FRAMES_AFTER_INPUT;
    }
    if (frames_due == 0 && SDL_GetTicks64() < next_repaint) {
      continue;
    }
    frames_due = std::max(frames_due - 1, 0);

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    app->frame(host);
    ImGui::Render();
    if (!signature.matches(*ImGui::GetDrawData())) {
      glViewport(0, 0, static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
               static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
      glClearColor(0.0F, 0.0F, 0.0F, 1.0F);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      SDL_GL_SwapWindow(window);
    }
    if (io.Fonts->TexPixelsAlpha8 != nullptr || io.Fonts->TexPixelsRGBA32 != nullptr) {
      // The glyph atlas lives in a texture from the first frame on; its pixels in main memory
      // (every face at every size) would only take room.
      io.Fonts->ClearTexData();
    }

    const double after = host.take_repaint_after();
    if (after == std::numeric_limits<double>::infinity()) {
      next_repaint = std::numeric_limits<Uint64>::max();
    } else {
      next_repaint = SDL_GetTicks64() + static_cast<Uint64>(after * 1000.0);
    }
    if (host.close_requested()) {
      running = false;
    }
  }

  app->on_exit();
  app.reset();
  SDL_SetWindowHitTest(window, nullptr, nullptr);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return OK;
}

}  // namespace kovra::shell
