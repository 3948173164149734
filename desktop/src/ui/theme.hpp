#pragma once
// Text sizes, the fonts and the theme written onto ImGui's style every frame.

#include <imgui.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace kovra::ui {

// TextSizes are the text sizes in points, named by their main use.
struct TextSizes {
  static constexpr float PAGE_TITLE = 18.5f;     // "Choose Your Plan", connected timer
  static constexpr float SERVERS_TITLE = 18.0f;  // "Server Locations"
  static constexpr float PRODUCT_NAME = 15.5f;   // title bar
  static constexpr float HERO_IDLE = 15.0f;      // idle hero title
  static constexpr float CARD_HEADING = 14.5f;   // card headings, plan names
  static constexpr float HEADING = 14.0f;        // crypto heading, busy hero titles
  static constexpr float ROW_TITLE = 13.5f;      // server row titles, stat values
  static constexpr float ACTION = 13.0f;         // "Access Key", action buttons, prices, codes
  static constexpr float LABEL = 12.5f;          // setting labels, location, plan buttons, body
  static constexpr float SUB_HEADING = 12.0f;    // sub-headings, tabs
  static constexpr float SMALL = 11.5f;          // small buttons, secondary lines, status line
  static constexpr float CAPTION = 11.0f;        // pill word, field labels, explanations
  static constexpr float NOTE = 10.5f;           // setting descriptions, footnotes
  static constexpr float STAT_SUB = 10.0f;       // stat sub line
  static constexpr float BADGE = 9.5f;           // badges, legend captions

  static constexpr std::array<float, 15> ALL{PAGE_TITLE, SERVERS_TITLE, PRODUCT_NAME, HERO_IDLE, CARD_HEADING,
                                             HEADING,    ROW_TITLE,     ACTION,       LABEL,     SUB_HEADING,
                                             SMALL,      CAPTION,       NOTE,         STAT_SUB,  BADGE};
  // BODY is the size of texts that name none: fields and the theme's buttons.
  static constexpr float BODY = LABEL;
};

// TextStyle selects the face: STRONG is the bold face, MONO the monospace one; both may be set.
enum TextStyle : unsigned { PLAIN = 0, STRONG = 1, MONO = 2 };

class GlyphAtlas;

// Theme holds the fonts of every face and size. Pages take it to draw text. Its fonts hold only the
// characters drawn so far: a text drawn in a font that lacks some of its characters asks for them,
// and rebuild_atlas bakes them before the next frame.
class Theme {
 public:
  // load adds every face at every size to the atlas and builds it. A face whose file is missing
  // falls back to ImGui's built-in font.
  static Theme load(ImFontAtlas& atlas);
  Theme();
  Theme(Theme&&) noexcept;
  Theme& operator=(Theme&&) noexcept;
  ~Theme();

  // font is the face for `style` at the size nearest to `size`, valid until the next
  // rebuild_atlas.
  ImFont* font(float size, unsigned style = PLAIN) const;
  ImFont* body_font() const { return font(TextSizes::BODY); }

  // font_for is `font` for drawing `text`: the characters of `text` it lacks are asked for. The
  // look stays the same; only the set of glyphs to bake grows.
  ImFont* font_for(std::string_view text, float size, unsigned style = PLAIN) const;

  // rebuild_atlas bakes the characters asked for since the last build and returns true when the
  // atlas changed, so that its texture must be uploaded again (the fonts are new ones then).
  // Call it between frames only.
  bool rebuild_atlas();

 private:
  static size_t size_index(float size);

  std::unique_ptr<GlyphAtlas> glyphs_;
};

// apply_theme writes the client's look onto `style`: ImGui's dark defaults with the client's
// overrides. Called every frame, so nothing else changes the look for longer than a frame.
void apply_theme(ImGuiStyle& style);

}  // namespace kovra::ui
