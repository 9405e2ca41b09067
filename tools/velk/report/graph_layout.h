// A force-directed drawing of a small network, computed by the tool so that the
// report shows the same picture for the same network on every machine.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace velk::cli {

struct Point {
  double x = 0.0;
  double y = 0.0;
};

// Positions in the unit square [0, 1] x [0, 1] for `nodes` nodes joined by
// `links` (pairs of node offsets), by the spring model of Fruchterman and
// Reingold: every pair of nodes repels, linked nodes attract, a weak pull
// towards the centre keeps separate pieces on the page, and the step size
// cools linearly over `iterations` rounds. The start is a fixed spiral and the
// arithmetic runs in one thread in a fixed order, so the result depends on
// nothing but the input. O(iterations x (nodes^2 + links)) time: meant for a
// few hundred nodes.
std::vector<Point> force_layout(std::size_t nodes,
                                const std::vector<std::pair<std::size_t, std::size_t>>& links,
                                int iterations = 300);

}  // namespace velk::cli
