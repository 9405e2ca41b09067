// Link-wise pruning from correlation rows: the links of one block decided
// from the rows of its nodes against every node, for callers that never hold
// the whole matrix.
#pragma once

#include <cstdint>

#include "pruning/prune.h"

namespace velk {

// The correlation rows of the nodes first .. first + count - 1 (from 1)
// against every node 1 .. n: the cell of row node a and node z is
// data[(z - 1) + (a - first) * n] and holds the bits of cor(min(a, z),
// max(a, z)) of the full matrix (which is symmetric). The cell (a, a) is
// never read.
struct CorrelationRows {
  const float* data = nullptr;
  std::int64_t first = 1;
  std::int64_t count = 0;
};

// Floats of the scratch prune_link_rows needs for order n.
std::int64_t link_rows_scratch(std::int32_t n) noexcept;

// The links (i, j), i < j, with i0 <= i < i0 + ni and j0 <= j < j0 + nj,
// each decided against all its third nodes until one condemns it, exactly
// as prune_link_block decides them on the full matrix (and so as a call over
// the full list 1 .. n - 2 does), with the same kernels. The cells come from
// rows instead of the matrix: those of the i from `irows`, those of the j
// from `jrows`; on a block with j0 == i0 both from `irows`, which then holds
// i0 .. i0 + max(ni, nj) - 1. Sets removed[(i - i0) + (j - j0) * ni] to 1
// for each condemned link and writes nothing else there; `scratch` holds
// link_rows_scratch(n) floats (contents any, left any). Assumes (i0 - 1) %
// detail::kLinkRows == 0, 1 <= ni <= kLinkRows, 1 <= nj <= kLinkCols, i0 +
// ni <= n, j0 >= i0, j0 + nj <= n + 1, and the rows named: any other block
// does nothing. Calls with different scratch and outputs may run at once.
// Uses a stack workspace of at most detail::kStackBound bytes; allocates
// nothing. O(ni nj n) time at most.
LinkStats prune_link_rows(const detail::PruneKernels& kernels, const CorrelationRows& irows,
                          const CorrelationRows& jrows, float* scratch, std::int32_t n,
                          std::int32_t rule, std::int64_t i0, int ni, std::int64_t j0, int nj,
                          std::uint8_t* removed) noexcept;

}  // namespace velk
