#include <algorithm>
#include <cmath>

#include "app_context/app_context.hpp"

namespace murvelle::app_context {
namespace {

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

std::vector<uint8_t> default_window_icon() {
  constexpr uint32_t kSize = kWindowIconSize;
  constexpr uint8_t kIndigo[3] = {0x81, 0x8C, 0xF8};
  constexpr uint8_t kStroke[3] = {0xF4, 0xF5, 0xFF};
  // Zigzag from lower left to upper right, in pixel coordinates.
  constexpr double kPoints[][2] = {{3.0, 11.5}, {6.0, 6.5}, {9.5, 10.0}, {12.5, 4.0}};

  std::vector<uint8_t> icon(kSize * kSize * 4);
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      double d = 1e9;
      for (size_t i = 0; i + 1 < std::size(kPoints); ++i)
        d = std::min(d, distance_to_segment(x + 0.5, y + 0.5, kPoints[i][0], kPoints[i][1],
                                            kPoints[i + 1][0], kPoints[i + 1][1]));
      const double cover = std::clamp(1.3 - d, 0.0, 1.0);
      uint8_t* p = &icon[(y * kSize + x) * 4];
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<uint8_t>(std::lround(kIndigo[c] + (kStroke[c] - kIndigo[c]) * cover));

      const bool edge_x = x == 0 || x == kSize - 1, edge_y = y == 0 || y == kSize - 1;
      const bool near_x = x <= 1 || x >= kSize - 2, near_y = y <= 1 || y >= kSize - 2;
      if (edge_x && edge_y) p[3] = 0;                                   // corner
      else if ((edge_x && near_y) || (edge_y && near_x)) p[3] = 0x8C;  // soft edge beside it
      else p[3] = 0xFF;
    }
  }
  return icon;
}

}  // namespace murvelle::app_context
