// Kernels of the local clustering routine, one table per instruction set.
//
// Node numbering: the driver turns the caller's 1-based node numbers into
// 0-based indices x = i - 1 once; everything here is 0-based.
//
// Neighbour flag matrix F: for each node x, words = ceil(n / 64) 64-bit words
// F[x * words + w]; bit t of word w stands for node y = 64 w + t. Bits for
// y >= n are zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/isa.h"

namespace velk::detail {

// Lanes of the neighbour-value sum (see summaries.h): fixed, shared by every
// path. 16 doubles are four AVX2 registers, enough independent running sums
// to keep the adders busy.
inline constexpr std::int64_t kLccLanes = 16;

// Nodes whose sums are formed together, so that each column read from memory
// serves all of them: one flag word's worth.
inline constexpr std::int64_t kLccGroup = 64;

struct LocalccKernels {
  Isa isa;

  // For every column y = y0 .. y1 - 1: bits[y * words + w] bit t <-
  // adj(64 w + t, y) != 0 (NaN counts as non-zero). Returns whether every
  // cell of those columns is +0, -0 or 1. Assumes: bits holds n * words
  // words; reads each cell of the columns once, in memory order, and writes
  // only their words.
  bool (*column_masks)(const float* adj, std::int64_t n, std::int64_t words, std::int64_t y0,
                       std::int64_t y1, std::uint64_t* bits) noexcept;

  // Lane sums for the nodes of a group x = 64 g .. min(64 g + 64, n) - 1 that
  // are marked in `dense[g]` (bit x - 64 g), column by column: for each a,
  // each marked node x in N(a) adds the cells of column a in its rows N(x).
  // acc[(x - 64 g) * 16 + l], zeroed by the kernel; other nodes' entries stay
  // zero. Assumes F is symmetric (the finished flag matrix).
  void (*sum_group)(const float* adj, std::int64_t n, std::int64_t words, const std::uint64_t* f,
                    const std::uint64_t* dense, std::int64_t g, double* acc) noexcept;

  // Lane sums for the nodes marked in words w0 .. w1 - 1 of `sparse` (a
  // words-long bit set), cell by cell: the matrix is read column by column,
  // and each non-zero cell (b, a) is added to lane b mod 16 of every marked
  // node x in N(a) & N(b), so each node still receives its cells with a
  // ascending, then b. Adds into acc[l * n + x] (lane-major: one cell's
  // additions all land in one n-double array), which the caller zeroes; only
  // the entries of the marked nodes of those words are touched, so calls
  // over disjoint word ranges may run at once. Columns without a marked
  // neighbour are passed over. Assumes F is symmetric.
  void (*sum_scatter)(const float* adj, std::int64_t n, std::int64_t words, const std::uint64_t* f,
                      const std::uint64_t* sparse, std::int64_t w0, std::int64_t w1,
                      double* acc) noexcept;

  // Sum over a in N(x) (row x of F) of |N(x) & C(a)|, where row a of c holds
  // the rows b with adj(b, a) != 0: the number of ordered neighbour pairs
  // (a, b) whose cell is non-zero, which is sumw(x) of a 0/1 matrix. With a
  // symmetric pattern C is F, and c may be f.
  std::int64_t (*binary_count)(std::int64_t words, const std::uint64_t* f, const std::uint64_t* c,
                               std::int64_t x) noexcept;

  // binary_count's counts for a symmetric F, each linked pair once: for the
  // group x = 64 g .. min(64 g + 64, n) - 1 and every a >= x in N(x),
  // t = |N(x) & N(a)| goes to own[x - 64 g] and, for a > x, to acc[a]
  // (relaxed atomic additions, so that groups may run at once). sumw(x) of
  // the 0/1 pattern is then own[x - 64 g] plus what the groups of the rows
  // below x add to acc[x]. Sets own's 64 entries (those past n to 0). Reads
  // each row a >= 64 g once for the whole group, whose rows stay in cache
  // (binary_count reads a row per neighbour of every node: 2 |links| rows in
  // all, from memory on a dense network). Assumes F is symmetric.
  void (*binary_count_group)(std::int64_t n, std::int64_t words, const std::uint64_t* f,
                             std::int64_t g, std::int64_t* own, std::int64_t* acc) noexcept;
};

// Folds the 16 lane sums in the fixed order: lane l += lane l + h for
// h = 8, 4, 2, 1; returns lane 0. A NaN sum is returned as the positive quiet
// NaN: which NaN an addition yields depends on its operand order (inf + -inf
// gives the processor's default NaN, NaN + NaN keeps the first operand), and
// the paths visit cells in different orders, so only a canonical NaN keeps
// every path's sumw and cc bit-identical. Internal linkage: each ISA file
// compiles its own copy with its own flags, and none can stand in for another.
static inline double fold_lanes(const double* lanes) noexcept {
  double t[kLccLanes];
  for (std::int64_t l = 0; l < kLccLanes; ++l) t[l] = lanes[l];
  for (std::int64_t h = kLccLanes / 2; h >= 1; h /= 2) {
    for (std::int64_t l = 0; l < h; ++l) t[l] = t[l] + t[l + h];
  }
  return std::isnan(t[0]) ? std::numeric_limits<double>::quiet_NaN() : t[0];
}

}  // namespace velk::detail
