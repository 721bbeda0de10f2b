// Drawing the window icon with simple anti-aliased shapes (coverage by 4x4 supersampling).
#include "context/window_icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace velmora_flasher::context {
namespace {

// Renders the icon pixel by pixel in memory. Each shape is a yes-or-no test on a point in pixel
// units with y growing downwards; coverage turns a test into a fraction of the pixel, and blend
// lays that much colour over what is there. The shapes go on from back to front, so the bolt ends
// up topmost.
struct Rgba {
  double r, g, b, a;
};

constexpr int kSize = 32;
constexpr double kPi = 3.14159265358979323846;

// Clamping gives the nearest point of the inner square from 8 to 24, so only corners are rounded:
// (1.5, 1.5) is about 9.2 from (8, 8) and falls outside.
bool in_rounded_square(double x, double y) {
  const double radius = 7.0, lo = 1.0, hi = kSize - 1.0;
  double cx = std::clamp(x, lo + radius, hi - radius);
  double cy = std::clamp(y, lo + radius, hi - radius);
  return x >= lo && x <= hi && y >= lo && y <= hi &&
         (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

bool in_ring(double x, double y) {
  double dx = x - 16.0, dy = y - 16.5;
  double d = std::sqrt(dx * dx + dy * dy);
  if (d < 9.0 || d > 12.0) return false;
  // Open at the top: leave out 60 degrees around straight up.
  double angle = std::atan2(dx, -dy) * 180.0 / kPi;
  return std::abs(angle) > 30.0;
}

bool in_dot(double x, double y) {
  double dx = x - 16.0, dy = y - 5.0;
  return dx * dx + dy * dy <= 2.2 * 2.2;
}

// A point-in-polygon test for the bolt.
bool in_bolt(double x, double y) {
  static constexpr std::array<std::array<double, 2>, 6> p{{
      {17.5, 9.0}, {11.5, 18.0}, {15.5, 18.0}, {14.0, 24.5}, {20.5, 15.0}, {16.5, 15.0}}};
  bool inside = false;
  for (std::size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
    // An edge counts only when its ends lie on different sides of y, so horizontal edges are
    // skipped and the division never meets zero.
    if ((p[i][1] > y) != (p[j][1] > y) &&
        x < (p[j][0] - p[i][0]) * (y - p[i][1]) / (p[j][1] - p[i][1]) + p[i][0]) {
      inside = !inside;
    }
  }
  return inside;
}

// Source-over with colours not premultiplied by alpha. Half coverage on an empty pixel keeps the
// full source colour at alpha 0.5, so edges do not darken.
void blend(Rgba& dst, const Rgba& src, double coverage) {
  double a = src.a * coverage;
  double out_a = a + dst.a * (1.0 - a);
  // Both layers are fully transparent here, and dividing by out_a would give NaN.
  if (out_a <= 0.0) return;
  dst.r = (src.r * a + dst.r * dst.a * (1.0 - a)) / out_a;
  dst.g = (src.g * a + dst.g * dst.a * (1.0 - a)) / out_a;
  dst.b = (src.b * a + dst.b * dst.a * (1.0 - a)) / out_a;
  dst.a = out_a;
}

template <typename Shape>
double coverage(int px, int py, Shape shape) {
  int hits = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      // Samples sit at cell centres, 0.125 to 0.875 within the pixel.
      if (shape(px + (sx + 0.5) / 4.0, py + (sy + 0.5) / 4.0)) ++hits;
    }
  }
  return hits / 16.0;
}

}  // namespace

platform::webview::Icon draw_window_icon() {
  platform::webview::Icon icon;
  icon.width = kSize;
  icon.height = kSize;
  icon.rgba.resize(kSize * kSize * 4);
  const Rgba background{0.09, 0.10, 0.13, 1.0};
  const Rgba amber{0.96, 0.65, 0.14, 1.0};
  const Rgba blue{0.25, 0.56, 0.98, 1.0};
  const Rgba white{1.0, 1.0, 1.0, 1.0};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      Rgba px{0, 0, 0, 0};
      blend(px, background, coverage(x, y, in_rounded_square));
      blend(px, amber, coverage(x, y, in_ring));
      blend(px, blue, coverage(x, y, in_dot));
      blend(px, white, coverage(x, y, in_bolt));
      auto* out = &icon.rgba[(y * kSize + x) * 4];
      out[0] = static_cast<std::uint8_t>(std::lround(px.r * 255));
      out[1] = static_cast<std::uint8_t>(std::lround(px.g * 255));
      out[2] = static_cast<std::uint8_t>(std::lround(px.b * 255));
      out[3] = static_cast<std::uint8_t>(std::lround(px.a * 255));
    }
  }
  return icon;
}

}  // namespace velmora_flasher::context
