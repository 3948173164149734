#pragma once
// The window icon: the title bar's shield logo rasterised in code.

#include <cstdint>
#include <vector>

namespace kovra::ui {

inline constexpr int ICON_SIZE = 64;

// window_icon_rgba is the ICON_SIZE × ICON_SIZE icon, 4 bytes (straight-alpha RGBA) per pixel,
// rows top down: the shield filled ACCENT_FILL with an ACCENT outline and an ACCENT diamond, on
// transparency.
std::vector<uint8_t> window_icon_rgba();

}  // namespace kovra::ui
