// The test oracle: a second, deliberately plain statement of what the four
// routines compute, evaluated in long double. It shares no code with the
// library. Tests of every path (the exported module, internal kernels) judge
// their results by it.
//
// Cells of square matrices are addressed as in the library: 1-based (i, j),
// column major, element (j - 1) * n + (i - 1).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace velk::reference {

// ---- Tolerance ------------------------------------------------------------

// The tolerance of the triplet before its final rounding: partial
// correlations, ratios and the rule, all in long double. Unknown rule codes
// give a quiet NaN.
long double tolerance_wide(float rxy, float rxz, float ryz, std::int32_t rule);

// tolerance_wide rounded once to float; unknown rule codes give exactly the
// quiet NaN 0x7FC00000.
float tolerance(float rxy, float rxz, float ryz, std::int32_t rule);

// ---- Pruning --------------------------------------------------------------

// What pruning does to one link.
enum class Link : std::uint8_t {
  kKept,     // no visited triplet condemns it
  kRemoved,  // some visited triplet condemns it
  kNearTie,  // not condemned for certain, but a test of some triplet is
             // decided differently by a tolerance one float step away
};

// Per-cell outcome of a pruning call, both mirror cells of a link alike; the
// diagonal is always kKept.
class PruneVerdict {
 public:
  explicit PruneVerdict(std::int32_t n);
  std::int32_t order() const { return n_; }
  Link at(std::int64_t i, std::int64_t j) const { return cells_[index(i, j)]; }
  // Raises the state of link i-j (kKept < kNearTie < kRemoved).
  void mark(std::int64_t i, std::int64_t j, Link state);
  // Cells (i, j) with row < column whose link is removed, row by row.
  std::vector<std::pair<std::int32_t, std::int32_t>> removed_links() const;

 private:
  std::size_t index(std::int64_t i, std::int64_t j) const {
    return static_cast<std::size_t>((j - 1) * n_ + (i - 1));
  }
  std::int32_t n_;
  std::vector<Link> cells_;
};

// Relative bound on how far the library's unrounded tolerance (double
// arithmetic: about ten roundings of 2^-53 each) may lie from the exact value.
// It is 2^-45, some 30 times the worst case, and far below the 2^-24 of one
// float step.
inline constexpr long double kToleranceMargin = 0x1p-45L;

// The oracle's pruning verdict for cor (order n), the first nodes in xlist
// and the rule. The library rounds its tolerance once to float from a double
// computation, the oracle from long double; the two floats can differ by one
// step when the exact value lies within kToleranceMargin of a rounding
// boundary. Each test |a| < |b t| is therefore also decided with the floats
// that the ends of [t (1 - margin), t (1 + margin)] round to; if the outcomes
// differ, the link is kNearTie (unless another triplet removes it for
// certain). Tests accept either outcome for kNearTie links only. Infinite,
// zero and NaN tolerances are exact and have no margin.
PruneVerdict prune(const float* cor, std::int32_t n, std::span<const std::int32_t> xlist,
                   std::int32_t rule);

// The same walk over triplets with a tolerance supplied by the caller (for
// instance the library's exported tolerance_) and exact comparisons, giving
// kKept or kRemoved only. It checks that pruning agrees bit for bit with the
// tolerance routine.
using ToleranceFunction = std::function<float(float, float, float, std::int32_t)>;
PruneVerdict prune_with(const float* cor, std::int32_t n, std::span<const std::int32_t> xlist,
                        std::int32_t rule, const ToleranceFunction& tolerance);

// ---- Edge list ------------------------------------------------------------

struct Edge {
  std::int32_t from;
  std::int32_t to;
  float weight;
};

// Upper triangle of cor, row by row; empty for n <= 1.
std::vector<Edge> edge_list(const float* cor, std::int32_t n);

// ---- Local clustering -----------------------------------------------------

struct NodeSummary {
  std::int32_t degree;
  float sumw;  // sum over ordered neighbour pairs, or the caller's value
  float cc;
  // Sum of the absolute values of the terms in sumw: the scale for a bound on
  // the rounding error of a sum accumulated at lower precision.
  long double abs_sum;
};

// Per-node summary of adj (order n, n >= 1) with the caller's incoming sumw.
std::vector<NodeSummary> local_clustering(const float* adj, std::int32_t n,
                                          std::span<const float> sumw_in);

}  // namespace velk::reference
