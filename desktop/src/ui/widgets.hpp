#pragma once
// The small widgets every page shares: the animated switch, stat cards with their legend, the
// rate sparkline and the state pill.

#include <imgui.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/layout.hpp"
#include "ui/palette.hpp"
#include "ui/theme.hpp"

namespace kovra::ui {

// DrawnItem is where an interactive item was drawn in a frame, by its name.
struct DrawnItem {
  std::string name;
  ImVec2 min;
  ImVec2 max;
};

// FrameRequests collects what widgets ask of the window in one frame. The frame drawing points
// ImGuiIO::UserData at one for the frame's duration; without one the requests are dropped.
struct FrameRequests {
  bool animating = false;  // a widget is mid-animation and wants the next frame soon
  // When set, every interactive item notes where it was drawn (scripted input finds its target
  // by name this way).
  std::vector<DrawnItem>* drawn_items = nullptr;
};

// note_item records the last item under `name` when the frame keeps a list of drawn items.
void note_item(std::string_view name);

// TOGGLE_ANIMATION_S is how long the switch knob takes to travel.
inline constexpr float TOGGLE_ANIMATION_S = 1.0f / 12.0f;

// toggle_switch draws a 40 × 22 switch for `value` and flips it when clicked (pointer or
// keyboard). It returns true in the frame the value changed. The knob eases towards the new
// side; its progress is kept per `id` in the window's state storage.
bool toggle_switch(const char* id, bool& value);

// toggle_knob_progress maps the linear progress k (0..1) to the knob's position: cubic ease-out
// while moving towards on, cubic ease-in while moving towards off.
float toggle_knob_progress(float k, bool towards_on);

// stat_legend draws the 7 × 7 dot in `colour` and the caption of a stat card.
void stat_legend(const Theme& theme, Rgb colour, std::string_view caption);

// stat_card draws one framed stat: legend row, value and sub line.
void stat_card(const Theme& theme, Rgb legend, std::string_view caption, std::string_view value,
               std::string_view sub);

// sparkline_points places the samples (oldest first) across [min, max]: x evenly from left to
// right, y from the bottom by the sample's share of `max_value`, clamped to the rectangle.
// Fewer than two samples give no points.
std::vector<ImVec2> sparkline_points(ImVec2 min, ImVec2 max, float max_value,
                                     std::span<const float> samples);

// sparkline draws the samples as one open 1.7-point polyline in `colour`.
void sparkline(ImDrawList* painter, ImVec2 min, ImVec2 max, float max_value,
               std::span<const float> samples, Rgb colour);

// pulse_alpha is the pill halo's alpha at input time t seconds: 0..90, period 2π/3 s.
uint8_t pulse_alpha(float t);

// status_pill draws the dot (with a pulsing halo when `pulse` is set) and the state word.
void status_pill(const Theme& theme, Rgb colour, bool pulse, std::string_view word);

// status_pill_size is the size status_pill takes.
ImVec2 status_pill_size(const Theme& theme, std::string_view word);

}  // namespace kovra::ui
