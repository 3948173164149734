#pragma once
// How the pages are laid out: framed areas (cards), rows with a right-aligned end, regions with a
// moved right edge, equal columns and gaps. They place and measure; what they hold are widgets
// (widgets.hpp). Each works at the cursor and advances it, so they compose like ImGui items.

#include <imgui.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "ui/palette.hpp"

namespace kovra::ui {

// Stroke is an outline: width in points and a packed colour.
struct Stroke {
  float width = 0;
  uint32_t colour = TRANSPARENT;
};

// Margin is the inner margin of a frame.
struct Margin {
  float left = 0;
  float right = 0;
  float top = 0;
  float bottom = 0;
  static constexpr Margin all(float m) { return Margin{m, m, m, m}; }
};

// FrameLook is a framed area: fill, outline, corner radius, inner margin, and whether its
// contents are at least as wide as the width available where it starts.
struct FrameLook {
  uint32_t fill = rgba(Palette::CARD_FILL);
  Stroke outline{1.0f, rgba(Palette::CARD_STROKE)};
  float radius = 15;
  Margin margin = Margin::all(12);
  bool full_width = true;
};

// card is the standard card; `highlighted` gives it the 1.5 ACCENT outline.
FrameLook card(bool highlighted = false);

// Frame draws a framed area around what is drawn while it lives. Frames nest.
class Frame {
 public:
  explicit Frame(const FrameLook& look);
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  FrameLook look_;
  ImVec2 start_;
  float saved_work_max_x_ = 0;
  float saved_content_max_x_ = 0;
  float min_inner_right_ = 0;
  ImDrawListSplitter splitter_;
};

// gap adds `points` of empty space below the last item.
void gap(float points);

// Region moves the right edge of the current layout to `right` while it lives: "available
// width", full-width items and wrapping text end there.
class Region {
 public:
  explicit Region(float right);
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

 private:
  float saved_work_max_x_ = 0;
  float saved_content_max_x_ = 0;
};

// Row lays out one line of known height: items from the left with the row's item spacing, and
// a right-aligned end laid out from the right edge towards the left; every item is centred
// vertically. Call next() or next_right() with an item's size, then draw the item.
class Row {
 public:
  explicit Row(float height);
  ~Row();
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;

  void next(ImVec2 size);
  void next_right(ImVec2 size);
  void set_spacing(float spacing) { spacing_ = spacing; }
  float height() const { return height_; }
  // left_edge and right_edge are where the next left and right items would go.
  float left_edge() const { return left_; }
  float right_edge() const { return right_; }

 private:
  ImVec2 start_;
  float height_;
  float left_;
  float right_;
  float spacing_;
  bool first_left_ = true;
  bool first_right_ = true;
};

// columns runs `draw(i)` for n equal columns side by side across the available width, each in
// a Region of its own, and moves the cursor below the tallest.
template <class F>
void columns(int n, F&& draw) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float width = (ImGui::GetContentRegionAvail().x - spacing * static_cast<float>(n - 1)) / static_cast<float>(n);
  float bottom = start.y;
  for (int i = 0; i < n; ++i) {
    const float left = start.x + static_cast<float>(i) * (width + spacing);
    ImGui::SetCursorScreenPos(ImVec2(left, start.y));
    ImGui::PushID(i);
    {
      Region region(left + width);
      ImGui::BeginGroup();
      draw(i);
      ImGui::EndGroup();
    }
    ImGui::PopID();
    bottom = std::max(bottom, ImGui::GetItemRectMax().y);
  }
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, bottom - start.y));
}

// available_width is the width from the cursor to the right edge of the current region.
inline float available_width() { return ImGui::GetContentRegionAvail().x; }

}  // namespace kovra::ui
