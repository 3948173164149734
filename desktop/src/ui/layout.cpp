// [SECTION] Frames
// [SECTION] Gaps, regions and rows

#include "ui/layout.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace kovra::ui {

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
