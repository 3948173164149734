// [SECTION] Labels
// [SECTION] Buttons
// [SECTION] Text fields and the secret key field
// [SECTION] toggle_switch
// [SECTION] stat_legend, stat_card
// [SECTION] sparkline
// [SECTION] status_pill

#include "ui/widgets.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kovra/crypto/secret.hpp"

namespace kovra::ui {
namespace {

// The theme's button padding and the least height of an interactive row.
const ImVec2 BUTTON_PADDING{4, 1};
constexpr float INTERACT_HEIGHT = 18;

// faded is a disabled widget's colour: half as opaque.
uint32_t faded(uint32_t colour) {
  // Alpha is the top byte of the packed colour: 0xFF102030 becomes 0x7F102030, since 255 / 2
  // rounds down to 127.
  const uint32_t alpha = (colour >> 24) / 2;
  return (colour & 0x00FFFFFFu) | (alpha << 24);
}

// Pages are redrawn at least every 33 ms while busy; an animation wants frames at display rate.
void request_animation_frame() {
  // UserData may be null; the widget then draws as usual and simply asks for no extra frames.
  if (auto* requests = static_cast<FrameRequests*>(ImGui::GetIO().UserData)) {
    requests->animating = true;
  }
}

}  // namespace

// Records the rectangle of the item submitted last, so it has to be called right after that item.
// Without a drawn_items list it does nothing.
void note_item(std::string_view name) {
  auto* requests = static_cast<FrameRequests*>(ImGui::GetIO().UserData);
  if (requests != nullptr && requests->drawn_items != nullptr) {
    requests->drawn_items->push_back(DrawnItem{std::string(name), ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
  }
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Labels
// -----------------------------------------------------------------------------------------------

ImVec2 text_size(const Theme& theme, std::string_view text, const Text& look) {
  // Measuring also asks for the characters the font lacks. Until the atlas is rebuilt they are
  // measured with the font's fallback glyph, so a width may change once they arrive.
  ImFont* font = theme.font_for(text, look.size, look.style);
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// Passing begin and end means the text need not be null-terminated, and a '%' in it is not taken
// as a format.
void label(const Theme& theme, std::string_view text, const Text& look, bool wrap) {
  ImGui::PushFont(theme.font_for(text, look.size, look.style));
  ImGui::PushStyleColor(ImGuiCol_Text, rgba(look.colour));
  // For ImGui a wrap position of 0 wraps at the right end of the content area, and a negative one
  // turns wrapping off.
  ImGui::PushTextWrapPos(wrap ? 0.0f : -1.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A text that fits comes back unchanged. Otherwise room for the mark is taken off first: with a
// width of 60 and a mark of 9, the text may use 51.
std::string fit_text(const Theme& theme, std::string_view text, const Text& look, float width) {
  ImFont* font = theme.font_for(text, look.size, look.style);
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, begin, end).x <= width) {
    return std::string(text);
  }
  const ImVec2 mark = text_size(theme, ELLIPSIS, look);
  // Where not even the mark fits, nothing is drawn rather than something that overflows.
  if (mark.x > width) {
    return {};
  }
  // The measure stops before the first character that would pass the width, on a character
  // boundary.
  const char* fits = begin;
  font->CalcTextSizeA(font->FontSize, width - mark.x, 0.0f, begin, end, &fits);
  // Blanks before the cut are dropped so that the mark follows a word directly. If no character
  // fits, the result is the mark alone.
  while (fits > begin && (fits[-1] == ' ' || fits[-1] == '\t')) {
    --fits;
  }
  std::string shortened(begin, fits);
  shortened += ELLIPSIS;
  return shortened;
}

// Draws straight into the window's draw list, so it creates no item and leaves the cursor and the
// layout as they were.
void label_at(const Theme& theme, ImVec2 pos, std::string_view text, const Text& look) {
  ImFont* font = theme.font_for(text, look.size, look.style);
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, pos, rgba(look.colour), text.data(),
                                      text.data() + text.size());
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Buttons
// -----------------------------------------------------------------------------------------------

namespace {

// size_around is a button's size around a label of size `t`.
ImVec2 size_around(ImVec2 t, const ButtonLook& look) {
  // A label of 60 by 13 gives 68 by 15 with the padding, and the height then rises to 18. A
  // min_size can only enlarge the result.
  ImVec2 size(t.x + 2 * BUTTON_PADDING.x, t.y + 2 * BUTTON_PADDING.y);
  size.x = std::max(size.x, look.min_size.x);
  size.y = std::max({size.y, look.min_size.y, INTERACT_HEIGHT});
  return size;
}

}  // namespace

// Shares size_around with button, so a caller can place or wrap a button before drawing it and get
// exactly the size it will have.
ImVec2 button_size(const Theme& theme, std::string_view text, const ButtonLook& look) {
  return size_around(text_size(theme, text, look.text), look);
}

// Pressed is tested first because a held widget is usually hovered as well.
Stroke theme_stroke(bool hovered, bool pressed) {
  if (pressed) {
    return Stroke{1.2f, rgba(Palette::ACCENT)};
  }
  if (hovered) {
    return Stroke{1.0f, rgba(Palette::ACCENT)};
  }
  return Stroke{1.0f, rgba(Palette::CARD_STROKE)};
}

bool button(const Theme& theme, std::string_view text, const ButtonLook& look) {
  const ImVec2 t = text_size(theme, text, look.text);
  const ImVec2 size = size_around(t, look);
  // The text is the button's identity, as the inner id is the same for all; two buttons with equal
  // texts in one ID scope would clash.
  ImGui::PushID(text.data(), text.data() + text.size());
  ImGui::BeginDisabled(!look.enabled);
  const bool clicked = ImGui::InvisibleButton("##button", size);
  ImGui::EndDisabled();
  ImGui::PopID();
  note_item(text);
  // Item queries still refer to the invisible button, since EndDisabled, PopID and note_item
  // submit no item.
  const bool hovered = look.enabled && ImGui::IsItemHovered();
  const bool pressed = look.enabled && ImGui::IsItemActive();
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Stroke stroke = look.outline.value_or(theme_stroke(hovered, pressed));
  uint32_t fill = look.fill;
  uint32_t stroke_colour = stroke.colour;
  uint32_t text_colour = rgba(look.text.colour);
  // Fading comes after the stroke has been chosen, so a fixed outline is dimmed as well.
  if (!look.enabled) {
    fill = faded(fill);
    stroke_colour = faded(stroke_colour);
    text_colour = faded(text_colour);
  }
  // A fully transparent fill, as an unselected tab has, is not drawn at all.
  if ((fill >> 24) != 0) {
    dl->AddRectFilled(min, max, fill, look.radius);
  }
  if (stroke.width > 0 && (stroke_colour >> 24) != 0) {
    dl->AddRect(min, max, stroke_colour, look.radius, 0, stroke.width);
  }
  // Plain font is enough here, because text_size above has already asked for the missing
  // characters.
  ImFont* font = theme.font(look.text.size, look.text.style);
  // Rounding down puts the text on whole pixels: for edges 10 and 111 and a text 60 wide, 30.5
  // becomes 30.
  const ImVec2 pos(std::floor((min.x + max.x - t.x) * 0.5f), std::floor((min.y + max.y - t.y) * 0.5f));
  dl->AddText(font, font->FontSize, pos, text_colour, text.data(), text.data() + text.size());
  return clicked && look.enabled;
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Text fields and the secret key field
// -----------------------------------------------------------------------------------------------

bool text_field(const Theme& theme, const char* id, std::string& text, const char* hint, float margin_x, float margin_y,
                bool password) {
  // What the field shows: the text typed or pasted (as stars when hidden), or the hint.
  if (hint != nullptr && text.empty()) {
    (void)theme.font_for(hint, TextSizes::BODY);
  }
  // A hidden field draws only stars, so only "*" is requested and the secret's own characters stay
  // out of the glyph requests. The hint is drawn in this same font, which is why asking for its
  // characters above suffices.
  ImGui::PushFont(theme.font_for(password ? std::string_view("*") : std::string_view(text), TextSizes::BODY));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(margin_x, margin_y));
  ImGui::PushStyleColor(ImGuiCol_Text, rgba(Palette::TEXT_PRIMARY));
  // In ImGui a tiny negative width stretches the field to the right edge.
  ImGui::SetNextItemWidth(-FLT_MIN);
  const ImGuiInputTextFlags flags = password ? ImGuiInputTextFlags_Password : 0;
  // The std::string overloads resize the text through a callback while it is edited.
  const bool changed =
      hint != nullptr ? ImGui::InputTextWithHint(id, hint, &text, flags) : ImGui::InputText(id, &text, flags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::PopFont();
  note_item(id);
  // The border depends on the field's hover and active state in this frame, so it is drawn
  // afterwards, on top of the field.
  const Stroke stroke = theme_stroke(ImGui::IsItemHovered(), ImGui::IsItemActive());
  ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), stroke.colour,
                                      ImGui::GetStyle().FrameRounding, 0, stroke.width);
  return changed;
}

namespace {

// Room for any real access key, so that typing one never outgrows its buffer.
constexpr size_t SECRET_FIELD_CAPACITY = 4096;

// A growing std::string frees its old buffer without clearing it, which would leave pieces of the
// secret in memory. Here the text is copied into a buffer reserved beforehand and the old one is
// wiped before the swap hands it over for release.
void keep_secret_capacity(std::string& secret) {
  if (secret.capacity() >= SECRET_FIELD_CAPACITY) {
    return;
  }
  std::string roomy;
  roomy.reserve(SECRET_FIELD_CAPACITY);
  roomy.assign(secret);
  wipe_string(secret);
  secret.swap(roomy);
}

// Wipes the whole capacity, not just the size, because longer earlier text may remain beyond the
// current end. This must precede clear, which frees the memory.
template <class T>
void wipe_im_vector(ImVector<T>& v) {
  if (v.Data != nullptr) {
    wipe(v.Data, static_cast<size_t>(v.Capacity) * sizeof(T));
  }
  v.clear();
}

// The text editor keeps its copies of the field it last edited until another field takes its
// place; a field that no longer has the focus does not need them.
void forget_edit_state(ImGuiID field) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImGuiInputTextState& state = g.InputTextState;
  // The state may belong to another field, or this one may still be in use; wiping it then would
  // destroy text being edited.
  if (state.ID != field || g.ActiveId == field) {
    return;
  }
  // These hold the text being edited, its UTF-8 copy and the text to go back to on cancel.
  wipe_im_vector(state.TextW);
  wipe_im_vector(state.TextA);
  wipe_im_vector(state.InitialTextA);
  // The editor's undo records contain typed characters too.
  wipe(&state.Stb, sizeof state.Stb);
  state.CurLenW = 0;
  state.CurLenA = 0;
  state.TextAIsValid = false;
  // With no owner recorded, the next focus sets the state up afresh, and further calls for this
  // field return early.
  state.ID = 0;
}

}  // namespace

// The buffer is enlarged before the editor can write to it, and the editor's copies are dropped
// after the field has run, when a loss of focus is known. The id must resolve in the same ID scope
// as inside text_field.
bool secret_text_field(const Theme& theme, const char* id, std::string& secret, const char* hint, float margin_x,
                       float margin_y, bool shown) {
  keep_secret_capacity(secret);
  const bool changed = text_field(theme, id, secret, hint, margin_x, margin_y, !shown);
  forget_edit_state(ImGui::GetID(id));
  return changed;
}

// -----------------------------------------------------------------------------------------------
// [SECTION] toggle_switch
// -----------------------------------------------------------------------------------------------

float toggle_knob_progress(float k, bool towards_on) {
  // Both directions start fast and slow down at the end. Halfway, with k at 0.5, switching on
  // gives 0.875 and switching off 0.125, so the knob has covered seven eighths of its way in
  // either case.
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
  // The value flips before anything is drawn, so the new colours appear in the same frame as the
  // click.
  if (clicked) {
    value = !value;
  }
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();

  // k runs linearly between 0 (off) and 1 (on); a switch seen for the first time starts at rest.
  float& k = *ImGui::GetStateStorage()->GetFloatRef(anim_id, -1.0f);
  const float target = value ? 1.0f : 0.0f;
  // The stored default of -1 marks a switch not seen before; it jumps to its place without an
  // animation.
  if (k < 0.0f) {
    k = target;
  } else if (k != target) {
    // The step follows the frame time, so the duration does not depend on the frame rate. The
    // clamps below land exactly on 0 or 1, which lets the comparison with target end the run.
    const float step = ImGui::GetIO().DeltaTime / TOGGLE_ANIMATION_S;
    k = value ? std::min(k + step, 1.0f) : std::max(k - step, 0.0f);
  }
  // Frames are requested only between the two ends, so a resting switch causes no redraws.
  if (k > 0.0f && k < 1.0f) {
    request_animation_frame();
  }
  const float t = toggle_knob_progress(k, value);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float height = max.y - min.y;
  const float half = height / 2;
  const float radius = std::trunc(std::clamp(half, 0.0f, 255.0f));
  dl->AddRectFilled(min, max, rgba(value ? Palette::ACCENT : Palette::TOGGLE_OFF_FILL), radius);
  // Moves the knob's centre linearly with t: for a switch 40 by 22 starting at x = 0, from 11 when
  // off to 29 when on.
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
  // The row is at least as high as the 7-unit dot, even beside a lower caption.
  Row row(std::max(7.0f, caption_size.y));
  row.next(ImVec2(7, 7));
  ImGui::Dummy(ImVec2(7, 7));
  const ImVec2 min = ImGui::GetItemRectMin();
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(min.x + 3.5f, min.y + 3.5f), 3, rgba(colour), 12);
  row.next(caption_size);
  label(theme, caption, look, false);
}

void stat_card(const Theme& theme, Rgb legend, std::string_view caption, std::string_view value, std::string_view sub) {
  FrameLook look;
  look.radius = 12;
  look.margin = Margin{10, 10, 8, 8};
  Frame frame(look);
  stat_legend(theme, legend, caption);
  gap(2);
  // A narrow window leaves a third column little room: large figures are shortened, not run on.
  const Text value_look{TextSizes::ROW_TITLE, Palette::TEXT_PRIMARY, STRONG | MONO};
  const Text sub_look{TextSizes::STAT_SUB, Palette::TEXT_MUTED};
  // The text is fitted with the same look it is drawn in, and to the width left inside the frame's
  // margins.
  label(theme, fit_text(theme, value, value_look, available_width()), value_look, false);
  label(theme, fit_text(theme, sub, sub_look, available_width()), sub_look, false);
}

// -----------------------------------------------------------------------------------------------
// [SECTION] sparkline
// -----------------------------------------------------------------------------------------------

std::vector<ImVec2> sparkline_points(ImVec2 min, ImVec2 max, float max_value, std::span<const float> samples) {
  std::vector<ImVec2> points;
  const size_t n = samples.size();
  // A line needs two points; this also keeps the divisor n - 1 below from being zero.
  if (n < 2) {
    return points;
  }
  points.reserve(n);
  const float width = max.x - min.x;
  const float height = max.y - min.y;
  for (size_t i = 0; i < n; ++i) {
    // The samples are spread evenly from edge to edge: five of them over a width of 100 lie at 0,
    // 25, 50, 75 and 100.
    const float x = min.x + static_cast<float>(i) / static_cast<float>(n - 1) * width;
    // With max_value at 0, a zero sample gives not-a-number and ends on the bottom edge, while a
    // positive one gives infinity and is clamped to the top.
    float share = samples[i] / max_value;
    // A sample that is not a number is drawn on the bottom edge rather than breaking the line.
    share = std::isnan(share) ? 0.0f : std::clamp(share, 0.0f, 1.0f);
    // Screen y grows downwards, so a larger share is subtracted from the bottom edge.
    points.emplace_back(x, max.y - share * height);
  }
  return points;
}

void sparkline(ImDrawList* painter, ImVec2 min, ImVec2 max, float max_value, std::span<const float> samples,
               Rgb colour) {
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
  // Swings between 0 and 90, starting at 45 for t = 0, with a period of about 2.1 seconds.
  const float a = (std::sin(3.0f * t) * 0.5f + 0.5f) * 90.0f;
  return static_cast<uint8_t>(std::clamp(a, 0.0f, 255.0f));
}

namespace {
constexpr float PILL_SPACING = 6;
constexpr Text PILL_WORD{TextSizes::CAPTION, Palette::TEXT_PRIMARY, STRONG};
}  // namespace

// Must match the layout in status_pill: a dot cell of 10, the spacing and the word, and at least
// the height of the dot cell.
ImVec2 status_pill_size(const Theme& theme, std::string_view word) {
  const ImVec2 w = text_size(theme, word, PILL_WORD);
  return ImVec2(10 + PILL_SPACING + w.x, std::max(10.0f, w.y));
}

void status_pill(const Theme& theme, Rgb colour, bool pulse, std::string_view word) {
  // Only the colour differs from PILL_WORD, so the word measures the same as in status_pill_size.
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
      // The halo requests no animation frames itself; it moves on whenever the page is redrawn.
      // The solid dot is drawn over it afterwards.
      dl->AddCircleFilled(c, 5, rgba(colour, pulse_alpha(static_cast<float>(ImGui::GetTime()))), 16);
    }
    dl->AddCircleFilled(c, 3.3f, rgba(colour), 12);
    row.next(word_size);
    label(theme, word, look, false);
  }
}

}  // namespace kovra::ui
