// Selection of a pruned network's links: `select auto`, a first-order
// conditional-independence test of every link with Benjamini-Hochberg over
// all pairs, the pairs that close a triangle of kept links tested too, and a
// second-order step on the links kept; and `top-k`, each variable's K
// strongest links.
//
// This file and selection.cpp depend on the C++ standard library and
// Boost.Math only (and the engine's threads through the runner they are
// given), so that the tool,
// velk-mpi and the Python and R packages keep the very same links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "significance.h"

namespace velk::selection {

// One link (i, j) of the network, i < j, numbered from 0.
struct Link {
  std::uint32_t i;
  std::uint32_t j;
};

// The smallest squared partial correlation of link (i, j) given one third
// node k (k != i, j), or -1 when a third node screens the link out:
//   num(k) = (r_ij - r_ik r_jk)^2,  den(k) = (1 - r_ik^2)(1 - r_jk^2),
// in double from the float cells ci[k] = r_ik, cj[k] = r_jk (the columns of
// i and j of the correlation matrix, n entries each) and r_ij = rij, each
// product and difference rounded in that order, no fused multiply-add. Only
// third nodes with den(k) > 0 count (|r| = 1 and NaN give none). The result
// is -1 when some k has num(k) < screen den(k), else the minimum of
// num(k) / den(k) (NaN quotients left out), or +inf when no third node
// counts. The scan stops at the first block that screens the link out, so
// links that go cost little; the result is the same whatever the order.
// O(n) time, O(1) space.
double smallest_partial_square(const float* ci, const float* cj, std::size_t n, std::size_t i,
                               std::size_t j, double rij, double screen);

// The same result, written as the definition above reads: one k at a time,
// no early stop. The reference of the tests.
double smallest_partial_square_reference(const float* ci, const float* cj, std::size_t n,
                                         std::size_t i, std::size_t j, double rij, double screen);

// Two-sided p-value of a correlation (or partial correlation) of absolute
// value s, given `order` other variables, over m observations: Fisher's
// z = atanh(s) sqrt(m - order - 3), p = erfc(z / sqrt 2). s >= 1 gives 0,
// NaN gives 1 (no evidence). Needs m > order + 3.
double fisher_p(double s, std::uint64_t observations, unsigned order);

// The squared partial correlation below which a first-order p-value is
// certainly above `level` (0 < level <= 1): links whose smallest v falls
// below it are removed whatever the other links' p-values. Slightly below
// the exact bound, so that rounding cannot make it remove a link that the
// p-value would keep.
double screen_square(std::uint64_t observations, double level);

// The third nodes a second-order test looks at: a link's kSecondOrderNodes
// strongest, and every pair of them (28 pairs).
constexpr std::size_t kSecondOrderNodes = 8;

// The smallest |partial correlation| of link (i, j) given two third nodes at
// once, over the pairs k < l of the kSecondOrderNodes third nodes with the
// largest |r_ik r_jk| (ties to the lower k; only nodes with
// (1 - r_ik^2)(1 - r_jk^2) > 0): with r_ab.k = (r_ab - r_ak r_bk) /
// sqrt((1 - r_ak^2)(1 - r_bk^2)),
//   r_ij.kl = (r_ij.k - r_il.k r_jl.k) / sqrt((1 - r_il.k^2)(1 - r_jl.k^2)),
// in double from the float cells of cor (n x n, column by column), in that
// order, no fused multiply-add; pairs whose denominators are not > 0, or
// whose quotient is NaN, are left out. +inf when no pair counts. O(n) time.
double smallest_second_order_partial(const float* cor, std::size_t n, std::size_t i, std::size_t j);

// The same given three third nodes at once, over the triples k < l < q of
// those kSecondOrderNodes third nodes (56 triples): with r_ab.kl as above,
//   r_ij.klq = (r_ij.kl - r_iq.kl r_jq.kl) / sqrt((1 - r_iq.kl^2)(1 - r_jq.kl^2)),
// each r_ab.kl from the first-order partials given k as r_ij.kl is, in
// double, in that order, no fused multiply-add; a triple with a denominator
// not > 0 on the way, or a NaN quotient, is left out. +inf when no triple
// counts. O(n) time.
double smallest_third_order_partial(const float* cor, std::size_t n, std::size_t i, std::size_t j);

// A wedge a - k - b of kept links is closed only at a node k of at most this
// many kept links (so that a round costs at most n 2016 pairs), in at most
// kWedgeRounds rounds.
constexpr std::uint32_t kMaxWedgeDegree = 64;
constexpr unsigned kWedgeRounds = 16;

// Whether the pair (a, b), a < b, not among the links given, may be added
// (the filters that ran before the selection would keep it). Called on the
// calling thread, in increasing order of (a, b) within a round.
using PairAdmit = std::function<bool(std::size_t a, std::size_t b)>;

// The level of each test of select_links when the cut adapts (level 0).
constexpr double kAdaptiveLevel = 0.05;

struct SelectOutcome {
  std::uint64_t tested = 0;                // links given and tested
  std::uint64_t added = 0;                 // pairs added and tested (closing triangles)
  std::uint64_t added_kept = 0;            // of those, kept
  std::uint64_t second_order_removed = 0;  // removed by the second-order step
  std::uint64_t third_order_removed = 0;   // removed by the third-order step
  std::uint64_t kept = 0;                  // links kept in the end
  double p_threshold = 0.0;                // the cut: largest p-value kept (0: none kept)
  double min_partial = 0.0;                // smallest first-order |partial r| kept (+inf: none)
};

// The links given (those with keep[l] != 0) are tested for conditional
// independence at first order: link (i, j) gets
//   p = max(p0, p1), p0 = fisher_p(|r_ij|, m, 0),
//                    p1 = fisher_p(sqrt(min over k of v(k)), m, 1),
// (an order-0 and an order-1 test; no third node: p1 = p0), and the links
// with p at most a cut over all n (n - 1) / 2 pairs are kept: those not
// tested (removed before, by the pruning) count as tested and not
// discovered, since the pruning keeps the strongest pairs and the p-values
// of its links alone are far from uniform. With level > 0 the cut is
// Benjamini-Hochberg's at level; with level 0 it adapts to the data, the
// cut of the largest estimated F1 (the expected count of chance links at a
// cut p being pairs x p, as for BH; see adaptive_cut in selection.cpp), and
// each test below runs at kAdaptiveLevel. Only links with p at most the
// test level are candidates. With `admit`, the pairs that close a triangle
// of kept links (a - k - b with both links kept, at a node k of at most
// kMaxWedgeDegree kept links) and that admit accepts are appended to links
// (keep 0) and tested the same way, and the cut is made again over every
// link tested; round after round until no pair is added (at most
// kWedgeRounds). Last, with m >= 6, a link the cut keeps goes when
// fisher_p(smallest_second_order_partial, m, 2) > the test level: two of its
// strongest third nodes together explain it; and with m >= 7 one that stays
// goes when fisher_p(smallest_third_order_partial, m, 3) > the test level:
// three of them do. keep[l] ends 1 for the links kept (added ones
// included), 0 for the others. cor is the n x n correlation matrix (column
// by column); m >= 5; 0 <= level <= 1. The tests run on `run` (empty: on
// the calling thread) in pieces of links, each decided alone, so the result
// is the same for every thread count. O(tested x n) time at most (a link
// stops at its first third node that removes it at every cut), about 38
// bytes per link.
SelectOutcome select_links(const float* cor, std::size_t n, std::uint64_t observations,
                           double level, std::vector<Link>& links, std::vector<char>& keep,
                           const significance::TaskRunner& run, const PairAdmit& admit = {});

// Sets both cells of adj (n x n) to those of cor for every link l >= given
// with keep[l] != 0: the pairs select_links added and kept.
void set_added_links(const float* cor, float* adj, std::size_t n, const std::vector<Link>& links,
                     std::size_t given, const std::vector<char>& keep);

// Each variable's k strongest links (by |value|, ties to the other end of
// lower number), among those with keep[l] != 0; a link stays when it is
// among the k of either end (union). value[l] is link l's correlation.
// Returns the links kept. O(L log L) time, 16 bytes per link.
std::uint64_t top_k_links(std::size_t n, std::uint64_t k, const std::vector<Link>& links,
                          const std::vector<float>& value, std::vector<char>& keep);

// The links of adj (its non-zero cells above the diagonal), row by row, i.e.
// by i, then j, with their values.
void gather_links(const float* adj, std::size_t n, std::vector<Link>& links,
                  std::vector<float>& value);

// Zeroes both cells of every link l of adj with keep[l] == 0.
void remove_links(float* adj, std::size_t n, const std::vector<Link>& links,
                  const std::vector<char>& keep);

}  // namespace velk::selection
