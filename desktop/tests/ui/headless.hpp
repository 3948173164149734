#pragma once
// Headless frames for the interface tests: an ImGui context with the real fonts baked into a
// built atlas and no renderer, a WindowHost that keeps the clipboard and the window commands in
// memory, scripted pointer input, and a temporary HOME for the settings the pages save.

#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/client_app.hpp"
#include "app/connection.hpp"
#include "app/frame_update.hpp"
#include "app/settings.hpp"
#include "shell/window_host.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "ui/pages.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

namespace kovra::test {

class MemoryHost final : public shell::WindowHost {
 public:
  void request_repaint_after(double seconds) override { repaint_after = seconds; }
  void close_window() override { ++closes; }
  void minimize_window() override { ++minimizes; }
  void set_drag_zone(const shell::DragZone& z) override { zone = z; }
  void start_window_move() override { ++moves; }
  std::optional<std::string> clipboard_text() override { return clipboard; }
  bool set_clipboard_text(const std::string& text) override {
    if (!clipboard_writable) {
      return false;
    }
    clipboard = text;
    return true;
  }

  std::optional<std::string> clipboard;
  bool clipboard_writable = true;
  std::optional<double> repaint_after;
  int closes = 0;
  int minimizes = 0;
  int moves = 0;
  shell::DragZone zone;
};

// Headless runs whole frames of the window without one.
class Headless {
 public:
  explicit Headless(ImVec2 display = ImVec2(440, 725)) {
    // No secret store and no display to start one through: settings go to the file alone.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kovra-test-bus", 1);
    unsetenv("DISPLAY");
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    for (int key = 0; key < ImGuiKey_COUNT; ++key) {
      io.KeyMap[key] = key;  // keyboard navigation needs every key mapped somewhere
    }
    theme_ = ui::Theme::load(*io.Fonts);
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
  }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;
  // The temporary HOME is put back only once the app's background threads are gone: they read
  // the environment when they start a child process.
  ~Headless() {
    (void)kovra::test::wait_for_detached(0);
    ImGui::DestroyContext(context_);
  }

  // frame runs one frame with the pointer at `mouse` and the primary button as given. As in the
  // window, a frame that asked for glyphs the atlas lacked is followed at once by one laid out
  // with them; the last one is what the test sees.
  void frame(app::ClientApp& app, ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    rebuilds_ = 0;
    for (;;) {
      ImGui::NewFrame();
      items_.clear();
      ui::draw_window(app, theme_, host_, &items_);
      ImGui::Render();
      if (!theme_.rebuild_atlas()) {
        break;
      }
      ++rebuilds_;
    }
    last_vertices_ = ImGui::GetDrawData()->TotalVtxCount;
  }

  // find is the item drawn under `name` in the last frame.
  std::optional<ui::DrawnItem> find(const std::string& name) const {
    for (const ui::DrawnItem& item : items_) {
      if (item.name == name) {
        return item;
      }
    }
    return std::nullopt;
  }

  // click is three frames: one to lay the target out, one with the button down on it, one with
  // it released. The target is looked up in the frame before the press.
  bool click(app::ClientApp& app, const std::string& name) {
    frame(app);
    std::optional<ui::DrawnItem> item = find(name);
    if (!item) {
      ADD_FAILURE() << "no item named " << name;
      return false;
    }
    const ImVec2 at((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
    frame(app, at, false);
    frame(app, at, true);
    frame(app, at, false);
    return true;
  }

  // DrawnGlyph is one glyph drawn in the last frame: its character and where.
  struct DrawnGlyph {
    ImWchar c;
    ImVec2 min;
    ImVec2 max;
  };

  // glyphs reads the last frame's draw lists back into characters: each glyph is a quad whose
  // corners sample one glyph's corners in the atlas, and no two glyphs share a place there.
  std::vector<DrawnGlyph> glyphs() const {
    std::map<std::pair<float, float>, const ImFontGlyph*> by_corner;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
      for (const ImFontGlyph& glyph : font->Glyphs) {
        if (glyph.Visible) {
          by_corner.emplace(std::make_pair(glyph.U0, glyph.V0), &glyph);
        }
      }
    }
    std::vector<DrawnGlyph> out;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int n = 0; n < data->CmdListsCount; ++n) {
      const ImVector<ImDrawVert>& v = data->CmdLists[n]->VtxBuffer;
      for (int i = 0; i + 3 < v.Size; ++i) {
        const auto found = by_corner.find(std::make_pair(v[i].uv.x, v[i].uv.y));
        if (found == by_corner.end()) {
          continue;
        }
        const ImFontGlyph& g = *found->second;
        if (v[i + 1].uv.x == g.U1 && v[i + 1].uv.y == g.V0 && v[i + 2].uv.x == g.U1 && v[i + 2].uv.y == g.V1) {
          out.push_back(DrawnGlyph{static_cast<ImWchar>(g.Codepoint), v[i].pos, v[i + 2].pos});
          i += 3;
        }
      }
    }
    return out;
  }

  // drawn_text is the characters of the last frame's glyphs in the order they were drawn
  // (blanks have no glyph).
  std::u16string drawn_text() const {
    std::u16string text;
    for (const DrawnGlyph& g : glyphs()) {
      text.push_back(static_cast<char16_t>(g.c));
    }
    return text;
  }

  MemoryHost& host() { return host_; }
  const ui::Theme& theme() const { return theme_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path settings_file() const { return home_.settings_file(); }
  int last_vertices() const { return last_vertices_; }
  // rebuilds is how often the atlas was rebuilt during the last call of frame.
  int rebuilds() const { return rebuilds_; }

 private:
  TempHome home_;
  ImGuiContext* context_ = nullptr;
  ui::Theme theme_;
  MemoryHost host_;
  std::vector<ui::DrawnItem> items_;
  int last_vertices_ = 0;
  int rebuilds_ = 0;
};

// glyph_text is `utf8` as the characters a frame draws glyphs for: blanks left out.
inline std::u16string glyph_text(std::string_view utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : static_cast<char32_t>(lead & (0x7F >> length));
    for (int k = 1; k < length && i + static_cast<size_t>(k) < utf8.size(); ++k) {
      c = (c << 6) | static_cast<char32_t>(static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]) & 0x3F);
    }
    i += static_cast<size_t>(length);
    if (c != U' ') {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// A key that parses, whose server is a closed port on this machine.
inline std::string test_key(const std::string& pub_hex = std::string(64, '1')) {
  return "kovra://127.0.0.1:9?pub=" + pub_hex + "&psk=" + std::string(64, '2');
}

// fake_connected is a live connection with no proxy thread behind it.
inline app::ConnectionHandle fake_handle(uint16_t port = 1080) {
  app::ConnectionHandle handle;
  handle.label = "Direct · 127.0.0.1:9";
  handle.started = std::chrono::steady_clock::now();
  handle.port = port;
  handle.stop = app::make_stop_flag();
  handle.counters = std::make_shared<TrafficCounters>();
  return handle;
}

}  // namespace kovra::test
