// Triplet pruning: the decision for one triplet and the drivers over a list.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "pruning/tolerance.h"

namespace velk {

namespace detail {
struct PruneKernels;
}

// Which links of a triplet x < y < z are condemned.
struct TripletDecision {
  bool xy;
  bool xz;
  bool yz;
};

// The decision for correlations a = cor(x, y), b = cor(x, z), c = cor(y, z)
// under tolerance t. The product of two floats is exact in double, so each
// test compares |a| with the exact |b * t|; strict comparisons involving NaN
// are false, so a NaN tolerance or correlation removes nothing.
inline TripletDecision decide_triplet(float a, float b, float c, float t) noexcept {
  const double td = static_cast<double>(t);
  const double aa = std::fabs(static_cast<double>(a));
  const double ab = std::fabs(static_cast<double>(b));
  const double ac = std::fabs(static_cast<double>(c));
  const double at = std::fabs(static_cast<double>(a) * td);
  const double bt = std::fabs(static_cast<double>(b) * td);
  const double ct = std::fabs(static_cast<double>(c) * td);
  return {aa < bt && aa < ct, ab < at && ab < ct, ac < at && ac < bt};
}

// Stores +0.0f into one cell of adj. The store is a relaxed atomic one so that
// several calls may zero cells of one shared matrix at once without a data
// race; on x86-64 and AArch64 it is an ordinary move.
inline void store_zero(float& cell) noexcept {
  std::atomic_ref<float>(cell).store(0.0f, std::memory_order_relaxed);
}

// The straightforward form of the pruning loops: for each listed x, every
// y < z above it, one tolerance and one decision per triplet. It defines the
// library's pruning result; faster paths must remove exactly the same links
// (prune_exact.cpp).
void prune_straightforward(const float* cor, float* adj, std::int32_t n, const std::int32_t* xlist,
                           std::int32_t nx, std::int32_t rule) noexcept;

// The blocked, certified form with the given kernels (the exported routine
// passes the ones dispatch/kernels.cpp selects): removes exactly the links
// prune_straightforward removes (prune_driver.cpp). Returns the number of triplets whose
// fast decision could not be certified and that took the exact evaluation.
// Uses a stack workspace of at most detail::kStackBound bytes; allocates
// nothing.
std::uint64_t prune_blocked(const detail::PruneKernels& kernels, const float* cor, float* adj,
                            std::int32_t n, const std::int32_t* xlist, std::int32_t nx,
                            std::int32_t rule) noexcept;

// What a link-wise call did: link evaluations (a link against one third
// node) and how many of them the exact evaluation decided.
struct LinkStats {
  std::uint64_t evaluations;
  std::uint64_t exact_evaluations;
};

// The link-wise form with the given kernels: removes exactly the links
// prune_straightforward removes, deciding each link against its third nodes
// until one condemns it (prune_links_driver.cpp). The list's values are
// taken in windows of `window` nodes (at most detail::kListWindow; tests pass
// small windows to cut short lists into several). Uses a stack workspace of
// at most detail::kStackBound bytes; allocates nothing.
LinkStats prune_links(const detail::PruneKernels& kernels, const float* cor, float* adj,
                      std::int32_t n, const std::int32_t* xlist, std::int32_t nx, std::int32_t rule,
                      std::int64_t window = INT64_MAX) noexcept;

// Whether the link-wise form is the faster one for a call over this list,
// from a sample of its links decided in full (their removals stand, so adj
// holds a partly pruned matrix afterwards). True when the call removes
// nothing. The form prune() would take.
bool links_preferred(const detail::PruneKernels& kernels, const float* cor, float* adj,
                     std::int32_t n, const std::int32_t* xlist, std::int32_t nx,
                     std::int32_t rule) noexcept;

// The links of one block, each decided against all its third nodes until
// one condemns it, exactly as a call over the full list 1 .. n - 2 decides
// them. The block holds the links (i, j), i < j, with i0 <= i < i0 +
// detail::kLinkRows and j0 <= j < j0 + detail::kLinkCols (nodes from 1);
// blocks tile the links when i0 = 1 + a * kLinkRows and j0 = i0 + b *
// kLinkCols. Writes +0.0f into the cells (i, j) and (j, i) of the block's
// condemned links and nothing else, so calls on different blocks may run at
// once on one adj. Uses a stack workspace of at most detail::kStackBound
// bytes; allocates nothing. Blocks off that grid, or outside the matrix, do
// nothing. The list's values are taken in windows of `window` nodes (whole
// block rows, at most detail::kListWindow, which 0 stands for; tests pass
// small windows so that small matrices take several).
LinkStats prune_link_block(const detail::PruneKernels& kernels, const float* cor, float* adj,
                           std::int32_t n, std::int32_t rule, std::int64_t i0, std::int64_t j0,
                           std::int64_t window = 0) noexcept;

// The links of one span, each decided against all its third nodes until one
// condemns it, exactly as a call over the full list 1 .. n - 2 decides them,
// over the third nodes and the chunks of columns as that call takes them.
// The span holds the links (i, j), i < j, with i0 <= i < i0 +
// detail::kBandRows and j0 <= j < j0 + cols (nodes from 1, cols at most
// detail::kSpanCols), where i0 = 1 + a * kBandRows and j0 >= i0; spans tile
// the links when for each i0 their columns tile i0 .. n. Writes +0.0f into
// the cells (i, j) and (j, i) of the span's condemned links and nothing else,
// so calls on different spans may run at once on one adj. Uses a stack
// workspace of at most detail::kStackBound bytes; allocates nothing. Spans
// off the grid of i0, or outside the matrix, do nothing; columns past n are
// left out. The list's values are taken in windows of `window` nodes (whole
// bands, at most detail::kListWindow, which 0 stands for; tests pass small
// windows so that small matrices take several).
LinkStats prune_link_span(const detail::PruneKernels& kernels, const float* cor, float* adj,
                          std::int32_t n, std::int32_t rule, std::int64_t i0, std::int64_t j0,
                          std::int64_t cols, std::int64_t window = 0) noexcept;

// The form the exported routine takes: link-wise when a sample of the call's
// links shows it faster, the blocked triplet-wise form otherwise. Removes
// exactly the links prune_straightforward removes. Returns true when the
// link-wise form ran.
bool prune(const detail::PruneKernels& kernels, const float* cor, float* adj, std::int32_t n,
           const std::int32_t* xlist, std::int32_t nx, std::int32_t rule) noexcept;

}  // namespace velk
