#include "graph_layout.h"

#include <algorithm>
#include <cmath>

namespace velk::cli {

std::vector<Point> force_layout(std::size_t nodes,
                                const std::vector<std::pair<std::size_t, std::size_t>>& links,
                                int iterations) {
  std::vector<Point> pos(nodes);
  if (nodes == 0) return pos;
  const double count = static_cast<double>(nodes);
  // The golden-angle spiral: evenly spread, and no two nodes start together.
  for (std::size_t v = 0; v < nodes; ++v) {
    const double r = 0.5 * std::sqrt((static_cast<double>(v) + 0.5) / count);
    const double angle = 2.399963229728653 * static_cast<double>(v);
    pos[v] = {r * std::cos(angle), r * std::sin(angle)};
  }
  // Ideal distance between nodes for the area of the unit square.
  const double k = std::sqrt(1.0 / count);
  const double gravity = 0.05;
  std::vector<Point> shift(nodes);
  for (int round = 0; round < iterations; ++round) {
    const double temperature = 0.1 * (1.0 - static_cast<double>(round) / iterations);
    std::fill(shift.begin(), shift.end(), Point{});
    for (std::size_t a = 0; a < nodes; ++a) {
      for (std::size_t b = a + 1; b < nodes; ++b) {
        double dx = pos[a].x - pos[b].x, dy = pos[a].y - pos[b].y;
        double d2 = dx * dx + dy * dy;
        if (d2 < 1e-18) {
          // Two nodes met: part them along a direction fixed by their numbers.
          dx = 1e-9 * static_cast<double>((a + 2 * b) % 7 + 1);
          dy = 1e-9 * static_cast<double>((2 * a + b) % 5 + 1);
          d2 = dx * dx + dy * dy;
        }
        // Repulsion k^2 / d along the unit vector (dx, dy) / d.
        const double f = k * k / d2;
        shift[a].x += dx * f;
        shift[a].y += dy * f;
        shift[b].x -= dx * f;
        shift[b].y -= dy * f;
      }
    }
    for (const auto& [a, b] : links) {
      const double dx = pos[a].x - pos[b].x, dy = pos[a].y - pos[b].y;
      // Attraction d^2 / k along the unit vector.
      const double f = std::sqrt(dx * dx + dy * dy) / k;
      shift[a].x -= dx * f;
      shift[a].y -= dy * f;
      shift[b].x += dx * f;
      shift[b].y += dy * f;
    }
    for (std::size_t v = 0; v < nodes; ++v) {
      // Pull towards the centre, growing with the distance from it.
      shift[v].x -= gravity * pos[v].x / k;
      shift[v].y -= gravity * pos[v].y / k;
      const double length = std::sqrt(shift[v].x * shift[v].x + shift[v].y * shift[v].y);
      if (length > 0.0) {
        const double step = std::min(length, temperature) / length;
        pos[v].x += shift[v].x * step;
        pos[v].y += shift[v].y * step;
      }
    }
  }
  // Fit into the unit square, keeping the aspect ratio.
  double x_lo = pos[0].x, x_hi = pos[0].x, y_lo = pos[0].y, y_hi = pos[0].y;
  for (const Point& p : pos) {
    x_lo = std::min(x_lo, p.x);
    x_hi = std::max(x_hi, p.x);
    y_lo = std::min(y_lo, p.y);
    y_hi = std::max(y_hi, p.y);
  }
  const double span = std::max({x_hi - x_lo, y_hi - y_lo, 1e-12});
  for (Point& p : pos) {
    p.x = 0.5 + (p.x - (x_lo + x_hi) / 2.0) / span;
    p.y = 0.5 + (p.y - (y_lo + y_hi) / 2.0) / span;
  }
  return pos;
}

}  // namespace velk::cli
