/*
 * Computes each pixel's colour from the distance between its centre and the nearest zigzag
 * segment, and its alpha from its position in the square. The zigzag is laid out for a side of 16
 * and scaled by size / 16. At 16 pixels the corner alphas are fixed values, at other sizes they
 * follow a computed rounded outline.
 */
#include <algorithm>
#include <cmath>

#include "app_context/window_icon.hpp"

namespace murvelle::app_context {
namespace {

// Projects the point onto the line and clamps to the segment, so past an end the distance is to
// that end point. The two ends must differ, as their squared distance is the divisor.
double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

std::vector<uint8_t> default_window_icon() { return window_icon(kWindowIconSize); }

std::vector<uint8_t> window_icon(uint32_t size) {
  constexpr uint8_t kIndigo[3] = {0x81, 0x8C, 0xF8};
  constexpr uint8_t kStroke[3] = {0xF4, 0xF5, 0xFF};
  // Zigzag from lower left to upper right, in pixel coordinates of the 16-pixel icon.
  constexpr double kPoints[][2] = {{3.0, 11.5}, {6.0, 6.5}, {9.5, 10.0}, {12.5, 4.0}};
  const double scale = size / 16.0;
  // Larger icons round their corners over two sixteenths of the side, edges anti-aliased.
  const double radius = 2.0 * scale;

  std::vector<uint8_t> icon(size_t{size} * size * 4);
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      double d = 1e9;
      for (size_t i = 0; i + 1 < std::size(kPoints); ++i)
        d = std::min(d, distance_to_segment(cx, cy, kPoints[i][0] * scale, kPoints[i][1] * scale,
                                            kPoints[i + 1][0] * scale, kPoints[i + 1][1] * scale));
      // The stroke reaches 1.3 * scale from its centre line and fades over the last pixel: at size
      // 32, d = 2.1 gives 2.6 - 2.1 = 0.5, an even blend.
      const double cover = std::clamp(1.3 * scale - d, 0.0, 1.0);
      uint8_t* p = &icon[(size_t{y} * size + x) * 4];
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<uint8_t>(std::lround(kIndigo[c] + (kStroke[c] - kIndigo[c]) * cover));

      if (size == kWindowIconSize) {
        const bool edge_x = x == 0 || x == size - 1, edge_y = y == 0 || y == size - 1;
        // The near ranges include the edge itself, so the corner has to be tested first.
        const bool near_x = x <= 1 || x >= size - 2, near_y = y <= 1 || y >= size - 2;
        if (edge_x && edge_y) p[3] = 0;                                   // corner
        else if ((edge_x && near_y) || (edge_y && near_x)) p[3] = 0x8C;  // soft edge beside it
        else p[3] = 0xFF;
      } else {
        // How far the centre lies beyond the straight part of each side. At size 32 the radius is
        // 4: pixel 0 has qx = 15.5 - 12 = 3.5, which is opaque halfway down the side (qy = 0) but
        // transparent in the corner, where the hypotenuse is about 4.95.
        const double qx = std::max(std::abs(cx - size / 2.0) - (size / 2.0 - radius), 0.0);
        const double qy = std::max(std::abs(cy - size / 2.0) - (size / 2.0 - radius), 0.0);
        const double inside = std::clamp(radius - std::hypot(qx, qy) + 0.5, 0.0, 1.0);
        p[3] = static_cast<uint8_t>(std::lround(255 * inside));
      }
    }
  }
  return icon;
}

}  // namespace murvelle::app_context
