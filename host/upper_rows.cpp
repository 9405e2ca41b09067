#include "upper_rows.h"

#include <algorithm>

namespace velk::host {
namespace {

// Rows transposed together: each column's run of 16 floats is one or two
// 64-byte lines, and the 16 rows written at once stay in the first-level
// cache.
constexpr std::int64_t kTileRows = 16;
// Columns ahead to prefetch: each column is a stream of its own, 4n bytes
// from the next, which the hardware prefetchers do not follow.
constexpr std::int64_t kPrefetchColumns = 16;

std::uint64_t row_cells(std::int64_t n, std::int64_t i) noexcept {
  return static_cast<std::uint64_t>(n - 1 - i);
}

}  // namespace

std::vector<RowBand> row_bands(std::int64_t n, std::uint64_t cells) {
  std::vector<RowBand> bands;
  RowBand band;
  std::uint64_t position = 0;
  for (std::int64_t i = 0; i + 1 < n; ++i) {
    band.cells += row_cells(n, i);
    if (band.cells >= cells && i + 1 - band.i0 >= kBandMinRows) {
      band.i1 = i + 1;
      bands.push_back(band);
      position += band.cells;
      band = RowBand{i + 1, i + 1, 0, position};
    }
  }
  if (band.cells > 0) {
    band.i1 = n - 1;
    bands.push_back(band);
  }
  return bands;
}

void read_upper_rows(const float* a, std::int64_t n, std::int64_t i0, std::int64_t i1,
                     float* out) noexcept {
  float* row_start = out;  // where row ta's cells begin
  for (std::int64_t ta = i0; ta < i1; ta += kTileRows) {
    const std::int64_t rows = std::min(kTileRows, i1 - ta);
    // Row ta + r's cells begin at dst[r]: cell (ta + r, j) is dst[r][j - ta - 1 - r].
    float* dst[kTileRows];
    for (std::int64_t r = 0; r < rows; ++r) {
      dst[r] = row_start;
      row_start += n - 1 - (ta + r);
    }
    // Columns ta + 1 .. ta + rows - 1 cross the diagonal: rows ta .. j - 1 only.
    for (std::int64_t j = ta + 1; j < ta + rows; ++j) {
      const float* column = a + j * n + ta;
      for (std::int64_t r = 0; r < j - ta; ++r) dst[r][j - ta - 1 - r] = column[r];
    }
    for (std::int64_t j = ta + rows; j < n; ++j) {
      const float* column = a + j * n + ta;
      if (j + kPrefetchColumns < n) __builtin_prefetch(column + kPrefetchColumns * n, 0, 0);
      for (std::int64_t r = 0; r < rows; ++r) dst[r][j - ta - 1 - r] = column[r];
    }
  }
}

std::uint64_t count_upper_links(const float* a, std::int64_t n, std::int64_t i0,
                                std::int64_t i1) noexcept {
  std::uint64_t links = 0;
  for (std::int64_t j = i0 + 1; j < n; ++j) {
    const float* column = a + j * n;
    const std::int64_t last = std::min(i1, j);  // rows i0 .. last - 1 lie above
    std::uint64_t in_column = 0;
    for (std::int64_t r = i0; r < last; ++r) in_column += column[r] != 0.0f ? 1u : 0u;
    links += in_column;
  }
  return links;
}

}  // namespace velk::host
