/*
 * Maps a wanted text size and style to one of the fonts built at startup and writes the client's
 * look onto ImGui's style. The fonts live in a GlyphAtlas that only load creates, so a
 * default-constructed or moved-from Theme cannot serve font calls. Drawing collects missing
 * characters through font_for, and rebuild_atlas works them in between frames.
 */
#include "ui/theme.hpp"

#include <cmath>

#include "ui/glyph_atlas.hpp"
#include "ui/palette.hpp"

namespace kovra::ui {
namespace {

// In the order of TextStyle's bits: plain, strong, monospace, strong monospace.
constexpr FontFace FACES[] = {
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "DejaVu Sans", false},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "DejaVu Sans", true},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", "DejaVu Sans Mono", false},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf", "DejaVu Sans Mono", true},
};

// Scales 0..255 channels to ImGui's 0..1, so 51 becomes 0.2.
ImVec4 colour(Rgb c, float alpha = 1.0f) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha); }

}  // namespace

// These are defaulted here and not in the header because unique_ptr needs the complete GlyphAtlas
// to destroy it.
Theme::Theme() = default;
Theme::Theme(Theme&&) noexcept = default;
Theme& Theme::operator=(Theme&&) noexcept = default;
Theme::~Theme() = default;

Theme Theme::load(ImFontAtlas& atlas) {
  Theme theme;
  theme.glyphs_ = std::make_unique<GlyphAtlas>(atlas, FACES, TextSizes::ALL);
  return theme;
}

// The strict comparison keeps the earlier entry on a tie, which is the larger size as ALL
// descends: 13.75 lies midway between 14.0 and 13.5 and gives 14.0.
size_t Theme::size_index(float size) {
  size_t best = 0;
  for (size_t i = 1; i < TextSizes::ALL.size(); ++i) {
    if (std::fabs(TextSizes::ALL[i] - size) < std::fabs(TextSizes::ALL[best] - size)) {
      best = i;
    }
  }
  return best;
}

ImFont* Theme::font(float size, unsigned style) const {
  // The mask keeps the face index within 0..3, the range of FACES.
  return glyphs_->font(style & (STRONG | MONO), size_index(size));
}

ImFont* Theme::font_for(std::string_view text, float size, unsigned style) const {
  const size_t face = style & (STRONG | MONO);
  const size_t at = size_index(size);
  glyphs_->want(face, at, text);
  return glyphs_->font(face, at);
}

bool Theme::rebuild_atlas() { return glyphs_->rebuild(); }

void apply_theme(ImGuiStyle& style) {
  // Starting from a fresh style discards whatever was changed since the last call.
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);

  // Layout the pages are written for: no window padding (panels bring their own margins) and
  // the item spacing the page gaps are measured against.
  style.WindowPadding = ImVec2(0, 0);
  style.WindowBorderSize = 0;
  style.WindowRounding = 0;
  style.ChildBorderSize = 0;
  style.ItemSpacing = ImVec2(8, 3);
  style.FramePadding = ImVec2(4, 1);
  style.ScrollbarSize = 10;
  style.ScrollbarRounding = 4;

  style.Colors[ImGuiCol_WindowBg] = colour(Palette::WINDOW_FILL);
  style.Colors[ImGuiCol_ChildBg] = colour(Palette::WINDOW_FILL, 0.0f);
  style.Colors[ImGuiCol_ScrollbarBg] = colour(Palette::WINDOW_FILL, 0.0f);
  // Text fields sit on the darkest background whatever the pointer does.
  style.Colors[ImGuiCol_FrameBg] = colour(Palette::INPUT_FILL);
  style.Colors[ImGuiCol_FrameBgHovered] = colour(Palette::INPUT_FILL);
  style.Colors[ImGuiCol_FrameBgActive] = colour(Palette::INPUT_FILL);
  style.FrameRounding = 9;
  style.Colors[ImGuiCol_Border] = colour(Palette::CARD_STROKE);
  style.Colors[ImGuiCol_NavHighlight] = colour(Palette::ACCENT, 0.6f);
}

}  // namespace kovra::ui
