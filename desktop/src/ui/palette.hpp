#pragma once
// The client's named colours. Every drawing function takes its colours from here, so the look
// changes in one place.

#include <cstdint>

namespace kovra::ui {

// Rgb is an opaque sRGB colour; `rgba` gives it a straight (unmultiplied) alpha.
struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  constexpr bool operator==(const Rgb&) const = default;
};

struct Palette {
  static constexpr Rgb ACCENT{64, 240, 198};
  static constexpr Rgb TEXT_PRIMARY{242, 248, 255};
  static constexpr Rgb TEXT_MUTED{138, 160, 190};
  static constexpr Rgb TEXT_ON_ACCENT{6, 17, 24};
  static constexpr Rgb SKY{56, 189, 248};
  static constexpr Rgb AMBER{251, 191, 36};
  static constexpr Rgb DANGER{248, 113, 113};
  static constexpr Rgb CARD_FILL{13, 21, 37};
  static constexpr Rgb CARD_STROKE{31, 49, 79};
  static constexpr Rgb BUTTON_FILL{20, 32, 54};
  static constexpr Rgb ACCENT_FILL{14, 54, 52};
  static constexpr Rgb CONNECTING_FILL{14, 42, 66};
  static constexpr Rgb DANGER_FILL{56, 22, 32};
  static constexpr Rgb STATUS_FILL{10, 17, 30};
  static constexpr Rgb STRIP_FILL{9, 15, 27};
  static constexpr Rgb STRIP_STROKE{24, 38, 62};
  static constexpr Rgb WINDOW_FILL{7, 11, 20};
  static constexpr Rgb TITLE_BAR_FILL{10, 16, 29};
  static constexpr Rgb INPUT_FILL{8, 14, 26};
  static constexpr Rgb TOGGLE_OFF_FILL{35, 52, 78};
  static constexpr Rgb KNOB_ON_FILL{7, 18, 28};
  static constexpr Rgb RING_HOVER_FILL{24, 41, 68};
  static constexpr Rgb RING_IDLE_RIM{48, 74, 112};
  static constexpr Rgb WHITE{255, 255, 255};
};

// Rgba is a colour with straight alpha, packed for the ImGui draw lists as 0xAABBGGRR.
inline constexpr uint32_t rgba(Rgb c, uint8_t alpha = 255) {
  return (static_cast<uint32_t>(alpha) << 24) | (static_cast<uint32_t>(c.b) << 16) | (static_cast<uint32_t>(c.g) << 8) |
         static_cast<uint32_t>(c.r);
}

// TRANSPARENT is the fill of widgets that show no background.
inline constexpr uint32_t TRANSPARENT = 0;

}  // namespace kovra::ui
