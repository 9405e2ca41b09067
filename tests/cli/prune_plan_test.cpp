// How the tool cuts the first nodes for its threads: pieces that cover the
// range in order, grow by whole runs of VELK_LIST_PIECE entries, give each
// thread an equal share of the first 90 % of the triplets and share the rest
// among half as many pieces.
#include "prune_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "velk.h"

namespace velk::cli {
namespace {

struct CutCase {
  std::int64_t n;
  NodeRange range;
  unsigned threads;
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

TEST(CutForThreads, CoversTheRangeInWholeRunsWithEqualShares) {
  const CutCase cases[] = {
      {10000, {1, 9999}, 15}, {10000, {1, 9999}, 1},  {10000, {1, 9999}, 2},
      {3000, {1, 2999}, 7},   {3000, {700, 2100}, 4}, {20000, {1, 19999}, 64},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", range " << c.range.first << ".."
                                    << c.range.last << ", threads " << c.threads);
    const std::vector<NodeRange> pieces = cut_for_threads(c.n, c.range, c.threads);
    ASSERT_EQ(pieces.size(), c.threads + (c.threads + 1) / 2);
    std::int64_t at = c.range.first;
    for (const NodeRange& piece : pieces) {
      EXPECT_EQ(piece.first, at);
      EXPECT_FALSE(piece.empty());
      if (piece.last != c.range.last) {
        EXPECT_EQ((piece.last - c.range.first) % VELK_LIST_PIECE, 0);
      }
      at = piece.last;
    }
    EXPECT_EQ(at, c.range.last);
    const double total = static_cast<double>(triplets_between(c.n, c.range.first, c.range.last));
    const double slack = 2.0 * static_cast<double>(largest_run(c.n, c.range));
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      const double share = p < c.threads ? 0.9 / c.threads : 0.1 / ((c.threads + 1) / 2);
      EXPECT_NEAR(static_cast<double>(triplets_between(c.n, pieces[p].first, pieces[p].last)),
                  share * total, slack)
          << "piece " << p;
    }
  }
}

TEST(CutForThreads, ShortRangesGiveFewerPiecesAndNoEmptyOne) {
  for (const CutCase& c : {CutCase{100, {1, 99}, 15}, CutCase{40, {1, 39}, 4},
                           CutCase{10, {3, 4}, 2}, CutCase{10, {5, 5}, 3}}) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", threads " << c.threads);
    const std::vector<NodeRange> pieces = cut_for_threads(c.n, c.range, c.threads);
    std::int64_t at = c.range.first;
    for (const NodeRange& piece : pieces) {
      EXPECT_EQ(piece.first, at);
      EXPECT_FALSE(piece.empty());
      at = piece.last;
    }
    EXPECT_EQ(at, c.range.empty() ? c.range.first : c.range.last);
  }
}

}  // namespace
}  // namespace velk::cli
