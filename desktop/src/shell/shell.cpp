// [SECTION] SdlHost: the WindowHost over one SDL window
// [SECTION] Hit test: the drag zone is handed to the window manager
// [SECTION] Painting: only what changed, where the driver lets the back buffer keep the rest
// [SECTION] Handles: SDL, the window, the OpenGL context and ImGui, each released once
// [SECTION] run_window: creation, the sleeping frame loop, teardown

#include "shell/shell.hpp"

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <stdlib.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "shell/damage.hpp"
#include "shell/x11_clipboard.hpp"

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
    char* text = SDL_GetClipboardText();
    if (text == nullptr) {
      return std::nullopt;
    }
    std::string copy(text);
    SDL_memset(text, 0, copy.size());  // the clipboard may hold a key
    SDL_free(text);
    if (!copy.empty()) {
      return copy;
    }
    // SDL reads an empty text both from a clipboard without text and from a text of no
    // characters, which is pasted like any other. Wayland's offer names its kinds; an X11 owner
    // has to be asked.
    const char* driver = SDL_GetCurrentVideoDriver();
    const bool x11 = driver != nullptr && std::string_view(driver) == "x11";
    if (x11 ? x11_clipboard_holds_empty_text() : SDL_HasClipboardText() == SDL_TRUE) {
      return std::string();
    }
    return std::nullopt;
  }

  bool set_clipboard_text(const std::string& text) override { return SDL_SetClipboardText(text.c_str()) == 0; }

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
  double take_repaint_after() { return std::exchange(repaint_after_, std::numeric_limits<double>::infinity()); }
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

// shows_windows says whether the video driver SDL settled on puts a window on a screen. Without a
// display SDL falls back to drivers that draw nowhere, and a program started from a terminal
// would then run unseen; a driver the user named in SDL_VIDEODRIVER is the user's choice.
bool shows_windows(const char* driver) {
  const char* chosen = std::getenv("SDL_VIDEODRIVER");
  if (chosen != nullptr && *chosen != '\0') {
    return true;
  }
  const std::string_view name = driver != nullptr ? driver : "";
  return name == "x11" || name == "wayland";
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Handles: SDL, the window, the OpenGL context and ImGui, each released once
// -----------------------------------------------------------------------------------------------

// SdlVideo is SDL with its video subsystem started; SDL ends with it.
class SdlVideo {
 public:
  SdlVideo() : started_(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) == 0) {}
  SdlVideo(const SdlVideo&) = delete;
  SdlVideo& operator=(const SdlVideo&) = delete;
  ~SdlVideo() {
    if (started_) {
      SDL_Quit();
    }
  }
  bool started() const { return started_; }

 private:
  bool started_;
};

// SdlWindow owns one SDL window (none when creating it failed).
class SdlWindow {
 public:
  explicit SdlWindow(SDL_Window* window) : window_(window) {}
  SdlWindow(const SdlWindow&) = delete;
  SdlWindow& operator=(const SdlWindow&) = delete;
  ~SdlWindow() {
    if (window_ != nullptr) {
      SDL_DestroyWindow(window_);
    }
  }
  SDL_Window* get() const { return window_; }

 private:
  SDL_Window* window_;
};

// GlContext owns the window's OpenGL context and makes it current (none when creating it failed).
class GlContext {
 public:
  explicit GlContext(SDL_Window* window) : context_(SDL_GL_CreateContext(window)) {
    if (context_ != nullptr) {
      SDL_GL_MakeCurrent(window, context_);
    }
  }
  GlContext(const GlContext&) = delete;
  GlContext& operator=(const GlContext&) = delete;
  ~GlContext() {
    if (context_ != nullptr) {
      SDL_GL_DeleteContext(context_);
    }
  }
  SDL_GLContext get() const { return context_; }

 private:
  SDL_GLContext context_;
};

// ImGuiSession is the ImGui context with its SDL and OpenGL backends, on a current context.
class ImGuiSession {
 public:
  ImGuiSession(SDL_Window* window, SDL_GLContext gl) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the program writes its settings file and nothing else
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui_ImplSDL2_InitForOpenGL(window, gl);
    ImGui_ImplOpenGL3_Init("#version 150");
  }
  ImGuiSession(const ImGuiSession&) = delete;
  ImGuiSession& operator=(const ImGuiSession&) = delete;
  ~ImGuiSession() {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
  }
};

// HitTest hands presses in the host's drag zone to the window manager while it lives.
class HitTest {
 public:
  HitTest(SDL_Window* window, SdlHost& host) : window_(window) { SDL_SetWindowHitTest(window_, hit_test, &host); }
  HitTest(const HitTest&) = delete;
  HitTest& operator=(const HitTest&) = delete;
  ~HitTest() { SDL_SetWindowHitTest(window_, nullptr, nullptr); }

 private:
  SDL_Window* window_;
};

// -----------------------------------------------------------------------------------------------
// [SECTION] run_window
// -----------------------------------------------------------------------------------------------

// Input changes what ImGui shows one frame late (hover, focus, pressed looks), so every batch of
// events is followed by this many frames.
constexpr int FRAMES_AFTER_INPUT = 2;

// release_free_memory hands the pages of freed heap blocks back to the system.
void release_free_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// free_glyph_sources frees the atlas's pixels in main memory and what it was baked from once the
// atlas is a texture: nothing reads them again until the atlas is rebuilt.
void free_glyph_sources(ImFontAtlas& atlas) {
  atlas.ClearTexData();
  atlas.ClearInputData();
  release_free_memory();
}

// GlyphTexture is the glyph atlas on the graphics side: a one-channel texture whose reads give
// what the backend's four-channel atlas holds, white with the glyph's coverage as alpha, in a
// quarter of the memory (a software driver keeps every texture in main memory). Where the driver
// cannot swizzle, the backend's own texture serves instead. It needs the GL context current
// whenever it uploads or is destroyed.
class GlyphTexture {
 public:
  GlyphTexture() = default;
  GlyphTexture(const GlyphTexture&) = delete;
  GlyphTexture& operator=(const GlyphTexture&) = delete;
  ~GlyphTexture() { release(); }

  // upload builds the atlas if it is not built and makes it the texture glyphs are drawn from,
  // in place of any texture uploaded before.
  void upload(ImFontAtlas& atlas) {
    // The backend makes its shaders and buffers here, and its own atlas texture.
    if (!device_ready_) {
      ImGui_ImplOpenGL3_CreateDeviceObjects();
      device_ready_ = true;
      GLint major = 0;
      GLint minor = 0;
      glGetIntegerv(GL_MAJOR_VERSION, &major);
      glGetIntegerv(GL_MINOR_VERSION, &minor);
      swizzle_ = major * 10 + minor >= 33 || SDL_GL_ExtensionSupported("GL_ARB_texture_swizzle") == SDL_TRUE;
    } else if (!swizzle_) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    if (!swizzle_) {
      free_glyph_sources(atlas);
      return;
    }
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    release();

    unsigned char* coverage = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsAlpha8(&coverage, &width, &height);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    const GLint white_with_alpha[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_alpha);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, coverage);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture_)));
    free_glyph_sources(atlas);
  }

 private:
  void release() {
    if (texture_ != 0) {
      glDeleteTextures(1, &texture_);
      texture_ = 0;
    }
  }

  GLuint texture_ = 0;
  bool device_ready_ = false;
  bool swizzle_ = false;
};

// -----------------------------------------------------------------------------------------------
// [SECTION] Painting
// -----------------------------------------------------------------------------------------------

// SubBufferPresenter puts a rectangle of the back buffer on screen and leaves the back buffer as
// it was, so the back buffer keeps the whole picture and a frame repaints only what changed. It
// needs a GLX context with the sub-buffer copy (Mesa's drivers, software rendering among them);
// elsewhere frames are painted whole and swapped. The GLX entry points are looked up at run time
// through SDL, which loaded the GL library; Xlib's headers would clash with the program's names.
class SubBufferPresenter {
 public:
  SubBufferPresenter() {
    using GetPointer = void* (*)();
    using GetDrawable = unsigned long (*)();
    using QueryContext = int (*)(void*, void*, int, int*);
    using QueryExtensions = const char* (*)(void*, int);
    const auto get_display = reinterpret_cast<GetPointer>(SDL_GL_GetProcAddress("glXGetCurrentDisplay"));
    const auto get_context = reinterpret_cast<GetPointer>(SDL_GL_GetProcAddress("glXGetCurrentContext"));
    const auto get_drawable = reinterpret_cast<GetDrawable>(SDL_GL_GetProcAddress("glXGetCurrentDrawable"));
    const auto query_context = reinterpret_cast<QueryContext>(SDL_GL_GetProcAddress("glXQueryContext"));
    const auto query_extensions = reinterpret_cast<QueryExtensions>(SDL_GL_GetProcAddress("glXQueryExtensionsString"));
    if (get_display == nullptr || get_context == nullptr || get_drawable == nullptr || query_context == nullptr ||
        query_extensions == nullptr) {
      return;
    }
    void* display = get_display();
    void* context = get_context();
    const unsigned long drawable = get_drawable();
    if (display == nullptr || context == nullptr || drawable == 0) {
      return;  // the context is not GLX's (EGL, Wayland)
    }
    constexpr int GLX_SCREEN = 0x800C;
    int screen = 0;
    if (query_context(display, context, GLX_SCREEN, &screen) != 0) {
      return;
    }
    const char* extensions = query_extensions(display, screen);
    if (extensions == nullptr || !has_word(extensions, "GLX_MESA_copy_sub_buffer")) {
      return;
    }
    copy_ = reinterpret_cast<CopySubBuffer>(SDL_GL_GetProcAddress("glXCopySubBufferMESA"));
    display_ = display;
    drawable_ = drawable;
  }

  bool available() const { return copy_ != nullptr; }

  // present shows `rect` (rows from the top) of a back buffer `fb_height` rows high.
  void present(const PixelRect& rect, int fb_height) const {
    copy_(display_, drawable_, rect.x0, fb_height - rect.y1, rect.x1 - rect.x0, rect.y1 - rect.y0);
  }

 private:
  using CopySubBuffer = void (*)(void*, unsigned long, int, int, int, int);

  static bool has_word(std::string_view list, std::string_view word) {
    for (size_t at = list.find(word); at != std::string_view::npos; at = list.find(word, at + 1)) {
      const size_t end = at + word.size();
      if ((at == 0 || list[at - 1] == ' ') && (end == list.size() || list[end] == ' ')) {
        return true;
      }
    }
    return false;
  }

  CopySubBuffer copy_ = nullptr;
  void* display_ = nullptr;
  unsigned long drawable_ = 0;
};

// paint_whole paints the frame's draw data on a cleared back buffer and swaps it on screen.
void paint_whole(SDL_Window* window, ImDrawData& draw) {
  glViewport(0, 0, static_cast<int>(draw.DisplaySize.x * draw.FramebufferScale.x),
             static_cast<int>(draw.DisplaySize.y * draw.FramebufferScale.y));
  glClearColor(0.0F, 0.0F, 0.0F, 1.0F);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(&draw);
  SDL_GL_SwapWindow(window);
}

// paint_frame puts the frame's draw data on screen wherever `damage` says it can differ from the
// picture shown. Each rectangle is cleared (unless an opaque shape covers it) and painted with
// every command narrowed to it, which gives exactly the pixels a whole repaint gives there.
//
// A frame after the window changed (`swap_due`: shown, exposed, resized) is painted whole and
// swapped: only a swap makes the driver look at the window's size again, and after it the back
// buffer holds nothing known, so `damage` forgets the picture and the next frame is painted whole
// too, this time into a back buffer of the right size that stays put.
void paint_frame(SDL_Window* window, ImDrawData& draw, const std::vector<PixelRect>& damage,
                 const SubBufferPresenter& presenter, FrameDamage& frame_damage, bool& swap_due) {
  if (!presenter.available() || swap_due) {
    paint_whole(window, draw);
    if (presenter.available()) {
      frame_damage.forget();
    }
    swap_due = false;
    return;
  }
  const int fb_height = static_cast<int>(draw.DisplaySize.y * draw.FramebufferScale.y);
  glClearColor(0.0F, 0.0F, 0.0F, 1.0F);
  const ImGuiIO& io = ImGui::GetIO();
  PassLimiter limiter(draw, io.Fonts->TexID, io.Fonts->TexUvWhitePixel);
  for (const PixelRect& rect : damage) {
    glEnable(GL_SCISSOR_TEST);
    glScissor(rect.x0, fb_height - rect.y1, rect.x1 - rect.x0, rect.y1 - rect.y0);
    if (!limiter.limit_to(rect)) {
      glClear(GL_COLOR_BUFFER_BIT);
    }
    ImGui_ImplOpenGL3_RenderDrawData(&draw);
    glDisable(GL_SCISSOR_TEST);
  }
  for (const PixelRect& rect : damage) {
    presenter.present(rect, fb_height);
  }
}
}  // namespace

Status<std::string> run_window(const WindowOptions& options, const AppFactory& make_app) {
  // Mesa's software renderer starts a rasteriser thread per core. Frames here repaint small
  // rectangles, where waking and joining those threads costs more than the painting: painting on
  // the calling thread is cheapest. Only a choice the user has not made is made here, and before
  // the GL context reads it.
  setenv("LP_NUM_THREADS", "0", 0);
  if (!options.app_name.empty()) {
    SDL_SetHint(SDL_HINT_APP_NAME, options.app_name.c_str());
  }
  const SdlVideo video;
  if (!video.started()) {
    return Err{sdl_error("cannot start the video subsystem")};
  }
  if (!shows_windows(SDL_GetCurrentVideoDriver())) {
    return Err{std::string("cannot show the window: no X11 or Wayland display (is DISPLAY or WAYLAND_DISPLAY set?)")};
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
  const SdlWindow window_handle(SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                                 options.width, options.height, flags));
  SDL_Window* window = window_handle.get();
  if (window == nullptr) {
    return Err{sdl_error("cannot create the window")};
  }
  const GlContext gl(window);
  if (gl.get() == nullptr) {
    return Err{sdl_error("cannot create the OpenGL context")};
  }
  SDL_GL_SetSwapInterval(1);
  SDL_SetWindowMinimumSize(window, options.min_width, options.min_height);

  const int icon_stride = options.icon_size * 4;
  if (options.icon_size > 0 && options.icon_rgba.size() == static_cast<size_t>(icon_stride * options.icon_size)) {
    // SDL only reads the pixels while it builds the window's icon property, so borrowing the
    // options' buffer is enough.
    SDL_Surface* icon =
        SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(options.icon_rgba.data()), options.icon_size,
                                           options.icon_size, 32, icon_stride, SDL_PIXELFORMAT_RGBA32);
    if (icon != nullptr) {
      SDL_SetWindowIcon(window, icon);
      SDL_FreeSurface(icon);
    }
  }

  // Released in the reverse order: the app before ImGui, the texture and ImGui's backend while
  // the GL context is still there, the context before its window, SDL last.
  const ImGuiSession imgui(window, gl.get());
  ImGuiIO& io = ImGui::GetIO();
  SdlHost host(window);
  const HitTest hit(window, host);
  std::unique_ptr<WindowApp> app = make_app();  // adds the fonts
  GlyphTexture glyphs;
  glyphs.upload(*io.Fonts);
  SDL_ShowWindow(window);

  const SubBufferPresenter presenter;
  FrameDamage damage;
  bool swap_due = true;  // the first frame, and the first after every change of the window
  int shown_width = 0;
  int shown_height = 0;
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
    const bool got_event = timeout_ms < 0 ? SDL_WaitEvent(&event) == 1 : SDL_WaitEventTimeout(&event, timeout_ms) == 1;
    if (got_event) {
      do {
        ImGui_ImplSDL2_ProcessEvent(&event);
        if (event.type == SDL_WINDOWEVENT) {
          // Exposed, resized or shown again: what is on screen can no longer be trusted.
          damage.forget();
          swap_due = true;
        }
        if (event.type == SDL_QUIT || (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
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
    ImDrawData& draw = *ImGui::GetDrawData();
    if (app->rebuild_fonts()) {
      // The frame was laid out with glyphs the atlas lacked: the next one, laid out with them,
      // is shown instead, and nothing on screen can be compared with it.
      glyphs.upload(*io.Fonts);
      damage.forget();
      frames_due = std::max(frames_due, 1);
    } else if (!PARTIAL_REPAINT) {
      paint_whole(window, draw);
    } else if (const std::vector<PixelRect>& changed = damage.update(draw); !changed.empty()) {
      // A frame that changes no pixel is not painted: most timed repaints of an idle window
      // change nothing, and with a software renderer painting costs far more than the layout.
      // The only texture, the glyph atlas, changes only between frames that are painted whole,
      // so the draw data alone decides the pixels.
      const int width = static_cast<int>(draw.DisplaySize.x * draw.FramebufferScale.x);
      const int height = static_cast<int>(draw.DisplaySize.y * draw.FramebufferScale.y);
      if (width != shown_width || height != shown_height) {
        swap_due = true;  // a new size, whether or not an event said so
        shown_width = width;
        shown_height = height;
      }
      paint_frame(window, draw, changed, presenter, damage, swap_due);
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

  // The window goes first: the exit may wait for connection workers and the desktop proxy, and
  // a window left on screen meanwhile would look frozen.
  SDL_HideWindow(window);
  app->on_exit();
  app.reset();
  return OK;
}

}  // namespace kovra::shell
