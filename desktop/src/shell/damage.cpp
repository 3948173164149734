#include "shell/damage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kovra::shell {
namespace {

static_assert(sizeof(ImDrawVert) == 20, "vertices are compared as bytes: no padding allowed");

// Triangles closer than this are one area: a glyph run, a fan, the strokes of one shape.
constexpr int MERGE_GAP = 4;

// What one more pass over the draw data costs, in painted pixels (measured with the software
// renderer: setting up a pass costs about as much as painting a square this size): two areas
// whose bounding rectangle adds fewer pixels than this are painted as one.
constexpr long PASS_PIXELS = 128 * 128;

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

PixelRect bounding(const PixelRect& a, const PixelRect& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

bool near(const PixelRect& a, const PixelRect& b) {
  return a.x0 <= b.x1 + MERGE_GAP && b.x0 <= a.x1 + MERGE_GAP && a.y0 <= b.y1 + MERGE_GAP && b.y0 <= a.y1 + MERGE_GAP;
}

// merge_cost is how many pixels painting `a` and `b` as one rectangle adds.
long merge_cost(const PixelRect& a, const PixelRect& b) { return bounding(a, b).area() - a.area() - b.area(); }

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
  return a.scissor == b.scissor && a.texture == b.texture && std::memcmp(a.vertex, b.vertex, sizeof a.vertex) == 0;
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
                          data.FramebufferScale.x == scale_.x && data.FramebufferScale.y == scale_.y &&
                          frame_ == shown_frame_;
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
    // Areas are then painted together, cheapest first, while that costs less than a pass.
    while (damage_.size() > 1) {
      size_t best_a = 0;
      size_t best_b = 1;
      for (size_t a = 0; a < damage_.size(); ++a) {
        for (size_t b = a + 1; b < damage_.size(); ++b) {
          if (merge_cost(damage_[a], damage_[b]) < merge_cost(damage_[best_a], damage_[best_b])) {
            best_a = a;
            best_b = b;
          }
        }
      }
      if (merge_cost(damage_[best_a], damage_[best_b]) > PASS_PIXELS) {
        break;
      }
      damage_[best_a] = bounding(damage_[best_a], damage_[best_b]);
      damage_.erase(damage_.begin() + static_cast<long>(best_b));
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

PassLimiter::PassLimiter(ImDrawData& data, ImTextureID atlas, ImVec2 white_uv)
    : data_(data), atlas_(atlas), white_uv_(white_uv) {
  indices_.resize(static_cast<size_t>(data.CmdListsCount));
  vertices_.resize(static_cast<size_t>(data.CmdListsCount));
  for (int n = 0; n < data.CmdListsCount; ++n) {
    ImDrawList& list = *data.CmdLists[n];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      commands_.push_back({cmd.ClipRect, cmd.IdxOffset, cmd.ElemCount, cmd.VtxOffset});
    }
    // The frame's own buffers move here; each pass gives the list only what it draws.
    indices_[static_cast<size_t>(n)].swap(list.IdxBuffer);
    vertices_[static_cast<size_t>(n)].swap(list.VtxBuffer);
  }
}

PassLimiter::~PassLimiter() {
  size_t i = 0;
  for (int n = 0; n < data_.CmdListsCount; ++n) {
    ImDrawList& list = *data_.CmdLists[n];
    for (ImDrawCmd& cmd : list.CmdBuffer) {
      cmd.ClipRect = commands_[i].clip;
      cmd.IdxOffset = commands_[i].idx_offset;
      cmd.ElemCount = commands_[i].elem_count;
      cmd.VtxOffset = commands_[i].vtx_offset;
      ++i;
    }
    list.IdxBuffer.swap(indices_[static_cast<size_t>(n)]);
    list.VtxBuffer.swap(vertices_[static_cast<size_t>(n)]);
  }
}

bool PassLimiter::covers(const ImVec2 (&corners)[4]) const {
  // Each vertex of the fan is opaque and samples the white texel, so each pixel it covers gets an
  // opaque colour that does not depend on what lies below. When the fan's outline is convex and
  // the rectangle lies strictly inside it, the fan's triangles tile the rectangle without a gap.
  const auto sign = [](const ImVec2& a, const ImVec2& b, const ImVec2& q) {
    const float cross = (b.x - a.x) * (q.y - a.y) - (b.y - a.y) * (q.x - a.x);
    return cross > 0 ? 1 : (cross < 0 ? -1 : 0);
  };
  const size_t count = fan_.size();
  const int side = sign(fan_[0]->pos, fan_[1]->pos, corners[0]);
  if (side == 0) {
    return false;
  }
  for (size_t k = 0; k < count; ++k) {
    const ImVec2 a = fan_[k]->pos;
    const ImVec2 b = fan_[(k + 1) % count]->pos;
    const ImVec2 c = fan_[(k + 2) % count]->pos;
    if (sign(a, b, c) == -side) {
      return false;  // a turn the other way: not convex
    }
    for (const ImVec2& q : corners) {
      if (sign(a, b, q) != side) {
        return false;
      }
    }
  }
  return true;
}

PassLimiter::Start PassLimiter::first_needed(const PixelRect& rect) {
  const ImVec2 origin = data_.DisplayPos;
  const ImVec2 scale = data_.FramebufferScale;
  // The rectangle grown by a pixel, so that rounding vertices to the rasteriser's grid cannot
  // uncover a pixel centre near an edge.
  const float x0 = static_cast<float>(rect.x0 - 1) / scale.x + origin.x;
  const float y0 = static_cast<float>(rect.y0 - 1) / scale.y + origin.y;
  const float x1 = static_cast<float>(rect.x1 + 1) / scale.x + origin.x;
  const float y1 = static_cast<float>(rect.y1 + 1) / scale.y + origin.y;
  const ImVec2 corners[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  Start start{SIZE_MAX, 0};
  size_t i = 0;
  for (int n = 0; n < data_.CmdListsCount; ++n) {
    const ImDrawList& list = *data_.CmdLists[n];
    const ImVector<ImDrawIdx>& own = indices_[static_cast<size_t>(n)];
    const ImVector<ImDrawVert>& vertices = vertices_[static_cast<size_t>(n)];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      const Command& original = commands_[i++];
      const PixelRect scissor = scissor_of(original.clip, data_);
      if (cmd.TextureId != atlas_ || intersect(scissor, rect) != rect) {
        continue;  // pixels of the rectangle outside this command's scissor stay as they were
      }
      const unsigned int end = std::min(original.idx_offset + original.elem_count, static_cast<unsigned int>(own.Size));
      const auto vertex = [&](unsigned int e) -> const ImDrawVert* {
        const size_t v = original.vtx_offset + own[static_cast<int>(e)];
        return v < static_cast<size_t>(vertices.Size) ? &vertices.Data[v] : nullptr;
      };
      const auto solid = [&](unsigned int e) {
        const ImDrawVert* v = vertex(e);
        return v != nullptr && (v->col & IM_COL32_A_MASK) == IM_COL32_A_MASK && v->uv.x == white_uv_.x &&
               v->uv.y == white_uv_.y;
      };
      // A fan: solid triangles that share their first vertex, each starting where the one before
      // ended. (An anti-aliased fill goes on into its transparent fringe with the same first
      // vertex: the fan ends at the first vertex that is not solid.)
      unsigned int e = original.idx_offset;
      while (e + 3 <= end) {
        if (!solid(e) || !solid(e + 1) || !solid(e + 2)) {
          e += 3;
          continue;
        }
        const unsigned int fan_start = e;
        const ImDrawIdx first = own[static_cast<int>(e)];
        fan_.assign({vertex(e), vertex(e + 1), vertex(e + 2)});
        for (e += 3; e + 3 <= end && own[static_cast<int>(e)] == first &&
                     own[static_cast<int>(e + 1)] == own[static_cast<int>(e - 1)] && solid(e + 2);
             e += 3) {
          fan_.push_back(vertex(e + 2));
        }
        if (covers(corners)) {
          start = {i - 1, fan_start};
        }
      }
    }
  }
  return start;
}

bool PassLimiter::limit_to(const PixelRect& rect) {
  const PixelRect frame = framebuffer_of(data_);
  const ImVec2 origin = data_.DisplayPos;
  const ImVec2 scale = data_.FramebufferScale;
  const Start start = first_needed(rect);
  const bool covered = start.command != SIZE_MAX;
  size_t i = 0;
  for (int n = 0; n < data_.CmdListsCount; ++n) {
    ImDrawList& list = *data_.CmdLists[n];
    const ImVector<ImDrawIdx>& own = indices_[static_cast<size_t>(n)];
    const ImVector<ImDrawVert>& vertices = vertices_[static_cast<size_t>(n)];
    // The pass's vertices are those its triangles use, renumbered from 0 (16-bit indices reach
    // them all, since there are no more than the list's own).
    ImVector<ImDrawIdx>& kept = list.IdxBuffer;
    ImVector<ImDrawVert>& used = list.VtxBuffer;
    kept.resize(0);
    used.resize(0);
    renumbered_.assign(static_cast<size_t>(vertices.Size), -1);
    const auto keep = [&](size_t v) {
      int& to = renumbered_[v];
      if (to < 0) {
        to = used.Size;
        used.push_back(vertices.Data[v]);
      }
      kept.push_back(static_cast<ImDrawIdx>(to));
    };
    for (ImDrawCmd& cmd : list.CmdBuffer) {
      const size_t command = i;
      const Command& original = commands_[i++];
      const PixelRect s = intersect(intersect(scissor_of(original.clip, data_), rect), frame);
      cmd.IdxOffset = static_cast<unsigned int>(kept.Size);
      cmd.ElemCount = 0;
      if (s.empty() || (covered && command < start.command)) {
        cmd.ClipRect = ImVec4(0, 0, 0, 0);  // the backend skips an empty clip
        continue;
      }
      // A triangle whose box (as FrameDamage::reach pads it) misses the scissor paints nothing.
      const float min_x = static_cast<float>(s.x0 - 1) / scale.x + origin.x;
      const float min_y = static_cast<float>(s.y0 - 1) / scale.y + origin.y;
      const float max_x = static_cast<float>(s.x1 + 1) / scale.x + origin.x;
      const float max_y = static_cast<float>(s.y1 + 1) / scale.y + origin.y;
      const unsigned int end = std::min(original.idx_offset + original.elem_count, static_cast<unsigned int>(own.Size));
      cmd.VtxOffset = 0;
      const auto index = [&](unsigned int e) { return original.vtx_offset + own[static_cast<int>(e)]; };
      const unsigned int from =
          covered && command == start.command ? std::max(start.elem, original.idx_offset) : original.idx_offset;
      for (unsigned int e = from; e + 3 <= end; e += 3) {
        const size_t ia = index(e);
        const size_t ib = index(e + 1);
        const size_t ic = index(e + 2);
        const auto count = static_cast<size_t>(vertices.Size);
        if (ia >= count || ib >= count || ic >= count) {
          continue;  // an index past the vertices: the backend would read garbage, draw nothing
        }
        const ImVec2& a = vertices.Data[ia].pos;
        const ImVec2& b = vertices.Data[ib].pos;
        const ImVec2& c = vertices.Data[ic].pos;
        const bool misses = std::max({a.x, b.x, c.x}) < min_x || std::min({a.x, b.x, c.x}) > max_x ||
                            std::max({a.y, b.y, c.y}) < min_y || std::min({a.y, b.y, c.y}) > max_y;
        if (!misses) {
          keep(ia);
          keep(ib);
          keep(ic);
        }
      }
      cmd.ElemCount = static_cast<unsigned int>(kept.Size) - cmd.IdxOffset;
      if (cmd.ElemCount == 0) {
        cmd.ClipRect = ImVec4(0, 0, 0, 0);
        continue;
      }
      // Projected values a quarter pixel inside the truncation steps, so that the backend's
      // arithmetic (see scissor_of) lands on exactly these edges.
      const float x0 = static_cast<float>(s.x0) + 0.25F;
      const float x1 = static_cast<float>(s.x1) + 0.5F;
      const float y0 = static_cast<float>(s.y0) - 0.5F;
      const float y1 = static_cast<float>(s.y1) - 0.25F;
      cmd.ClipRect =
          ImVec4(x0 / scale.x + origin.x, y0 / scale.y + origin.y, x1 / scale.x + origin.x, y1 / scale.y + origin.y);
    }
  }
  return covered;
}

}  // namespace kovra::shell
