// How the engine cuts the first nodes into pieces of the list for the
// triplet-wise form: pieces that cover the range in order, grow by whole runs
// of VELK_LIST_PIECE entries and hold equal shares of the triplets.
#include "pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "velk.h"

namespace velk::host {
namespace {

struct CutCase {
  std::int64_t n;
  NodeRange range;
  std::size_t pieces;
};

// The most triplets one run of VELK_LIST_PIECE entries of the range holds: no
// piece may miss its share by more.
std::uint64_t largest_run(std::int64_t n, NodeRange range) {
  std::uint64_t most = 0;
  for (std::int64_t x = range.first; x < range.last; ++x) {
    most = std::max(most, triplets_between(n, x, std::min(range.last, x + VELK_LIST_PIECE)));
  }
  return most;
}

TEST(CutByTriplets, CoversTheRangeInWholeRunsWithEqualShares) {
  const CutCase cases[] = {
      {10000, {1, 9999}, 128}, {10000, {1, 9999}, 1},  {10000, {1, 9999}, 2},
      {3000, {1, 2999}, 7},    {3000, {700, 2100}, 4}, {20000, {1, 19999}, 64},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", range " << c.range.first << ".."
                                    << c.range.last << ", pieces " << c.pieces);
    const std::vector<NodeRange> pieces = cut_by_triplets(c.n, c.range, c.pieces);
    ASSERT_EQ(pieces.size(), c.pieces);
    std::int64_t at = c.range.first;
    for (const NodeRange& piece : pieces) {
      EXPECT_EQ(piece.first, at);
      if (piece.last != c.range.last) {
        EXPECT_EQ((piece.last - c.range.first) % VELK_LIST_PIECE, 0);
      }
      at = piece.last;
    }
    EXPECT_EQ(at, c.range.last);
    const double total = static_cast<double>(triplets_between(c.n, c.range.first, c.range.last));
    const double slack = 2.0 * static_cast<double>(largest_run(c.n, c.range));
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      EXPECT_NEAR(static_cast<double>(triplets_between(c.n, pieces[p].first, pieces[p].last)),
                  total / static_cast<double>(c.pieces), slack)
          << "piece " << p;
    }
  }
}

TEST(CutByTriplets, ShortRangesLeaveEmptyPiecesAtTheEnd) {
  for (const CutCase& c : {CutCase{100, {1, 99}, 15}, CutCase{40, {1, 39}, 4},
                           CutCase{10, {3, 4}, 2}, CutCase{10, {5, 5}, 3}}) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", pieces " << c.pieces);
    const std::vector<NodeRange> pieces = cut_by_triplets(c.n, c.range, c.pieces);
    std::int64_t at = c.range.first;
    for (const NodeRange& piece : pieces) {
      EXPECT_EQ(piece.first, at);
      at = piece.last;
    }
    EXPECT_EQ(at, c.range.empty() ? c.range.first : c.range.last);
  }
}

// A list of first nodes cut for threads, as prune_list cuts any list but the
// whole one: every piece holds triplets (no thread starts idle), the pieces
// cover the list in order, one per thread over the head and one per two
// threads over the tail at most.
TEST(CutListForThreads, PiecesHoldTripletsAndCoverTheList) {
  struct ListCase {
    std::int64_t n;
    std::vector<std::int32_t> list;
    unsigned threads;
  };
  std::vector<std::int32_t> reversed;
  for (std::int32_t x = 298; x >= 1; --x) reversed.push_back(x);
  std::vector<std::int32_t> with_outside = {0, 5, 400, 7, 299, 1, 3};
  std::vector<std::int32_t> every_other;
  for (std::int32_t x = 1; x <= 3000; x += 2) every_other.push_back(x);
  const ListCase cases[] = {{300, reversed, 1},     {300, reversed, 7},     {300, reversed, 4096},
                            {300, with_outside, 3}, {3002, every_other, 5}, {50, {}, 4}};
  for (const ListCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "n " << c.n << ", " << c.list.size() << " entries, threads " << c.threads);
    const std::vector<std::size_t> bounds =
        cut_list_for_threads(c.n, c.list.data(), c.list.size(), c.threads);
    ASSERT_FALSE(bounds.empty());
    EXPECT_EQ(bounds.front(), 0u);
    std::uint64_t total = 0;
    for (const std::int32_t x : c.list) total += triplets_of(c.n, x);
    std::uint64_t covered = 0;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      ASSERT_LT(bounds[k], bounds[k + 1]);
      std::uint64_t piece = 0;
      for (std::size_t e = bounds[k]; e < bounds[k + 1]; ++e) piece += triplets_of(c.n, c.list[e]);
      EXPECT_GT(piece, 0u) << "piece " << k;
      covered += piece;
    }
    EXPECT_EQ(covered, total);
    EXPECT_LE(bounds.size() - 1, c.threads + (c.threads + 1) / 2);
  }
}

}  // namespace
}  // namespace velk::host
