#include "reference/reference.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "velk.h"

namespace velk::reference {
namespace {

using Wide = long double;

std::size_t offset(std::int64_t i, std::int64_t j, std::int64_t n) {
  return static_cast<std::size_t>((j - 1) * n + (i - 1));
}

// Partial correlation of a link whose direct correlation is r, given a third
// node correlated s and u with the link's two ends.
Wide partial_correlation(Wide r, Wide s, Wide u) {
  const Wide one_minus_s2 = 1.0L - s * s;
  const Wide one_minus_u2 = 1.0L - u * u;
  return (r - s * u) / std::sqrt(one_minus_s2 * one_minus_u2);
}

// Combines ratios left to right: a later ratio takes over when `better` says
// so or when the current choice is NaN, so NaN ratios are passed over unless
// all of them are NaN.
template <typename Better>
Wide pick(const Wide (&q)[3], Better better) {
  Wide chosen = q[0];
  for (int k = 1; k < 3; ++k) {
    if (better(q[k], chosen) || std::isnan(chosen)) chosen = q[k];
  }
  return chosen;
}

bool known_rule(std::int32_t rule) {
  return rule == VELK_RULE_MEAN || rule == VELK_RULE_MIN || rule == VELK_RULE_MAX;
}

// The three removal tests of a triplet with tolerance t, in long double where
// the product of two floats is exact.
struct Tests {
  bool xy, xz, yz;
};
Tests removal_tests(float a, float b, float c, float t) {
  const Wide fa = std::fabs(static_cast<Wide>(a));
  const Wide fb = std::fabs(static_cast<Wide>(b));
  const Wide fc = std::fabs(static_cast<Wide>(c));
  const Wide at = std::fabs(static_cast<Wide>(a) * t);
  const Wide bt = std::fabs(static_cast<Wide>(b) * t);
  const Wide ct = std::fabs(static_cast<Wide>(c) * t);
  return {fa < bt && fa < ct, fb < at && fb < ct, fc < at && fc < bt};
}

Link certain(bool removed) { return removed ? Link::kRemoved : Link::kKept; }

Link judged(bool low, bool mid, bool high) {
  if (low == mid && mid == high) return certain(mid);
  return Link::kNearTie;
}

// Visits every triplet x < y < z with x on the list and lets `verdict` judge
// its three links.
template <typename Judge>
PruneVerdict walk(const float* cor, std::int32_t n, std::span<const std::int32_t> xlist,
                  Judge judge) {
  PruneVerdict out(n);
  const std::int64_t order = std::max<std::int64_t>(n, 0);
  for (const std::int32_t entry : xlist) {
    const std::int64_t x = entry;
    if (x < 1) continue;
    for (std::int64_t y = x + 1; y < order; ++y) {
      for (std::int64_t z = y + 1; z <= order; ++z) {
        const float a = cor[offset(x, y, order)];
        const float b = cor[offset(x, z, order)];
        const float c = cor[offset(y, z, order)];
        Link xy, xz, yz;
        judge(a, b, c, xy, xz, yz);
        out.mark(x, y, xy);
        out.mark(x, z, xz);
        out.mark(y, z, yz);
      }
    }
  }
  return out;
}

}  // namespace

long double tolerance_wide(float rxy, float rxz, float ryz, std::int32_t rule) {
  const Wide a = rxy;
  const Wide b = rxz;
  const Wide c = ryz;
  const Wide q[3] = {std::fabs(partial_correlation(a, b, c) / a),
                     std::fabs(partial_correlation(b, a, c) / b),
                     std::fabs(partial_correlation(c, a, b) / c)};
  switch (rule) {
    case VELK_RULE_MEAN:
      return ((q[0] + q[1]) + q[2]) / 3.0L;
    case VELK_RULE_MIN:
      return pick(q, [](Wide next, Wide current) { return next < current; });
    case VELK_RULE_MAX:
      return pick(q, [](Wide next, Wide current) { return next > current; });
    default:
      return std::numeric_limits<Wide>::quiet_NaN();
  }
}

float tolerance(float rxy, float rxz, float ryz, std::int32_t rule) {
  if (!known_rule(rule)) return std::bit_cast<float>(std::uint32_t{0x7FC00000u});
  return static_cast<float>(tolerance_wide(rxy, rxz, ryz, rule));
}

PruneVerdict::PruneVerdict(std::int32_t n)
    : n_(std::max(n, 0)), cells_(static_cast<std::size_t>(n_) * static_cast<std::size_t>(n_)) {}

void PruneVerdict::mark(std::int64_t i, std::int64_t j, Link state) {
  for (const std::size_t k : {index(i, j), index(j, i)}) cells_[k] = std::max(cells_[k], state);
}

std::vector<std::pair<std::int32_t, std::int32_t>> PruneVerdict::removed_links() const {
  std::vector<std::pair<std::int32_t, std::int32_t>> links;
  for (std::int32_t i = 1; i <= n_; ++i) {
    for (std::int32_t j = i + 1; j <= n_; ++j) {
      if (at(i, j) == Link::kRemoved) links.emplace_back(i, j);
    }
  }
  return links;
}

PruneVerdict prune(const float* cor, std::int32_t n, std::span<const std::int32_t> xlist,
                   std::int32_t rule) {
  return walk(cor, n, xlist, [rule](float a, float b, float c, Link& xy, Link& xz, Link& yz) {
    const float t = tolerance(a, b, c, rule);
    const long double wide = tolerance_wide(a, b, c, rule);
    // The library's intermediate is within kToleranceMargin of the exact
    // value, as is this one; infinities, zeros and NaNs are exact in both.
    // The tests are monotonic in t, so the floats the ends of that interval
    // round to bound every outcome the library can reach.
    float low = t;
    float high = t;
    if (std::isfinite(wide) && wide != 0.0L) {
      low = static_cast<float>(wide - std::fabs(wide) * kToleranceMargin);
      high = static_cast<float>(wide + std::fabs(wide) * kToleranceMargin);
    }
    const Tests lo = removal_tests(a, b, c, low);
    const Tests mid = removal_tests(a, b, c, t);
    const Tests hi = removal_tests(a, b, c, high);
    xy = judged(lo.xy, mid.xy, hi.xy);
    xz = judged(lo.xz, mid.xz, hi.xz);
    yz = judged(lo.yz, mid.yz, hi.yz);
  });
}

PruneVerdict prune_with(const float* cor, std::int32_t n, std::span<const std::int32_t> xlist,
                        std::int32_t rule, const ToleranceFunction& tolerance) {
  return walk(cor, n, xlist,
              [rule, &tolerance](float a, float b, float c, Link& xy, Link& xz, Link& yz) {
                const Tests d = removal_tests(a, b, c, tolerance(a, b, c, rule));
                xy = certain(d.xy);
                xz = certain(d.xz);
                yz = certain(d.yz);
              });
}

std::vector<Edge> edge_list(const float* cor, std::int32_t n) {
  std::vector<Edge> edges;
  for (std::int64_t i = 1; i < n; ++i) {
    for (std::int64_t j = i + 1; j <= n; ++j) {
      edges.push_back(
          {static_cast<std::int32_t>(i), static_cast<std::int32_t>(j), cor[offset(i, j, n)]});
    }
  }
  return edges;
}

std::vector<NodeSummary> local_clustering(const float* adj, std::int32_t n,
                                          std::span<const float> sumw_in) {
  std::vector<NodeSummary> out;
  const std::int64_t order = n;
  for (std::int64_t i = 1; i <= order; ++i) {
    std::vector<std::int64_t> neighbours;
    for (std::int64_t j = 1; j <= order; ++j) {
      // NaN compares unequal to zero, so a NaN cell links its two nodes.
      if (adj[offset(i, j, order)] != 0.0f || adj[offset(j, i, order)] != 0.0f) {
        neighbours.push_back(j);
      }
    }
    NodeSummary node{static_cast<std::int32_t>(neighbours.size()),
                     sumw_in[static_cast<std::size_t>(i - 1)], 0.0f, 0.0L};
    if (neighbours.size() > 1) {
      Wide s = 0.0L;
      for (const std::int64_t u : neighbours) {
        for (const std::int64_t v : neighbours) {
          const Wide w = adj[offset(u, v, order)];
          s += w;
          node.abs_sum += std::fabs(w);
        }
      }
      node.sumw = static_cast<float>(s);
    }
    // The divisor is an integer: 0 * (0 - 1) is +0, not the -0 of a real
    // product, so 0 or 1 neighbours divide by +0.
    const auto k = static_cast<std::int64_t>(neighbours.size());
    const auto pairs = static_cast<Wide>(k * (k - 1));
    node.cc = static_cast<float>(static_cast<Wide>(node.sumw) / pairs);
    out.push_back(node);
  }
  return out;
}

}  // namespace velk::reference
