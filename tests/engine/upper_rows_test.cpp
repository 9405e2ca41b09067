// The bands of rows of the upper triangle against the straightforward edge
// list: they cover every pair once, in its order, and each band's cells are
// the same bits as the list's (NaN payloads, -0.0 and infinities included).
#include "upper_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "summaries/summaries.h"

namespace velk::host {
namespace {

// Draws each cell on its own, so the matrix is not symmetric and a read from the wrong triangle
// shows up as a different value. About one cell in four is a special value, and the fixed seed
// repeats the same matrix on each run.
std::vector<float> random_matrix(std::int64_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const float specials[] = {0.0f,
                            -0.0f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::bit_cast<float>(0x7fc01234u),   // a NaN with a payload
                            std::bit_cast<float>(0xffa00001u)};  // a signalling one
  std::vector<float> m(static_cast<std::size_t>(n * n));
  for (float& v : m) v = rng() % 4 == 0 ? specials[rng() % std::size(specials)] : unit(rng);
  return m;
}

TEST(UpperRows, BandsCoverEveryPairInOrderAndReadItsBits) {
  struct Case {
    std::int64_t n;
    std::uint64_t cells;
  };
  // With cells = 1 a single row already meets the cell bound, so kBandMinRows alone decides where
  // a full band ends. For n = 0 and n = 1 there are no pairs, and the checks below then allow no
  // band at all.
  const Case cases[] = {{0, 1},
                        {1, 1},
                        {2, 1},
                        {3, 1},
                        {16, 1},
                        {17, 1},
                        {18, 1},
                        {33, 1},
                        {40, 50},
                        {100, 200},
                        {257, 1000},
                        {300, kBandCells},
                        {800, kBandCells},
                        {1025, kBandCells}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", cells " << c.cells);
    const std::vector<float> a = random_matrix(c.n, static_cast<std::uint64_t>(c.n) + 5);
    const std::uint64_t pairs = c.n > 1 ? static_cast<std::uint64_t>(c.n * (c.n - 1) / 2) : 0;
    std::vector<std::int32_t> from(pairs);
    std::vector<std::int32_t> to(pairs);
    std::vector<float> weight(pairs);
    edge_list_straightforward(a.data(), static_cast<std::int32_t>(c.n), from.data(), to.data(),
                              weight.data());

    const std::vector<RowBand> bands = row_bands(c.n, c.cells);
    // Row and list position where the next band has to start; both advance by what the band
    // covers, so a gap or an overlap fails at the next band.
    std::int64_t row = 0;
    std::uint64_t position = 0;
    for (std::size_t b = 0; b < bands.size(); ++b) {
      const RowBand& band = bands[b];
      SCOPED_TRACE(testing::Message() << "band " << band.i0 << ".." << band.i1);
      ASSERT_EQ(band.i0, row);
      ASSERT_EQ(band.first_cell, position);
      ASSERT_GT(band.i1, band.i0);
      // Row i holds the n - 1 - i cells right of the diagonal: for n = 40, row 0 holds 39 and row
      // 38 holds one.
      std::uint64_t cells = 0;
      for (std::int64_t i = band.i0; i < band.i1; ++i)
        cells += static_cast<std::uint64_t>(c.n - 1 - i);
      ASSERT_EQ(band.cells, cells);
      if (b + 1 < bands.size()) {
        // Full bands: as many rows and cells as asked, and not a row more.
        EXPECT_GE(band.i1 - band.i0, kBandMinRows);
        EXPECT_GE(band.cells, c.cells);
        // The band's last row, i1 - 1, holds n - i1 cells (n = 100, i1 = 16: row 15 holds 84).
        // Without that row the band must fall short of the cells asked, unless the row minimum
        // kept it going.
        EXPECT_TRUE(band.i1 - band.i0 == kBandMinRows ||
                    band.cells - static_cast<std::uint64_t>(c.n - band.i1) < c.cells);
      }
      // One extra cell holds 42, which random_matrix cannot produce, so a write past the end is
      // noticed.
      std::vector<float> out(band.cells + 1, 42.0f);
      read_upper_rows(a.data(), c.n, band.i0, band.i1, out.data());
      for (std::uint64_t k = 0; k < band.cells; ++k) {
        // Compared as bits because a NaN is unequal to itself and -0.0f equals 0.0f.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[k]),
                  std::bit_cast<std::uint32_t>(weight[position + k]))
            << "cell (" << from[position + k] << ", " << to[position + k] << ")";
      }
      EXPECT_EQ(out[band.cells], 42.0f) << "written past the band";
      // By this test a NaN counts as a link and -0.0f does not.
      const auto links = static_cast<std::uint64_t>(
          std::count_if(weight.begin() + static_cast<std::ptrdiff_t>(position),
                        weight.begin() + static_cast<std::ptrdiff_t>(position + band.cells),
                        [](float w) { return w != 0.0f; }));
      EXPECT_EQ(count_upper_links(a.data(), c.n, band.i0, band.i1), links);
      row = band.i1;
      position += band.cells;
    }
    // The last row has no cell right of the diagonal, so the bands end at n - 1; the max covers n
    // = 0.
    EXPECT_EQ(row, std::max<std::int64_t>(c.n - 1, 0));
    EXPECT_EQ(position, pairs);
  }
}

}  // namespace
}  // namespace velk::host
