#include "ui/theme.hpp"

#include <cmath>
#include <cstdio>

#include "ui/palette.hpp"

namespace kovra::ui {
namespace {

constexpr const char* FACE_FILES[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
};

// Latin-1 covers "·" and "©"; the rest are the dashes, quotes, bullet and ellipsis the texts use.
constexpr ImWchar GLYPH_RANGES[] = {
    0x0020, 0x00FF,  // Basic Latin and Latin-1
    0x2013, 0x2014,  // en and em dash
    0x2018, 0x201D,  // quotes
    0x2022, 0x2022,  // bullet
    0x2026, 0x2026,  // ellipsis
    0x2122, 0x2122,  // trade mark
    0,
};

bool readable(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    return false;
  }
  std::fclose(f);
  return true;
}

ImVec4 colour(Rgb c, float alpha = 1.0f) {
  return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha);
}

}  // namespace

Theme Theme::load(ImFontAtlas& atlas) {
  Theme theme;
  for (size_t face = 0; face < FACES; ++face) {
    const bool have_file = readable(FACE_FILES[face]);
    for (size_t i = 0; i < TextSizes::ALL.size(); ++i) {
      ImFontConfig config;
      config.OversampleH = 2;
      config.OversampleV = 1;
      config.SizePixels = TextSizes::ALL[i];
      if (have_file) {
        theme.fonts_[face][i] =
            atlas.AddFontFromFileTTF(FACE_FILES[face], TextSizes::ALL[i], &config, GLYPH_RANGES);
      } else {
        theme.fonts_[face][i] = atlas.AddFontDefault(&config);
      }
    }
  }
  return theme;
}

ImFont* Theme::font(float size, unsigned style) const {
  size_t best = 0;
  for (size_t i = 1; i < TextSizes::ALL.size(); ++i) {
    if (std::fabs(TextSizes::ALL[i] - size) < std::fabs(TextSizes::ALL[best] - size)) {
      best = i;
    }
  }
  return fonts_[style & (STRONG | MONO)][best];
}

void apply_theme(ImGuiStyle& style) {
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
