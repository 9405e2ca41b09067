// The cells above the diagonal of a square matrix, read by bands of whole
// rows in getedgelist_'s order: (1,2), (1,3), ..., (1,n), (2,3), ... Front
// ends that list a network's links (edge lists, GraphML) take them band by
// band, so that no array of all n(n - 1)/2 pairs is ever held.
//
// Rows here are 0-based offsets: row i is node i + 1. Matrices are column
// major (cell (i, j) at a[i + j n]).
#pragma once

#include <cstdint>
#include <vector>

namespace velk::host {

// A band of rows i0 .. i1 - 1, 0 <= i0 < i1 <= n - 1, and its cells (i, j),
// i < j < n: `cells` of them, the first at position `first_cell` of the
// order above (from 0).
struct RowBand {
  std::int64_t i0 = 0;
  std::int64_t i1 = 0;
  std::uint64_t cells = 0;
  std::uint64_t first_cell = 0;
};

// About 256 KB of floats per band: it stays in the second-level cache while
// a front end formats it, and n = 10,000 makes some 500 bands, so that 15
// threads finish together.
constexpr std::uint64_t kBandCells = std::uint64_t{1} << 16;
// Bands hold at least this many rows (but the last one), so that every read
// of a column takes whole 64-byte lines of it.
constexpr std::int64_t kBandMinRows = 16;

// Bands that cover rows 0 .. n - 2 in order, each of at least kBandMinRows
// rows and `cells` cells (the last band may hold less): a band ends at the
// first row that brings it to both, so it holds fewer than cells + n cells.
// None for n <= 1.
std::vector<RowBand> row_bands(std::int64_t n, std::uint64_t cells = kBandCells);

// Copies the cells above the diagonal of rows i0 .. i1 - 1 of a, row by row,
// to out (band cells floats): out[k] is cell (i, j) for the k-th pair of the
// band in the order above. Each column's rows are read as one run and
// transposed, so a band costs one pass over its part of a, in whole lines.
// Every value is copied as it is (zeros, NaN and infinities included).
// O(cells) time, no allocation; thread-safe for different outputs.
void read_upper_rows(const float* a, std::int64_t n, std::int64_t i0, std::int64_t i1,
                     float* out) noexcept;

// Links among the cells of rows i0 .. i1 - 1 above the diagonal: the cells
// that are not zero (NaN is a link, -0.0 is not), read column by column.
std::uint64_t count_upper_links(const float* a, std::int64_t n, std::int64_t i0,
                                std::int64_t i1) noexcept;

}  // namespace velk::host
