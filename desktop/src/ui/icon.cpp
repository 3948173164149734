#include "ui/icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "ui/palette.hpp"

namespace kovra::ui {
namespace {

struct Point {
  float x;
  float y;
};

// The logo's outline in its 22-point cell, centred on the origin.
constexpr std::array<Point, 6> SHIELD{{{0, -10}, {8.4f, -5.6f}, {7, 3}, {0, 10.2f}, {-7, 3}, {-8.4f, -5.6f}}};
constexpr std::array<Point, 4> DIAMOND{{{0, -3.5f}, {3.5f, 0}, {0, 3.5f}, {-3.5f, 0}}};
constexpr float LOGO_CELL = 22;
constexpr float OUTLINE_WIDTH = 1.7f;
constexpr int SUBSAMPLES = 4;  // per axis

template <size_t N>
bool inside(const std::array<Point, N>& poly, Point p) {
  bool in = false;
  for (size_t i = 0, j = N - 1; i < N; j = i++) {
    const Point a = poly[i];
    const Point b = poly[j];
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) {
      in = !in;
    }
  }
  return in;
}

template <size_t N>
float distance_to_outline(const std::array<Point, N>& poly, Point p) {
  float best = 1e9f;
  for (size_t i = 0, j = N - 1; i < N; j = i++) {
    const Point a = poly[j];
    const Point b = poly[i];
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    const float t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    best = std::min(best, std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy)));
  }
  return best;
}

}  // namespace

std::vector<uint8_t> window_icon_rgba() {
  std::vector<uint8_t> pixels(static_cast<size_t>(ICON_SIZE) * ICON_SIZE * 4, 0);
  // The shield spans 20.2 of the cell's 22 points; scale it to fill the icon with a small margin.
  const float scale = static_cast<float>(ICON_SIZE) / LOGO_CELL;
  const float centre = static_cast<float>(ICON_SIZE) / 2;
  for (int py = 0; py < ICON_SIZE; ++py) {
    for (int px = 0; px < ICON_SIZE; ++px) {
      float r = 0;
      float g = 0;
      float b = 0;
      float a = 0;
      for (int sy = 0; sy < SUBSAMPLES; ++sy) {
        for (int sx = 0; sx < SUBSAMPLES; ++sx) {
          const Point p{(static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) / SUBSAMPLES - centre) / scale,
                        (static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) / SUBSAMPLES - centre) / scale};
          Rgb colour;
          if (inside(DIAMOND, p) || distance_to_outline(SHIELD, p) <= OUTLINE_WIDTH / 2) {
            colour = Palette::ACCENT;
          } else if (inside(SHIELD, p)) {
            colour = Palette::ACCENT_FILL;
          } else {
            continue;
          }
          r += colour.r;
          g += colour.g;
          b += colour.b;
          a += 1;
        }
      }
      if (a == 0) {
        continue;
      }
      uint8_t* out = &pixels[(static_cast<size_t>(py) * ICON_SIZE + static_cast<size_t>(px)) * 4];
      out[0] = static_cast<uint8_t>(std::lround(r / a));
      out[1] = static_cast<uint8_t>(std::lround(g / a));
      out[2] = static_cast<uint8_t>(std::lround(b / a));
      out[3] = static_cast<uint8_t>(std::lround(255.0f * a / (SUBSAMPLES * SUBSAMPLES)));
    }
  }
  return pixels;
}

}  // namespace kovra::ui
