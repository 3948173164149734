// Which pixels a frame can change, and passes narrowed to a rectangle: on ImGui's own draw lists,
// built in a context with a font atlas and no renderer.

#include "shell/damage.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using kovra::shell::FrameDamage;
using kovra::shell::PassLimiter;
using kovra::shell::PixelRect;
using kovra::shell::scissor_of;

// The framebuffer size at scale 1. Pixels is laid out for this size alone, so frames of another
// size or scale are compared as rectangles instead.
constexpr int WIDTH = 200;
constexpr int HEIGHT = 100;

std::vector<PixelRect> whole(int width, int height) { return {PixelRect{0, 0, width, height}}; }

using Painter = std::function<void(ImDrawList&)>;

// Owns an ImGui context and produces draw data from it without a window. ImGui makes a new context
// current only when none is current yet, and the methods here work on the current one, so two
// Frames must not be alive at once.
class Frames {
 public:
  Frames() {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from reading or writing a settings file, which could carry state from one run to
    // the next.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(WIDTH, HEIGHT);
    // ImGui asks for a positive time step; a fixed one also keeps frames independent of the clock.
    io.DeltaTime = 1.0F / 30;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    // Fetching the pixels builds the font atlas, which NewFrame needs when no renderer backend is
    // there to supply it. The pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    // Nothing is uploaded or drawn, so the id only has to be a recognisable non-null value that
    // atlas() can hand to PassLimiter.
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  }
  // A copy would destroy the same context a second time.
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;
  ~Frames() { ImGui::DestroyContext(context_); }

  // frame lays out one frame whose only drawing is `paint` on the background list.
  ImDrawData& frame(const Painter& paint, ImVec2 size = ImVec2(WIDTH, HEIGHT), float scale = 1) {
    ImGuiIO& io = ImGui::GetIO();
    // Size and scale stay in ImGui's state between frames, so both are set on each call; leaving
    // out the arguments therefore returns to 200 by 100 at scale 1.
    io.DisplaySize = size;
    io.DisplayFramebufferScale = ImVec2(scale, scale);
    ImGui::NewFrame();
    paint(*ImGui::GetBackgroundDrawList());
    ImGui::Render();
    // The draw data belongs to the context and is good only until the next frame begins. Callers
    // use it up before they call frame again.
    return *ImGui::GetDrawData();
  }

  ImTextureID atlas() const { return ImGui::GetIO().Fonts->TexID; }
  // Solid fills sample this texel. PassLimiter is given it along with the atlas so that it can
  // tell a solid shape from a textured one.
  ImVec2 white_uv() const { return ImGui::GetIO().Fonts->TexUvWhitePixel; }

 private:
  ImGuiContext* context_;
};

ImU32 colour(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }

// Pixels is a map of the framebuffer: which pixels a list of rectangles holds.
class Pixels {
 public:
  explicit Pixels(const std::vector<PixelRect>& rects) : set_(WIDTH * HEIGHT, false) {
    for (const PixelRect& r : rects) {
      // Rectangles are half-open and are clamped to the framebuffer here, so one that reaches past
      // an edge cannot index outside set_.
      for (int y = std::max(r.y0, 0); y < std::min(r.y1, HEIGHT); ++y) {
        for (int x = std::max(r.x0, 0); x < std::min(r.x1, WIDTH); ++x) {
          set_[static_cast<size_t>(y * WIDTH + x)] = true;
        }
      }
    }
  }
  // all: every pixel of the area (x0, y0)-(x1, y1) is held.
  bool all(int x0, int y0, int x1, int y1) const {
    // The area asked about is not clamped, unlike the rectangles in the constructor, so it must
    // lie within WIDTH by HEIGHT. An empty area counts as held.
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (!set_[static_cast<size_t>(y * WIDTH + x)]) {
          return false;
        }
      }
    }
    return true;
  }
  bool none(int x0, int y0, int x1, int y1) const {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (set_[static_cast<size_t>(y * WIDTH + x)]) {
          return false;
        }
      }
    }
    return true;
  }

 private:
  std::vector<bool> set_;
};

// Covers 20 by 20 pixels from (x, y): at (10, 10) that is the half-open area 10..30 both ways,
// which is how the expected rectangles below are worked out.
void square(ImDrawList& dl, float x, float y, ImU32 c) { dl.AddRectFilled(ImVec2(x, y), ImVec2(x + 20, y + 20), c); }

// An unchanged square far from every change: a damage that reaches it paints more than it must.
void bystander(ImDrawList& dl) { square(dl, 170, 70, colour(10, 200, 10)); }

// Each case bounds the damage from both sides: the changed areas must be covered in full, and an
// unchanged square in the far corner must stay out. What lies between may be repainted, so the
// exact shape of the rectangles is left open.
TEST(FrameDamage, CoversEveryChangedTriangleAndLeavesTheRestAlone) {
  struct Case {
    const char* name;
    Painter before;
    Painter after;
    std::vector<PixelRect> changed;  // areas that must be repainted
  };
  const std::vector<Case> cases = {
      {"nothing changed",
       [](ImDrawList& dl) {
         square(dl, 10, 10, colour(200, 0, 0));
         bystander(dl);
       },
       [](ImDrawList& dl) {
         square(dl, 10, 10, colour(200, 0, 0));
         bystander(dl);
       },
       {}},
      {"a colour",
       [](ImDrawList& dl) {
         square(dl, 10, 10, colour(200, 0, 0));
         bystander(dl);
       },
       [](ImDrawList& dl) {
         square(dl, 10, 10, colour(0, 0, 200));
         bystander(dl);
       },
       {{10, 10, 30, 30}}},
      {"a move: the old place and the new",
       [](ImDrawList& dl) {
         square(dl, 10, 10, colour(200, 0, 0));
         bystander(dl);
       },
       [](ImDrawList& dl) {
         square(dl, 60, 40, colour(200, 0, 0));
         bystander(dl);
       },
       {{10, 10, 30, 30}, {60, 40, 80, 60}}},
      {"a shape gone",
       [](ImDrawList& dl) {
         square(dl, 10, 10, colour(200, 0, 0));
         square(dl, 60, 10, colour(0, 0, 200));
         bystander(dl);
       },
       [](ImDrawList& dl) {
         square(dl, 60, 10, colour(0, 0, 200));
         bystander(dl);
       },
       {{10, 10, 30, 30}}},
      {"a shape added between two",
       [](ImDrawList& dl) {
         square(dl, 10, 10, colour(200, 0, 0));
         bystander(dl);
       },
       [](ImDrawList& dl) {
         square(dl, 10, 10, colour(200, 0, 0));
         // Radius 12 around (100, 50) gives the box 88..112 by 38..62. The whole box is required,
         // including corners that the disc does not reach. The bystander follows in the list, so
         // its position there shifts although its pixels do not change.
         dl.AddCircleFilled(ImVec2(100, 50), 12, colour(0, 0, 200), 24);
         bystander(dl);
       },
       {{88, 38, 112, 62}}},
      {"the same shapes in another order",
       [](ImDrawList& dl) {
         square(dl, 10, 10, colour(200, 0, 0));
         square(dl, 20, 20, colour(0, 0, 200));
         bystander(dl);
       },
       [](ImDrawList& dl) {
         // The squares span 10..30 and 20..40, so swapping them changes only the overlap, 20..30
         // both ways, where the red one now ends up on top.
         square(dl, 20, 20, colour(0, 0, 200));
         square(dl, 10, 10, colour(200, 0, 0));
         bystander(dl);
       },
       {{20, 20, 30, 30}}},
      {"a clip that cuts a shape",
       [](ImDrawList& dl) {
         square(dl, 10, 10, colour(200, 0, 0));
         bystander(dl);
       },
       [](ImDrawList& dl) {
         // The square keeps the same corners and colour; only the clip differs. Cutting at x = 20
         // leaves 10..20 visible, so 20..30 has to be repainted to remove the old pixels.
         dl.PushClipRect(ImVec2(0, 0), ImVec2(20, 100));
         square(dl, 10, 10, colour(200, 0, 0));
         dl.PopClipRect();
         bystander(dl);
       },
       {{20, 10, 30, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context and a fresh damage per case make the first update a true first frame, with
    // nothing carried over from the case before.
    Frames frames;
    FrameDamage damage;
    const std::vector<PixelRect> first = damage.update(frames.frame(c.before));
    ASSERT_EQ(first, whole(WIDTH, HEIGHT)) << "a first frame is painted whole";
    const std::vector<PixelRect>& second = damage.update(frames.frame(c.after));
    // Covering checks alone would pass for too much damage, so the unchanged case also demands
    // that there is none.
    if (c.changed.empty()) {
      EXPECT_TRUE(second.empty());
    }
    const Pixels painted(second);
    for (const PixelRect& r : c.changed) {
      EXPECT_TRUE(painted.all(r.x0, r.y0, r.x1, r.y1)) << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1;
    }
    // The bystander fills 170..190 by 70..90. The area checked starts two pixels before it and
    // runs to the framebuffer's corner, while no expected change goes beyond x = 112 or y = 62.
    EXPECT_TRUE(painted.none(168, 68, 200, 100)) << "the unchanged square far away is repainted";
    EXPECT_LE(second.size(), FrameDamage::MAX_RECTS);
  }
}

// The remembered frame is usable only while it still describes what is on the screen. The same
// picture is drawn throughout, so each whole repaint below comes from the lost memory, the new
// size or the new scale, and not from a changed shape.
TEST(FrameDamage, NothingToTrustMeansTheWholeFramebuffer) {
  Frames frames;
  FrameDamage damage;
  const Painter paint = [](ImDrawList& dl) { square(dl, 10, 10, colour(200, 0, 0)); };
  (void)damage.update(frames.frame(paint));
  // Shows that a repeated frame gives no damage, without which the whole repaints that follow
  // would prove nothing.
  EXPECT_TRUE(damage.update(frames.frame(paint)).empty());

  damage.forget();  // the window was exposed
  EXPECT_EQ(damage.update(frames.frame(paint)), whole(WIDTH, HEIGHT));

  // A new size: the shapes are the same, the picture around them is not.
  EXPECT_EQ(damage.update(frames.frame(paint, ImVec2(150, 80))), whole(150, 80));

  // A new scale: every pixel moves.
  EXPECT_EQ(damage.update(frames.frame(paint, ImVec2(150, 80), 2)), whole(300, 160));
}

// Eight dots of 4 by 4 pixels lie on a diagonal from (10, 10) to (164, 80), and all change colour
// at once. Damage may join neighbours and take in the gaps between them, so only the number of
// rectangles and the cover of each dot are checked.
TEST(FrameDamage, ManyScatteredChangesStayFewRectangles) {
  Frames frames;
  FrameDamage damage;
  const auto dots = [](int shade) {
    // The shade is captured by value because the returned painter outlives this call.
    return [shade](ImDrawList& dl) {
      for (float i = 0; i < 8; ++i) {
        dl.AddRectFilled(ImVec2(10.0F + 22 * i, 10.0F + 10 * i), ImVec2(14.0F + 22 * i, 14.0F + 10 * i),
                         colour(shade, 0, 0));
      }
    };
  };
  (void)damage.update(frames.frame(dots(100)));
  const std::vector<PixelRect>& changed = damage.update(frames.frame(dots(200)));
  EXPECT_LE(changed.size(), FrameDamage::MAX_RECTS);
  const Pixels painted(changed);
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(painted.all(10 + 22 * i, 10 + 10 * i, 14 + 22 * i, 14 + 10 * i)) << i;
  }
}

// A copy of what the backend reads from draw data, to see that a limiter gives it all back.
std::vector<uint8_t> bytes_of(const ImDrawData& data) {
  // Copies the contents and not the pointers: a PassLimiter edits the draw data in place, so a
  // snapshot that shared memory with it would change along and always compare equal.
  std::vector<uint8_t> out;
  const auto add = [&](const void* p, size_t len) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + len);
  };
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList& list = *data.CmdLists[n];
    add(list.VtxBuffer.Data, static_cast<size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
    add(list.IdxBuffer.Data, static_cast<size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      add(&cmd.ClipRect, sizeof cmd.ClipRect);
      add(&cmd.IdxOffset, sizeof cmd.IdxOffset);
      add(&cmd.ElemCount, sizeof cmd.ElemCount);
    }
  }
  return out;
}

// For each scale and rectangle, works out the intersection of every command's scissor with the
// rectangle, then narrows the frame and compares. With clip x from 10.3 to 80.2 and a rectangle
// from 80 to 90, scale 1 truncates the clip's end to 80 and leaves nothing; scale 2 truncates it
// to 160 and leaves 80..90.
TEST(PassLimiter, NarrowsEachScissorExactlyAsTheBackendCutsIt) {
  // Fractional clips, clips past the framebuffer's edges and a scale of two: the backend truncates
  // each value, and the narrowed clip must land on the same pixels.
  const std::vector<ImVec4> clips = {
      {0, 0, 200, 100}, {10.3F, 5.7F, 80.2F, 60.9F}, {-3.5F, -2, 50.5F, 40.25F}, {120.75F, 33.1F, 260, 140}};
  const std::vector<PixelRect> rects = {
      {0, 0, 200, 100}, {15, 7, 61, 44}, {0, 0, 11, 6}, {100, 50, 200, 100}, {80, 10, 90, 20}};
  for (const float scale : {1.0F, 2.0F}) {
    for (const PixelRect& rect : rects) {
      Frames frames;
      ImDrawData& data = frames.frame(
          [&](ImDrawList& dl) {
            for (const ImVec4& c : clips) {
              // The fill below reaches past the frame on every side, so each command covers its
              // entire clip. That is why a non-empty scissor must keep some elements.
              dl.PushClipRect(ImVec2(c.x, c.y), ImVec2(c.z, c.w));
              // Translucent, so that no command hides the ones before it.
              dl.AddRectFilled(ImVec2(-10, -10), ImVec2(300, 300), colour(50, 60, 70, 128));
              dl.PopClipRect();
            }
          },
          ImVec2(WIDTH, HEIGHT), scale);
      const PixelRect frame{0, 0, static_cast<int>(WIDTH * scale), static_cast<int>(HEIGHT * scale)};
      std::vector<PixelRect> expected;
      const ImDrawList& list = *data.CmdLists[0];
      for (const ImDrawCmd& cmd : list.CmdBuffer) {
        // Has to be computed before the limiter exists, since limit_to rewrites the very ClipRect
        // that is read here.
        const PixelRect s = scissor_of(cmd.ClipRect, data);
        expected.push_back({std::max({s.x0, rect.x0, 0}), std::max({s.y0, rect.y0, 0}),
                            std::min({s.x1, rect.x1, frame.x1}), std::min({s.y1, rect.y1, frame.y1})});
      }
      const std::vector<uint8_t> own = bytes_of(data);
      {
        // The inner block ends the limiter's life before the comparison after it, because its
        // destructor is what puts the draw data back.
        PassLimiter limiter(data, frames.atlas(), frames.white_uv());
        limiter.limit_to(rect);
        for (int i = 0; i < list.CmdBuffer.Size; ++i) {
          SCOPED_TRACE(testing::Message()
                       << "scale " << scale << " rect " << rect.x0 << "," << rect.y0 << " command " << i);
          const ImDrawCmd& cmd = list.CmdBuffer[i];
          const PixelRect want = expected[static_cast<size_t>(i)];
          if (want.empty()) {
            // An empty scissor lets no pixel through, so how many elements the command keeps does
            // not matter here.
            EXPECT_TRUE(scissor_of(cmd.ClipRect, data).empty());
          } else {
            EXPECT_EQ(scissor_of(cmd.ClipRect, data), want);
            EXPECT_GT(cmd.ElemCount, 0u) << "a shape over the whole scissor was left out";
          }
        }
      }
      EXPECT_EQ(bytes_of(data), own) << "the frame's own draw data did not come back";
    }
  }
}

// The three squares share one clip and one texture, so ImGui puts them in a single command.
// Leaving squares out therefore has to happen inside a command, and the element count tells how
// many were kept.
TEST(PassLimiter, LeavesOutOnlyWhatCannotReachTheRectangle) {
  Frames frames;
  ImDrawData& data = frames.frame([](ImDrawList& dl) {
    square(dl, 10, 10, colour(200, 0, 0));   // inside the rectangle
    // It starts at x = 45 and the first rectangle ends at 46, so one column of pixels is enough to
    // keep it.
    square(dl, 45, 10, colour(0, 200, 0));   // overlaps its right edge by a pixel
    square(dl, 150, 60, colour(0, 0, 200));  // far away
  });
  ImDrawList& list = *data.CmdLists[0];
  ASSERT_EQ(list.CmdBuffer.Size, 1);
  // The squares are built alike, so each accounts for a third of the elements.
  const unsigned int all = list.CmdBuffer[0].ElemCount;
  PassLimiter limiter(data, frames.atlas(), frames.white_uv());
  limiter.limit_to({0, 0, 46, 40});
  // Two of the three squares, all their triangles (fill and fringe alike).
  EXPECT_EQ(list.CmdBuffer[0].ElemCount, all / 3 * 2);
  // Each call starts again from the full frame: the previous rectangle had left the far square
  // out, and here it is the only one kept.
  limiter.limit_to({140, 50, 200, 100});
  EXPECT_EQ(list.CmdBuffer[0].ElemCount, all / 3);
  // This lies between the second square, which ends at x = 65, and the third, which starts at 150,
  // so the command is left with nothing to draw.
  limiter.limit_to({100, 0, 110, 10});
  EXPECT_EQ(list.CmdBuffer[0].ElemCount, 0u);
}

TEST(PassLimiter, StartsAtTheLastOpaqueShapeThatCoversTheRectangle) {
  // Three commands (each its own clip): a translucent disc, a card, and a mark on the card.
  // Painting the rectangle may start at the card only when the card alone decides every pixel of
  // it: opaque, solid (the white texel), around the whole rectangle, within its own scissor.
  struct Case {
    const char* name;
    ImU32 card;
    ImVec4 card_clip;
    PixelRect rect;
    // True when the disc beneath the card may be skipped. It is also the expected return value of
    // limit_to, which tells the caller whether it can do without clearing.
    bool under_left_out;
  };
  const std::vector<Case> cases = {
      {"an opaque card around the rectangle", colour(13, 21, 37), {0, 0, 200, 100}, {40, 30, 80, 60}, true},
      {"a card not quite opaque", colour(13, 21, 37, 254), {0, 0, 200, 100}, {40, 30, 80, 60}, false},
      {"a rectangle past the card's rounded corner", colour(13, 21, 37), {0, 0, 200, 100}, {11, 11, 60, 50}, false},
      {"a rectangle past the card's edge", colour(13, 21, 37), {0, 0, 200, 100}, {40, 30, 80, 95}, false},
      {"a card clipped short of the rectangle", colour(13, 21, 37), {0, 0, 70, 100}, {40, 30, 80, 60}, false},
  };
  // Each failing case breaks one condition. Alpha 254 lets the background through; a corner at
  // (11, 11) is about 19.8 from the arc's centre at (25, 25), beyond the radius of 15; a bottom
  // edge of 95 passes the card's 90; and a clip ending at x = 70 falls short of 80.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frames frames;
    ImDrawData& data = frames.frame([&](ImDrawList& dl) {
      // The three clips differ from one another on purpose, as ImGui would merge neighbouring
      // shapes with equal clips into one command and the counts below are read per command.
      dl.PushClipRect(ImVec2(1, 1), ImVec2(199, 99));
      // The disc overlaps the rectangle in every case, so it can be left out only because the card
      // hides it, never for being out of reach.
      dl.AddCircleFilled(ImVec2(60, 45), 40, colour(64, 240, 198, 12), 64);
      dl.PopClipRect();
      dl.PushClipRect(ImVec2(c.card_clip.x, c.card_clip.y), ImVec2(c.card_clip.z, c.card_clip.w));
      dl.AddRectFilled(ImVec2(10, 10), ImVec2(150, 90), c.card, 15);
      dl.PopClipRect();
      dl.PushClipRect(ImVec2(2, 2), ImVec2(198, 98));
      dl.AddCircleFilled(ImVec2(60, 45), 8, colour(242, 248, 255), 24);
      dl.PopClipRect();
    });
    ImDrawList& list = *data.CmdLists[0];
    ASSERT_EQ(list.CmdBuffer.Size, 3);
    PassLimiter limiter(data, frames.atlas(), frames.white_uv());
    EXPECT_EQ(limiter.limit_to(c.rect), c.under_left_out) << "covered, so not even cleared";
    EXPECT_EQ(list.CmdBuffer[0].ElemCount == 0, c.under_left_out);
    // The card and the mark on it must survive in every case: the card is where painting may
    // start, and what comes after it is still visible.
    EXPECT_GT(list.CmdBuffer[1].ElemCount, 0u);
    EXPECT_GT(list.CmdBuffer[2].ElemCount, 0u);
  }
}

}  // namespace
