// [SECTION] Logo
// [SECTION] title_button, window_buttons
// [SECTION] title_bar
// [SECTION] nav_bar, tab_button

#include <imgui_internal.h>

#include <array>
#include <utility>

#include "app/frame_update.hpp"
#include "ui/layout.hpp"
#include "ui/pages.hpp"
#include "ui/widgets.hpp"

namespace kovra::ui {
namespace {

enum class TitleButtonKind : uint8_t { Minimize = 0, Close = 1 };

const ImVec2 TITLE_BUTTON_SIZE{30, 24};
// Two buttons 30 wide with 4 between them take 64, which leaves 12 to spare; wider buttons or a
// third one need a larger zone.
constexpr float WINDOW_BUTTON_ZONE = 76;  // at the right of the bar; never starts a move
constexpr Text PRODUCT_NAME{TextSizes::PRODUCT_NAME, Palette::TEXT_PRIMARY, STRONG};
constexpr Text BADGE_TEXT{TextSizes::BADGE, Palette::ACCENT, STRONG};

// -----------------------------------------------------------------------------------------------
// [SECTION] Logo
// -----------------------------------------------------------------------------------------------

void logo(ImVec2 c) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Points are offsets from the centre c and reach at most 10.2 from it, so the shield fits the 22
  // by 22 cell title_bar reserves. They run clockwise around a convex outline, as ImGui's filled
  // polygon expects.
  const std::array<ImVec2, 6> shield{ImVec2(c.x, c.y - 10),    ImVec2(c.x + 8.4f, c.y - 5.6f),
                                     ImVec2(c.x + 7, c.y + 3), ImVec2(c.x, c.y + 10.2f),
                                     ImVec2(c.x - 7, c.y + 3), ImVec2(c.x - 8.4f, c.y - 5.6f)};
  dl->AddConvexPolyFilled(shield.data(), static_cast<int>(shield.size()), rgba(Palette::ACCENT_FILL));
  dl->AddPolyline(shield.data(), static_cast<int>(shield.size()), rgba(Palette::ACCENT), ImDrawFlags_Closed, 1.7f);
  const std::array<ImVec2, 4> diamond{ImVec2(c.x, c.y - 3.5f), ImVec2(c.x + 3.5f, c.y), ImVec2(c.x, c.y + 3.5f),
                                      ImVec2(c.x - 3.5f, c.y)};
  dl->AddConvexPolyFilled(diamond.data(), static_cast<int>(diamond.size()), rgba(Palette::ACCENT));
}

// -----------------------------------------------------------------------------------------------
// [SECTION] title_button, window_buttons
// -----------------------------------------------------------------------------------------------

bool title_button(TitleButtonKind kind) {
  const bool close = kind == TitleButtonKind::Close;
  // The invisible button supplies only the click and the rectangle. The item queries below refer
  // to the last item submitted, so no other item may come between.
  const bool clicked = ImGui::InvisibleButton(close ? "##close" : "##minimize", TITLE_BUTTON_SIZE);
  note_item(close ? "close" : "minimize");
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const ImVec2 c((min.x + max.x) / 2, (min.y + max.y) / 2);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  uint32_t glyph = rgba(Palette::TEXT_MUTED);
  if (hovered) {
    dl->AddRectFilled(min, max, rgba(close ? Palette::DANGER_FILL : Palette::BUTTON_FILL), 7);
    glyph = rgba(close ? Palette::DANGER : Palette::TEXT_PRIMARY);
  }
  if (close) {
    dl->AddLine(ImVec2(c.x - 4.5f, c.y - 4.5f), ImVec2(c.x + 4.5f, c.y + 4.5f), glyph, 1.6f);
    dl->AddLine(ImVec2(c.x + 4.5f, c.y - 4.5f), ImVec2(c.x - 4.5f, c.y + 4.5f), glyph, 1.6f);
  } else {
    dl->AddLine(ImVec2(c.x - 5, c.y + 1), ImVec2(c.x + 5, c.y + 1), glyph, 1.6f);
  }
  return clicked;
}

// Cells are taken from the right edge inwards, so Close, placed first, is the outermost and
// Minimize stands to its left.
void window_buttons(Row& row, shell::WindowHost& host) {
  row.set_spacing(4);
  row.next_right(TITLE_BUTTON_SIZE);
  if (title_button(TitleButtonKind::Close)) {
    // The window goes at once; the exit callback then ends a live connection with the window
    // off screen, so a slow desktop proxy switch never holds up a frozen window.
    host.close_window();
  }
  row.next_right(TITLE_BUTTON_SIZE);
  if (title_button(TitleButtonKind::Minimize)) {
    host.minimize_window();
  }
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// [SECTION] title_bar
// -----------------------------------------------------------------------------------------------

void title_bar(app::ClientApp& /*app*/, const Theme& theme, shell::WindowHost& host) {
  // Kept because the drag zone moves the cursor; the row must start from here again afterwards.
  const ImVec2 bar_min = ImGui::GetCursorScreenPos();
  const float bar_right = bar_min.x + available_width();
  const float height = TITLE_BUTTON_SIZE.y;

  // The drag zone goes first, so the buttons drawn over its neighbourhood win the pointer.
  shell::DragZone zone{bar_min.x, bar_min.y, bar_right - WINDOW_BUTTON_ZONE, bar_min.y + height};
  const ImRect clip(ImGui::GetCurrentWindow()->ClipRect);
  // The zone is cut to the visible part of the window, so a scrolled-off or clipped piece of the
  // bar does not count as draggable.
  zone.min_x = std::max(zone.min_x, clip.Min.x);
  zone.min_y = std::max(zone.min_y, clip.Min.y);
  zone.max_x = std::min(zone.max_x, clip.Max.x);
  zone.max_y = std::min(zone.max_y, clip.Max.y);
  // The host gets the zone on each draw, even when clipping has left it empty.
  host.set_drag_zone(zone);
  // ImGui's InvisibleButton does not accept a zero size, so an empty zone gets no item.
  if (zone.max_x > zone.min_x && zone.max_y > zone.min_y) {
    ImGui::SetCursorScreenPos(ImVec2(zone.min_x, zone.min_y));
    // The id also keys the stored flag that tells whether this drag has already started a move.
    const ImGuiID id = ImGui::GetID("##drag_zone");
    ImGui::InvisibleButton("##drag_zone", ImVec2(zone.max_x - zone.min_x, zone.max_y - zone.min_y));
    // Where the hit test did not hand the press to the window manager, a drag moves the window.
    int& moving = *ImGui::GetStateStorage()->GetIntRef(id, 0);
    if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
      // The flag makes the start happen once per drag: the first dragging frame finds 0, starts
      // the move and sets 1, later frames skip it, and the release resets it to 0.
      if (moving == 0 && ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        host.start_window_move();
      }
      moving = 1;
    } else {
      moving = 0;
    }
    // Without this the zone would keep the hover from items drawn later on top of it.
    ImGui::SetItemAllowOverlap();
  }
  ImGui::SetCursorScreenPos(bar_min);

  Row row(height);
  row.next(ImVec2(22, 22));
  // The empty item occupies the cell and yields the rectangle from which the logo's centre, 11 in
  // from each edge, is taken.
  ImGui::Dummy(ImVec2(22, 22));
  const ImVec2 logo_min = ImGui::GetItemRectMin();
  logo(ImVec2(logo_min.x + 11, logo_min.y + 11));

  const ImVec2 name_size = text_size(theme, "Kovra", PRODUCT_NAME);
  row.next(name_size);
  label(theme, "Kovra", PRODUCT_NAME, false);

  const ImVec2 badge_text = text_size(theme, "ML-KEM-768", BADGE_TEXT);
  // The extra 12 and 2 are the sums of the badge's margins below, 6 + 6 across and 1 + 1 down;
  // change them together.
  row.next(ImVec2(badge_text.x + 12, badge_text.y + 2));
  {
    FrameLook badge{rgba(Palette::ACCENT_FILL), Stroke{}, 6, Margin{6, 6, 1, 1}, false};
    Frame frame(badge);
    label(theme, "ML-KEM-768", BADGE_TEXT, false);
  }

  window_buttons(row, host);
}

// -----------------------------------------------------------------------------------------------
// [SECTION] nav_bar, tab_button
// -----------------------------------------------------------------------------------------------

namespace {

// The order here is the order on screen, and nav_bar's column count must equal the number of
// entries.
constexpr std::pair<app::Page, const char*> TABS[] = {
    {app::Page::Connect, "Connect"},
    {app::Page::Servers, "Servers"},
    {app::Page::Plans, "Plans"},
    {app::Page::Settings, "Settings"},
};

// A click writes straight into the caller's page. The look was chosen before that, so the clicked
// tab shows as selected from the next frame on.
void tab_button(const Theme& theme, app::Page& page, app::Page value, const char* text) {
  const bool selected = page == value;
  ButtonLook look;
  look.text = Text{TextSizes::SUB_HEADING, selected ? Palette::TEXT_ON_ACCENT : Palette::TEXT_MUTED, STRONG};
  look.fill = selected ? rgba(Palette::ACCENT) : TRANSPARENT;
  // A zero-width outline is still a set one, which keeps button from falling back to theme_stroke
  // and drawing a border on hover.
  look.outline = Stroke{0, TRANSPARENT};
  look.radius = 9;
  look.min_size = ImVec2(available_width(), 28);
  if (button(theme, text, look)) {
    page = value;
  }
}

}  // namespace

void nav_bar(app::Page& page, const Theme& theme) {
  FrameLook look;
  look.radius = 12;
  look.margin = Margin::all(3);
  Frame frame(look);
  // With more tabs than columns the last ones would not appear; with fewer, the index would run
  // past the table.
  columns(4, [&](int i) { tab_button(theme, page, TABS[i].first, TABS[i].second); });
}

}  // namespace kovra::ui
