// [SECTION] draw_page
// [SECTION] draw_window: panels, glow, scroll area, border

#include <imgui.h>

#include "ui/layout.hpp"
#include "ui/pages.hpp"
#include "ui/widgets.hpp"

namespace kovra::ui {
namespace {

// Heights of the two top panels: their contents are fixed, so are they.
constexpr float TITLE_PANEL_HEIGHT = 7 + 24 + 7;
constexpr float NAV_PANEL_HEIGHT = 6 + (3 + 28 + 3) + 6;

// The line the dark style draws along a top panel's lower edge.
constexpr uint32_t PANEL_SEPARATOR = rgba(Rgb{60, 60, 60});

// The draw list centres a one-point line on the middle of the pixel row it is given, so each of
// these lines is given the row it covers: the last row of the panel.
void panel_separator(ImDrawList* dl, float y, float width) {
  dl->AddLine(ImVec2(0, y - 1), ImVec2(width, y - 1), PANEL_SEPARATOR, 1.0f);
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// [SECTION] draw_page
// -----------------------------------------------------------------------------------------------

void draw_page(app::ClientApp& app, const Theme& theme, shell::WindowHost& host) {
  switch (app.page) {
    case app::Page::Connect:
      draw_connect_page(app, theme, host);
      return;
    case app::Page::Servers:
      draw_servers_page(app, theme);
      return;
    case app::Page::Plans:
      draw_plans_page(app, theme);
      return;
    case app::Page::Settings:
      draw_settings_page(app, theme, host);
      return;
  }
}

// -----------------------------------------------------------------------------------------------
// [SECTION] draw_window
// -----------------------------------------------------------------------------------------------

void draw_window(app::ClientApp& app, const Theme& theme, shell::WindowHost& host,
                 std::vector<DrawnItem>* drawn_items) {
  apply_theme(ImGui::GetStyle());
  FrameRequests requests;
  requests.drawn_items = drawn_items;
  ImGuiIO& io = ImGui::GetIO();
  io.UserData = &requests;

  const ImVec2 display = io.DisplaySize;
  if (display.x < 1 || display.y < 1) {
    io.UserData = nullptr;
    return;  // minimised: there is nothing to lay out
  }
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(display);
  const ImGuiWindowFlags root_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                      ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin("##kovra_window", nullptr, root_flags);
  ImDrawList* dl = ImGui::GetWindowDrawList();

  // Title-bar panel.
  dl->AddRectFilled(ImVec2(0, 0), ImVec2(display.x, TITLE_PANEL_HEIGHT), rgba(Palette::TITLE_BAR_FILL));
  panel_separator(dl, TITLE_PANEL_HEIGHT, display.x);
  ImGui::SetCursorScreenPos(ImVec2(12, 7));
  ImGui::PushID("title_panel");
  ImGui::BeginGroup();
  {
    Region region(display.x - 12);
    title_bar(app, theme, host);
  }
  ImGui::EndGroup();
  ImGui::PopID();

  // Navigation panel.
  const float nav_top = TITLE_PANEL_HEIGHT;
  panel_separator(dl, nav_top + NAV_PANEL_HEIGHT, display.x);
  ImGui::SetCursorScreenPos(ImVec2(14, nav_top + 6));
  ImGui::PushID("nav_panel");
  ImGui::BeginGroup();
  {
    Region region(display.x - 14);
    nav_bar(app.page, theme);
  }
  ImGui::EndGroup();
  ImGui::PopID();

  // Central panel: the glow lies behind the page and is clipped to the panel.
  const float central_top = nav_top + NAV_PANEL_HEIGHT;
  const ImVec2 content_min(14, central_top + 4);
  const ImVec2 content_max(display.x - 14, display.y - 4);
  dl->PushClipRect(ImVec2(0, central_top), display, true);
  const bool connected = app::connected_handle(app) != nullptr;
  dl->AddCircleFilled(ImVec2((content_min.x + content_max.x) / 2, content_min.y + 50), 185,
                      connected ? rgba(Palette::ACCENT, 12) : rgba(Palette::SKY, 8), 96);
  dl->PopClipRect();
  ImGui::SetCursorScreenPos(content_min);
  const ImVec2 scroll_size(std::max(content_max.x - content_min.x, 1.0f),
                           std::max(content_max.y - content_min.y, 1.0f));
  if (ImGui::BeginChild("##page_scroll", scroll_size, false, ImGuiWindowFlags_NoSavedSettings)) {
    draw_page(app, theme, host);
  }
  ImGui::EndChild();
  ImGui::End();

  // Window border above everything, inside the edge: the draw list strokes a rectangle's outline
  // half a pixel inside its corners, so the outermost pixels are the border.
  ImGui::GetForegroundDrawList()->AddRect(ImVec2(0, 0), display, rgba(Palette::CARD_STROKE), 0, 0, 1.0f);

  io.UserData = nullptr;
  if (requests.animating) {
    host.request_repaint_after(1.0 / 60.0);
  }
}

}  // namespace kovra::ui
