#include "shell/damage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kovra::shell {
namespace {

static_assert(sizeof(ImDrawVert) == 20, "vertices are compared as bytes: no padding allowed");

// Rectangles closer than this are painted as one: a glyph run or a fan of triangles is one area,
// and a pass over the draw data costs more than a few rows of pixels.
constexpr int MERGE_GAP = 4;

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

PixelRect bounding(const PixelRect& a, const PixelRect& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

bool near(const PixelRect& a, const PixelRect& b) {
  return a.x0 <= b.x1 + MERGE_GAP && b.x0 <= a.x1 + MERGE_GAP && a.y0 <= b.y1 + MERGE_GAP &&
         b.y0 <= a.y1 + MERGE_GAP;
}

PixelRect framebuffer_of(const ImDrawData& data) {
  return {0, 0, static_cast<int>(data.DisplaySize.x * data.FramebufferScale.x),
          static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y)};
}

}  // namespace

PixelRect scissor_of(const ImVec4& clip, const ImDrawData& data) {
  // The backend's own arithmetic: project, skip an empty clip, truncate each value to int, and
  // count rows from the bottom.
  const int fb_height = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
  const ImVec2 min((clip.x - data.DisplayPos.x) * data.FramebufferScale.x,
                   (clip.y - data.DisplayPos.y) * data.FramebufferScale.y);
  const ImVec2 max((clip.z - data.DisplayPos.x) * data.FramebufferScale.x,
                   (clip.w - data.DisplayPos.y) * data.FramebufferScale.y);
  if (max.x <= min.x || max.y <= min.y) {
    return {};
  }
  const int x = static_cast<int>(min.x);
  const int y = static_cast<int>(static_cast<float>(fb_height) - max.y);
  const int w = static_cast<int>(max.x - min.x);
  const int h = static_cast<int>(max.y - min.y);
  return {x, fb_height - (y + h), x + w, fb_height - y};
}

bool FrameDamage::same(const Triangle& a, const Triangle& b) {
  return a.scissor == b.scissor && a.texture == b.texture &&
         std::memcmp(a.vertex, b.vertex, sizeof a.vertex) == 0;
}

PixelRect FrameDamage::reach(const Triangle& t) const {
  float min_x = INFINITY;
  float min_y = INFINITY;
  float max_x = -INFINITY;
  float max_y = -INFINITY;
  for (const ImDrawVert& v : t.vertex) {
    const float x = (v.pos.x - origin_.x) * scale_.x;
    const float y = (v.pos.y - origin_.y) * scale_.y;
    if (!std::isfinite(x) || !std::isfinite(y)) {
      return intersect(t.scissor, frame_);
    }
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
    max_x = std::max(max_x, x);
    max_y = std::max(max_y, y);
  }
  // A pixel is painted when its centre lies inside the triangle; one pixel more on every side
  // leaves room for the rasteriser's rounding of vertex positions.
  const auto lo = [](float v) { return static_cast<int>(std::max(std::floor(v), -1.0e6F)) - 1; };
  const auto hi = [](float v) { return static_cast<int>(std::min(std::ceil(v), 1.0e6F)) + 1; };
  const PixelRect box{lo(min_x), lo(min_y), hi(max_x), hi(max_y)};
  return intersect(intersect(box, t.scissor), frame_);
}

void FrameDamage::add(PixelRect r) {
  if (r.empty()) {
    return;
  }
  for (size_t i = 0; i < damage_.size();) {
    if (near(damage_[i], r)) {
      r = bounding(r, damage_[i]);
      damage_.erase(damage_.begin() + static_cast<long>(i));
      i = 0;  // the grown rectangle may now reach one passed over
    } else {
      ++i;
    }
  }
  damage_.push_back(r);
}

bool FrameDamage::collect(const ImDrawData& data) {
  next_.clear();
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList& list = *data.CmdLists[n];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      // A callback may draw anything: such a frame cannot be compared.
      if (cmd.UserCallback != nullptr) {
        return false;
      }
      const PixelRect scissor = scissor_of(cmd.ClipRect, data);
      if (scissor.empty()) {
        continue;  // the backend skips it: it paints nothing
      }
      const auto texture = reinterpret_cast<uintptr_t>(cmd.TextureId);
      for (unsigned int e = 0; e + 3 <= cmd.ElemCount; e += 3) {
        Triangle t{scissor, texture, {}};
        for (int k = 0; k < 3; ++k) {
          const size_t at = cmd.IdxOffset + e + static_cast<unsigned int>(k);
          if (at >= static_cast<size_t>(list.IdxBuffer.Size)) {
            return false;
          }
          const size_t v = cmd.VtxOffset + list.IdxBuffer.Data[at];
          if (v >= static_cast<size_t>(list.VtxBuffer.Size)) {
            return false;
          }
          t.vertex[k] = list.VtxBuffer.Data[v];
        }
        next_.push_back(t);
      }
    }
  }
  return true;
}

const std::vector<PixelRect>& FrameDamage::update(const ImDrawData& data) {
  damage_.clear();
  const bool comparable = collect(data);
  frame_ = framebuffer_of(data);
  const bool same_space = data.DisplayPos.x == origin_.x && data.DisplayPos.y == origin_.y &&
                          data.FramebufferScale.x == scale_.x &&
                          data.FramebufferScale.y == scale_.y && frame_ == shown_frame_;
  origin_ = data.DisplayPos;
  scale_ = data.FramebufferScale;
  if (!valid_ || !comparable || !same_space) {
    if (!frame_.empty()) {
      damage_.push_back(frame_);
    }
  } else {
    // The frames' common head and tail are the same triangles in the same order; in between,
    // triangles are paired by position when both middles hold as many, and otherwise every one
    // of them counts as changed.
    const size_t old_len = shown_.size();
    const size_t new_len = next_.size();
    const size_t common = std::min(old_len, new_len);
    size_t head = 0;
    while (head < common && same(shown_[head], next_[head])) {
      ++head;
    }
    size_t tail = 0;
    while (tail < common - head && same(shown_[old_len - 1 - tail], next_[new_len - 1 - tail])) {
      ++tail;
    }
    if (old_len == new_len) {
      for (size_t i = head; i < old_len - tail; ++i) {
        if (!same(shown_[i], next_[i])) {
          add(reach(shown_[i]));
          add(reach(next_[i]));
        }
      }
    } else {
      for (size_t i = head; i < old_len - tail; ++i) {
        add(reach(shown_[i]));
      }
      for (size_t i = head; i < new_len - tail; ++i) {
        add(reach(next_[i]));
      }
    }
    if (damage_.size() > MAX_RECTS) {
      PixelRect all = damage_.front();
      for (const PixelRect& r : damage_) {
        all = bounding(all, r);
      }
      damage_.assign(1, all);
    }
  }
  std::swap(shown_, next_);
  shown_frame_ = frame_;
  valid_ = comparable;
  return damage_;
}

ClipLimiter::ClipLimiter(ImDrawData& data) : data_(data) {
  for (int n = 0; n < data.CmdListsCount; ++n) {
    for (const ImDrawCmd& cmd : data.CmdLists[n]->CmdBuffer) {
      clips_.push_back(cmd.ClipRect);
    }
  }
}

void ClipLimiter::limit_to(const PixelRect& rect) {
  const PixelRect frame = framebuffer_of(data_);
  const ImVec2 origin = data_.DisplayPos;
  const ImVec2 scale = data_.FramebufferScale;
  size_t i = 0;
  for (int n = 0; n < data_.CmdListsCount; ++n) {
    for (ImDrawCmd& cmd : data_.CmdLists[n]->CmdBuffer) {
      const PixelRect s = intersect(intersect(scissor_of(clips_[i++], data_), rect), frame);
      if (s.empty()) {
        cmd.ClipRect = ImVec4(0, 0, 0, 0);
        continue;
      }
      // Projected values a quarter pixel inside the truncation steps, so that the backend's
      // arithmetic (see scissor_of) lands on exactly these edges.
      const float x0 = static_cast<float>(s.x0) + 0.25F;
      const float x1 = static_cast<float>(s.x1) + 0.5F;
      const float y0 = static_cast<float>(s.y0) - 0.5F;
      const float y1 = static_cast<float>(s.y1) - 0.25F;
      cmd.ClipRect = ImVec4(x0 / scale.x + origin.x, y0 / scale.y + origin.y, x1 / scale.x + origin.x,
                            y1 / scale.y + origin.y);
    }
  }
}

void ClipLimiter::restore() {
  size_t i = 0;
  for (int n = 0; n < data_.CmdListsCount; ++n) {
    for (ImDrawCmd& cmd : data_.CmdLists[n]->CmdBuffer) {
      cmd.ClipRect = clips_[i++];
    }
  }
}

}  // namespace kovra::shell
