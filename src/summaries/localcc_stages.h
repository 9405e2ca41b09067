// The stages of local clustering's flag-matrix path (localcc_driver.cpp),
// each over a range of columns, tiles or nodes, for callers that run the
// ranges of a stage on several threads at once (the host engine). Run in the
// order below over their full ranges they are local_clustering's fast path,
// and every split of a stage into ranges gives the same bits: each range
// writes its own words of F, its own nodes' entries and lanes, and every
// node's lanes receive their values in the order summaries.h states.
//
// Nodes are 0-based; F is the flag matrix of localcc_kernels.h, n rows of
// words = ceil(n / 64) words.
#pragma once

#include <cstdint>

#include "summaries/localcc_kernels.h"

namespace velk::detail {

// A node with more than n / kLccDenseDivisor neighbours is summed by whole
// column runs (sum_group), the others cell by cell (sum_scatter). Chosen with
// bench_summaries.
inline constexpr std::int64_t kLccDenseDivisor = 4;

// Words of one row of F.
constexpr std::int64_t lcc_words(std::int64_t n) noexcept { return (n + 63) / 64; }

// Stage 1: rows y0 .. y1 - 1 of C, bit b of row y set when adj(b, y) != 0.
// Returns whether every cell of those columns is +0, -0 or 1.
bool lcc_column_masks(const LocalccKernels& kernels, const float* adj, std::int64_t n,
                      std::int64_t y0, std::int64_t y1, std::uint64_t* f) noexcept;

// Stage 2: F <- C | C^T on the 64 x 64 tiles (u, v) and (v, u), v >= u: the
// tiles of node rows 64u .. 64u + 63 right of the diagonal and those of the
// node columns below it. Calls for different u touch different words, so
// they may run at once, in any order. Returns whether C was symmetric on
// those tiles.
bool lcc_symmetrise_tiles(std::uint64_t* f, std::int64_t n, std::int64_t u) noexcept;

// Stage 3: degree(x) = |N(x)| for the nodes of words w0 .. w1 - 1 (nodes
// 64 w0 .. min(64 w1, n) - 1), and those words of the node sets `dense` and
// `sparse`: the nodes with two neighbours or more, by kLccDenseDivisor.
void lcc_degrees(const std::uint64_t* f, std::int64_t n, std::int64_t w0, std::int64_t w1,
                 std::int32_t* degree, std::uint64_t* dense, std::uint64_t* sparse) noexcept;

// Stage 4, on a 0/1 matrix: sumw(x) for the nodes x of words w0 .. w1 - 1
// with two neighbours or more, by counting bits (binary_count with C in c,
// which is f when C is symmetric). Exact, so it gives the bits of the lane
// order.
void lcc_binary_sums(const LocalccKernels& kernels, const std::uint64_t* f, const std::uint64_t* c,
                     std::int64_t n, std::int64_t w0, std::int64_t w1, const std::int32_t* degree,
                     float* sumw) noexcept;

// Stage 4, otherwise: sumw(x) for the `sparse` nodes of words w0 .. w1 - 1,
// cell by cell (sum_scatter), with their lane sums in `lanes` (n * 16
// doubles, lane-major; the call zeroes and fills the entries of those nodes
// only).
void lcc_sparse_sums(const LocalccKernels& kernels, const float* adj, std::int64_t n,
                     const std::uint64_t* f, const std::uint64_t* sparse, std::int64_t w0,
                     std::int64_t w1, double* lanes, float* sumw) noexcept;

// Stage 4, otherwise: sumw(x) for the `dense` nodes of group g (nodes 64 g ..
// 64 g + 63) by column runs (sum_group); its lane sums live on the stack.
void lcc_dense_sums(const LocalccKernels& kernels, const float* adj, std::int64_t n,
                    const std::uint64_t* f, const std::uint64_t* dense, std::int64_t g,
                    float* sumw) noexcept;

// Stage 5 is write_coefficients (localcc_nodes.h) over any node range.

}  // namespace velk::detail
