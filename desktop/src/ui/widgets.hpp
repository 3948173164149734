#pragma once
// Every widget the pages are drawn with: labels, buttons, text fields (the secret key field among
// them), the animated switch, stat cards with their legend, the rate sparkline and the state
// pill. Each draws at the cursor and advances it; those with a result return it.

#include <imgui.h>

#include <optional>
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

// -----------------------------------------------------------------------------------------------
// Labels
// -----------------------------------------------------------------------------------------------

// Text is a label's look.
struct Text {
  float size = TextSizes::BODY;
  Rgb colour = Palette::TEXT_PRIMARY;
  unsigned style = PLAIN;
};

// text_size measures one line of text in the given look.
ImVec2 text_size(const Theme& theme, std::string_view text, const Text& look);

// label draws a plain, non-interactive text at the cursor. It wraps at the right edge of the
// current region unless `wrap` is false.
void label(const Theme& theme, std::string_view text, const Text& look, bool wrap = true);

// ELLIPSIS ends a text shortened to fit.
inline constexpr std::string_view ELLIPSIS = "\u2026";

// fit_text is `text` as it fits on one line of `width` points in the given look: the whole text
// when it fits, else its longest beginning that fits with ELLIPSIS after it (blanks before the
// mark left out), or nothing when not even the mark fits.
std::string fit_text(const Theme& theme, std::string_view text, const Text& look, float width);

// label_at draws one line of text at a screen position without moving the cursor.
void label_at(const Theme& theme, ImVec2 pos, std::string_view text, const Text& look);

// -----------------------------------------------------------------------------------------------
// Buttons
// -----------------------------------------------------------------------------------------------

// ButtonLook is a button: text look, fill, outline (none: the theme's, which follows the
// pointer), corner radius and minimum size.
struct ButtonLook {
  Text text;
  uint32_t fill = rgba(Palette::BUTTON_FILL);
  std::optional<Stroke> outline;
  float radius = 9;
  ImVec2 min_size{0, 0};
  bool enabled = true;
};

// button_size is the size a button takes: its text plus padding, at least its minimum size.
ImVec2 button_size(const Theme& theme, std::string_view text, const ButtonLook& look);

// button draws a button at the cursor and returns true when it was clicked (pointer or
// keyboard). `text` is shown in full; the id comes from it and the current id stack.
bool button(const Theme& theme, std::string_view text, const ButtonLook& look);

// theme_stroke is the theme's widget outline for a widget at rest, hovered or pressed.
Stroke theme_stroke(bool hovered, bool pressed);

// -----------------------------------------------------------------------------------------------
// Text fields
// -----------------------------------------------------------------------------------------------

// text_field is a single-line field on `text` as wide as the space left, with the theme's look
// and the given inner margin; true when an edit changed the text in this frame.
bool text_field(const Theme& theme, const char* id, std::string& text, const char* hint, float margin_x, float margin_y,
                bool password = false);

// secret_text_field is text_field for a secret (the access key), hidden unless `shown`. The
// secret is edited in place in a buffer given room for any real key up front, so typing never
// leaves an unwiped copy in freed memory; once the field lets go of the focus, the copies the
// text editor keeps of it (text, original text, undo record) are wiped, so the secret lives only
// in `secret`, where whoever owns it can wipe it.
bool secret_text_field(const Theme& theme, const char* id, std::string& secret, const char* hint, float margin_x,
                       float margin_y, bool shown);

// -----------------------------------------------------------------------------------------------
// Switch, stats, sparkline, pill
// -----------------------------------------------------------------------------------------------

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
void stat_card(const Theme& theme, Rgb legend, std::string_view caption, std::string_view value, std::string_view sub);

// sparkline_points places the samples (oldest first) across [min, max]: x evenly from left to
// right, y from the bottom by the sample's share of `max_value`, clamped to the rectangle.
// Fewer than two samples give no points.
std::vector<ImVec2> sparkline_points(ImVec2 min, ImVec2 max, float max_value, std::span<const float> samples);

// sparkline draws the samples as one open 1.7-point polyline in `colour`.
void sparkline(ImDrawList* painter, ImVec2 min, ImVec2 max, float max_value, std::span<const float> samples,
               Rgb colour);

// pulse_alpha is the pill halo's alpha at input time t seconds: 0..90, period 2π/3 s.
uint8_t pulse_alpha(float t);

// status_pill draws the dot (with a pulsing halo when `pulse` is set) and the state word.
void status_pill(const Theme& theme, Rgb colour, bool pulse, std::string_view word);

// status_pill_size is the size status_pill takes.
ImVec2 status_pill_size(const Theme& theme, std::string_view word);

}  // namespace kovra::ui
