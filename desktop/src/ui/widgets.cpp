// [SECTION] toggle_switch
// [SECTION] stat_legend, stat_card
// [SECTION] sparkline
// [SECTION] status_pill

#include "ui/widgets.hpp"

#include <algorithm>
#include <cmath>

namespace kovra::ui {
namespace {

// Pages are redrawn at least every 33 ms while busy; an animation wants frames at display rate.
void request_animation_frame() {
  if (auto* requests = static_cast<FrameRequests*>(ImGui::GetIO().UserData)) {
    requests->animating = true;
  }
}

}  // namespace

void note_item(std::string_view name) {
  auto* requests = static_cast<FrameRequests*>(ImGui::GetIO().UserData);
  if (requests != nullptr && requests->drawn_items != nullptr) {
    requests->drawn_items->push_back(DrawnItem{std::string(name), ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
  }
}

// -----------------------------------------------------------------------------------------------
// [SECTION] toggle_switch
// -----------------------------------------------------------------------------------------------

float toggle_knob_progress(float k, bool towards_on) {
  k = std::clamp(k, 0.0f, 1.0f);
  if (towards_on) {
    const float rest = 1.0f - k;
    return 1.0f - rest * rest * rest;
  }
  return k * k * k;
}

bool toggle_switch(const char* id, bool& value) {
  const ImVec2 size(40, 22);
  const ImGuiID anim_id = ImGui::GetID(id);
  const bool clicked = ImGui::InvisibleButton(id, size);
  note_item(id);
  if (clicked) {
    value = !value;
  }
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();

  // k runs linearly between 0 (off) and 1 (on); a switch seen for the first time starts at rest.
  float& k = *ImGui::GetStateStorage()->GetFloatRef(anim_id, -1.0f);
  const float target = value ? 1.0f : 0.0f;
  if (k < 0.0f) {
    k = target;
  } else if (k != target) {
    const float step = ImGui::GetIO().DeltaTime / TOGGLE_ANIMATION_S;
    k = value ? std::min(k + step, 1.0f) : std::max(k - step, 0.0f);
  }
  if (k > 0.0f && k < 1.0f) {
    request_animation_frame();
  }
  const float t = toggle_knob_progress(k, value);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float height = max.y - min.y;
  const float half = height / 2;
  const float radius = std::trunc(std::clamp(half, 0.0f, 255.0f));
  dl->AddRectFilled(min, max, rgba(value ? Palette::ACCENT : Palette::TOGGLE_OFF_FILL), radius);
  const float knob_x = (max.x - half) * t + (1.0f - t) * (min.x + half);
  dl->AddCircleFilled(ImVec2(knob_x, (min.y + max.y) / 2), half - 3,
                      rgba(value ? Palette::KNOB_ON_FILL : Palette::TEXT_PRIMARY), 24);
  return clicked;
}

// -----------------------------------------------------------------------------------------------
// [SECTION] stat_legend, stat_card
// -----------------------------------------------------------------------------------------------

void stat_legend(const Theme& theme, Rgb colour, std::string_view caption) {
  const Text look{TextSizes::BADGE, Palette::TEXT_MUTED, STRONG};
  const ImVec2 caption_size = text_size(theme, caption, look);
  Row row(std::max(7.0f, caption_size.y));
  row.next(ImVec2(7, 7));
  ImGui::Dummy(ImVec2(7, 7));
  const ImVec2 min = ImGui::GetItemRectMin();
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(min.x + 3.5f, min.y + 3.5f), 3, rgba(colour), 12);
  row.next(caption_size);
  label(theme, caption, look, false);
}

void stat_card(const Theme& theme, Rgb legend, std::string_view caption, std::string_view value,
               std::string_view sub) {
  FrameLook look;
  look.radius = 12;
  look.margin = Margin{10, 10, 8, 8};
  Frame frame(look);
  stat_legend(theme, legend, caption);
  gap(2);
  label(theme, value, Text{TextSizes::ROW_TITLE, Palette::TEXT_PRIMARY, STRONG | MONO}, false);
  label(theme, sub, Text{TextSizes::STAT_SUB, Palette::TEXT_MUTED}, false);
}

// -----------------------------------------------------------------------------------------------
// [SECTION] sparkline
// -----------------------------------------------------------------------------------------------

std::vector<ImVec2> sparkline_points(ImVec2 min, ImVec2 max, float max_value,
                                     std::span<const float> samples) {
  std::vector<ImVec2> points;
  const size_t n = samples.size();
  if (n < 2) {
    return points;
  }
  points.reserve(n);
  const float width = max.x - min.x;
  const float height = max.y - min.y;
  for (size_t i = 0; i < n; ++i) {
    const float x = min.x + static_cast<float>(i) / static_cast<float>(n - 1) * width;
    float share = samples[i] / max_value;
    // A sample that is not a number is drawn on the bottom edge rather than breaking the line.
    share = std::isnan(share) ? 0.0f : std::clamp(share, 0.0f, 1.0f);
    points.emplace_back(x, max.y - share * height);
  }
  return points;
}

void sparkline(ImDrawList* painter, ImVec2 min, ImVec2 max, float max_value,
               std::span<const float> samples, Rgb colour) {
  const std::vector<ImVec2> points = sparkline_points(min, max, max_value, samples);
  if (points.empty()) {
    return;
  }
  painter->AddPolyline(points.data(), static_cast<int>(points.size()), rgba(colour), 0, 1.7f);
}

// -----------------------------------------------------------------------------------------------
// [SECTION] status_pill
// -----------------------------------------------------------------------------------------------

uint8_t pulse_alpha(float t) {
  const float a = (std::sin(3.0f * t) * 0.5f + 0.5f) * 90.0f;
  return static_cast<uint8_t>(std::clamp(a, 0.0f, 255.0f));
}

namespace {
constexpr float PILL_SPACING = 6;
constexpr Text PILL_WORD{TextSizes::CAPTION, Palette::TEXT_PRIMARY, STRONG};
}  // namespace

ImVec2 status_pill_size(const Theme& theme, std::string_view word) {
  const ImVec2 w = text_size(theme, word, PILL_WORD);
  return ImVec2(10 + PILL_SPACING + w.x, std::max(10.0f, w.y));
}

void status_pill(const Theme& theme, Rgb colour, bool pulse, std::string_view word) {
  Text look = PILL_WORD;
  look.colour = colour;
  const ImVec2 word_size = text_size(theme, word, look);
  {
    Row row(std::max(10.0f, word_size.y));
    row.set_spacing(PILL_SPACING);
    row.next(ImVec2(10, 10));
    ImGui::Dummy(ImVec2(10, 10));
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 c(min.x + 5, min.y + 5);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (pulse) {
      dl->AddCircleFilled(c, 5, rgba(colour, pulse_alpha(static_cast<float>(ImGui::GetTime()))), 16);
    }
    dl->AddCircleFilled(c, 3.3f, rgba(colour), 12);
    row.next(word_size);
    label(theme, word, look, false);
  }
}

}  // namespace kovra::ui
