#pragma once
// Which pixels a new frame can change. With a software renderer painting costs far more than laying
// a frame out, and a steady window (a timer, an animated ring) changes a small part of itself per
// frame: the shell keeps the last picture and repaints only where the new frame's triangles differ.
// Nothing here touches OpenGL, so the rule can be checked on draw data alone.
//
// The rule holds only while it agrees with the renderer to the pixel. It mirrors Dear ImGui 1.86's
// OpenGL 3 backend (backends/imgui_impl_opengl3.cpp, ImGui_ImplOpenGL3_RenderDrawData):
// - the framebuffer is DisplaySize × FramebufferScale, truncated to whole pixels;
// - a command's clip rectangle is offset by DisplayPos, scaled by FramebufferScale, skipped when
//   empty, and each of x, y (counted from the bottom), width and height truncated to int for
//   glScissor (scissor_of);
// - each command draws ElemCount indices from IdxOffset with VtxOffset as the base vertex, bound to
//   its TextureId, with straight-alpha blending, in list and command order (what PassLimiter
//   rewrites and relies on);
// - a command with a user callback runs code instead of drawing (such a frame is painted whole).
// A backend that projects, truncates or orders otherwise breaks the agreement: build with
// -DKOVRA_PARTIAL_REPAINT=OFF and every frame is painted whole and swapped, as the backend alone
// would do it.

#include <imgui.h>

#include <cstdint>
#include <vector>

#ifndef KOVRA_PARTIAL_REPAINT
#define KOVRA_PARTIAL_REPAINT 1
#endif

namespace kovra::shell {

// PARTIAL_REPAINT is the one switch: false paints every frame whole, with nothing kept between
// frames (the build option KOVRA_PARTIAL_REPAINT).
inline constexpr bool PARTIAL_REPAINT = KOVRA_PARTIAL_REPAINT != 0;

// PixelRect is a half-open rectangle of framebuffer pixels, rows counted from the top.
struct PixelRect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;

  bool empty() const { return x1 <= x0 || y1 <= y0; }
  long area() const { return empty() ? 0 : static_cast<long>(x1 - x0) * (y1 - y0); }
  bool operator==(const PixelRect&) const = default;
};

// scissor_of is the pixel rectangle the OpenGL backend scissors a command with `clip` to: the
// same projection and truncation, so that the damage and the backend agree to the pixel.
PixelRect scissor_of(const ImVec4& clip, const ImDrawData& data);

// FrameDamage remembers the triangles of the frame on screen. Each pixel's colour follows from the
// ordered triangles that cover it (with their scissor, texture and vertices), so a pixel that no
// differing triangle can reach shows the same colour in both frames.
class FrameDamage {
 public:
  // update records `data` as the frame on screen and returns where it can differ from the frame
  // recorded before: nothing when the two are equal, the whole framebuffer when there is no
  // earlier frame to trust (the first, after forget, a new size or scale, a draw callback).
  const std::vector<PixelRect>& update(const ImDrawData& data);

  // forget makes the next update report the whole framebuffer (the window was exposed or resized).
  void forget() { valid_ = false; }

  // At most this many rectangles: more are merged into the one that bounds them all, since each
  // one costs a pass over the whole draw data.
  static constexpr size_t MAX_RECTS = 4;

 private:
  struct Triangle {
    PixelRect scissor;
    uintptr_t texture = 0;
    ImDrawVert vertex[3];
  };
  static bool same(const Triangle& a, const Triangle& b);
  PixelRect reach(const Triangle& t) const;
  void add(PixelRect r);
  bool collect(const ImDrawData& data);

  std::vector<Triangle> shown_;
  std::vector<Triangle> next_;
  std::vector<PixelRect> damage_;
  ImVec2 origin_{0, 0};
  ImVec2 scale_{1, 1};
  PixelRect frame_;
  PixelRect shown_frame_;
  bool valid_ = false;
};

// PassLimiter narrows one frame's draw data to a chosen rectangle, so that the backend paints
// there exactly what it would paint there for the whole frame and nothing elsewhere: every
// command's scissor is cut to the rectangle, and triangles that cannot reach it are left out, so
// the renderer neither shades their vertices nor sets them up. Where an opaque solid shape (a
// card's fill) covers the whole rectangle, whatever lies under it is left out too. It starts over
// from the frame's own draw data for each rectangle and puts that back when it is destroyed.
class PassLimiter {
 public:
  // `atlas` is the glyph atlas and `white_uv` its opaque white texel, with which ImGui paints
  // solid shapes.
  PassLimiter(ImDrawData& data, ImTextureID atlas, ImVec2 white_uv);
  ~PassLimiter();
  PassLimiter(const PassLimiter&) = delete;
  PassLimiter& operator=(const PassLimiter&) = delete;

  // limit_to narrows the draw data to `rect`; true when an opaque shape covers all of it, so that
  // nothing painted before (a clear included) can show there.
  bool limit_to(const PixelRect& rect);

 private:
  struct Command {
    ImVec4 clip;
    unsigned int idx_offset;
    unsigned int elem_count;
    unsigned int vtx_offset;
  };
  // Start is the first triangle a pass needs: command (counted over all lists) and index.
  struct Start {
    size_t command = 0;
    unsigned int elem = 0;
  };
  Start first_needed(const PixelRect& rect);
  bool covers(const ImVec2 (&corners)[4]) const;

  ImDrawData& data_;
  ImTextureID atlas_;
  ImVec2 white_uv_;
  std::vector<Command> commands_;
  std::vector<const ImDrawVert*> fan_;
  std::vector<ImVector<ImDrawIdx>> indices_;    // per list: the frame's own while limited
  std::vector<ImVector<ImDrawVert>> vertices_;  // per list: the frame's own while limited
  std::vector<int> renumbered_;                 // a list's vertex -> its number in the pass
};

}  // namespace kovra::shell
