// [SECTION] Texts
// [SECTION] Buttons
// [SECTION] Frames
// [SECTION] Gaps, regions and rows

#include "ui/layout.hpp"

#include <imgui_internal.h>

#include <cfloat>

#include "ui/widgets.hpp"

namespace kovra::ui {
namespace {

// The theme's button padding and the least height of an interactive row.
const ImVec2 BUTTON_PADDING{4, 1};
constexpr float INTERACT_HEIGHT = 18;

// faded is a disabled widget's colour: half as opaque.
uint32_t faded(uint32_t colour) {
  const uint32_t alpha = (colour >> 24) / 2;
  return (colour & 0x00FFFFFFu) | (alpha << 24);
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// [SECTION] Texts
// -----------------------------------------------------------------------------------------------

ImVec2 text_size(const Theme& theme, std::string_view text, const Text& look) {
  ImFont* font = theme.font(look.size, look.style);
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void label(const Theme& theme, std::string_view text, const Text& look, bool wrap) {
  ImGui::PushFont(theme.font(look.size, look.style));
  ImGui::PushStyleColor(ImGuiCol_Text, rgba(look.colour));
  ImGui::PushTextWrapPos(wrap ? 0.0f : -1.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void label_at(const Theme& theme, ImVec2 pos, std::string_view text, const Text& look) {
  ImFont* font = theme.font(look.size, look.style);
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, pos, rgba(look.colour), text.data(),
                                      text.data() + text.size());
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Buttons
// -----------------------------------------------------------------------------------------------

ImVec2 button_size(const Theme& theme, std::string_view text, const ButtonLook& look) {
  const ImVec2 t = text_size(theme, text, look.text);
  ImVec2 size(t.x + 2 * BUTTON_PADDING.x, t.y + 2 * BUTTON_PADDING.y);
  size.x = std::max(size.x, look.min_size.x);
  size.y = std::max({size.y, look.min_size.y, INTERACT_HEIGHT});
  return size;
}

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
  const ImVec2 size = button_size(theme, text, look);
  ImGui::PushID(text.data(), text.data() + text.size());
  ImGui::BeginDisabled(!look.enabled);
  const bool clicked = ImGui::InvisibleButton("##button", size);
  ImGui::EndDisabled();
  ImGui::PopID();
  note_item(text);
  const bool hovered = look.enabled && ImGui::IsItemHovered();
  const bool pressed = look.enabled && ImGui::IsItemActive();
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Stroke stroke = look.outline.value_or(theme_stroke(hovered, pressed));
  uint32_t fill = look.fill;
  uint32_t stroke_colour = stroke.colour;
  uint32_t text_colour = rgba(look.text.colour);
  if (!look.enabled) {
    fill = faded(fill);
    stroke_colour = faded(stroke_colour);
    text_colour = faded(text_colour);
  }
  if ((fill >> 24) != 0) {
    dl->AddRectFilled(min, max, fill, look.radius);
  }
  if (stroke.width > 0 && (stroke_colour >> 24) != 0) {
    dl->AddRect(min, max, stroke_colour, look.radius, 0, stroke.width);
  }
  const ImVec2 t = text_size(theme, text, look.text);
  ImFont* font = theme.font(look.text.size, look.text.style);
  const ImVec2 pos(std::floor((min.x + max.x - t.x) * 0.5f), std::floor((min.y + max.y - t.y) * 0.5f));
  dl->AddText(font, font->FontSize, pos, text_colour, text.data(), text.data() + text.size());
  return clicked && look.enabled;
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Frames
// -----------------------------------------------------------------------------------------------

FrameLook card(bool highlighted) {
  FrameLook look;
  if (highlighted) {
    look.outline = Stroke{1.5f, rgba(Palette::ACCENT)};
  }
  return look;
}

Frame::Frame(const FrameLook& look) : look_(look) {
  start_ = ImGui::GetCursorScreenPos();
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  saved_work_max_x_ = window->WorkRect.Max.x;
  saved_content_max_x_ = window->ContentRegionRect.Max.x;
  const float inner_right = start_.x + avail - look_.margin.right;
  window->WorkRect.Max.x = inner_right;
  window->ContentRegionRect.Max.x = inner_right;
  min_inner_right_ = look_.full_width ? inner_right : 0.0f;

  // The contents go to the upper channel so the background, whose size is only known at the
  // end, can still be painted beneath them.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  splitter_.Split(dl, 2);
  splitter_.SetCurrentChannel(dl, 1);
  ImGui::SetCursorScreenPos(ImVec2(start_.x + look_.margin.left, start_.y + look_.margin.top));
  ImGui::BeginGroup();
}

Frame::~Frame() {
  ImGui::EndGroup();
  ImVec2 inner_max = ImGui::GetItemRectMax();
  inner_max.x = std::max(inner_max.x, min_inner_right_);
  inner_max.y = std::max(inner_max.y, start_.y + look_.margin.top);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->WorkRect.Max.x = saved_work_max_x_;
  window->ContentRegionRect.Max.x = saved_content_max_x_;

  const ImVec2 max(inner_max.x + look_.margin.right, inner_max.y + look_.margin.bottom);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  splitter_.SetCurrentChannel(dl, 0);
  if ((look_.fill >> 24) != 0) {
    dl->AddRectFilled(start_, max, look_.fill, look_.radius);
  }
  if (look_.outline.width > 0 && (look_.outline.colour >> 24) != 0) {
    dl->AddRect(start_, max, look_.outline.colour, look_.radius, 0, look_.outline.width);
  }
  splitter_.Merge(dl);
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(max.x - start_.x, max.y - start_.y));
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Gaps, regions and rows
// -----------------------------------------------------------------------------------------------

void gap(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

Region::Region(float right) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  saved_work_max_x_ = window->WorkRect.Max.x;
  saved_content_max_x_ = window->ContentRegionRect.Max.x;
  window->WorkRect.Max.x = right;
  window->ContentRegionRect.Max.x = right;
}

Region::~Region() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->WorkRect.Max.x = saved_work_max_x_;
  window->ContentRegionRect.Max.x = saved_content_max_x_;
}

Row::Row(float height)
    : start_(ImGui::GetCursorScreenPos()),
      height_(height),
      left_(start_.x),
      right_(start_.x + ImGui::GetContentRegionAvail().x),
      spacing_(ImGui::GetStyle().ItemSpacing.x) {}

Row::~Row() {
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(0.0f, height_));
}

void Row::next(ImVec2 size) {
  const float x = first_left_ ? left_ : left_ + spacing_;
  first_left_ = false;
  ImGui::SetCursorScreenPos(ImVec2(x, std::floor(start_.y + (height_ - size.y) * 0.5f)));
  left_ = x + size.x;
}

void Row::next_right(ImVec2 size) {
  const float x = (first_right_ ? right_ : right_ - spacing_) - size.x;
  first_right_ = false;
  ImGui::SetCursorScreenPos(ImVec2(x, std::floor(start_.y + (height_ - size.y) * 0.5f)));
  right_ = x;
}

}  // namespace kovra::ui
