// Cell access for the library's square matrices.
//
// Callers number rows and columns from 1 and store matrices column by column.
// This is the one place where that numbering becomes 0-based offsets: cell
// (i, j) of an order-n matrix is element (j - 1) * n + (i - 1). Offsets are
// 64-bit so that orders of 46341 and more address the right cell.
//
// The helpers have internal linkage: ISA files compiled with their own flags
// include this header too, and each translation unit keeps its own copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::detail {

// Order as a 64-bit count; a non-positive order is an empty matrix.
static constexpr std::int64_t order_of(std::int32_t n) noexcept { return n > 0 ? n : 0; }

// 0-based offset of the 1-based cell (i, j) of an order-n matrix.
static constexpr std::size_t cell(std::int64_t i, std::int64_t j, std::int64_t n) noexcept {
  return static_cast<std::size_t>((j - 1) * n + (i - 1));
}

// Number of cells strictly above the diagonal, n(n - 1)/2, in 64 bits.
static constexpr std::int64_t upper_count(std::int64_t n) noexcept {
  return n > 1 ? n * (n - 1) / 2 : 0;
}

}  // namespace velk::detail
