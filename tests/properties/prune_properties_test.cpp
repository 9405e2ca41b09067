// Properties of velk_ on realistic random correlation matrices, called through
// the loaded module: agreement with the long-double oracle and with the
// library's own tolerance_, independence from how the list is ordered, split
// or repeated, and from everything below the diagonal of cor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_library.h"
#include "properties/random_matrices.h"
#include "reference/bits.h"
#include "reference/reference.h"

namespace velk::test {
namespace {

using reference::bits_of;
using reference::canary;
using reference::Link;

struct PruneCase {
  MatrixRecipe recipe;
  std::int32_t rule;
};

std::string case_name(const PruneCase& c) {
  std::ostringstream name;
  name << "n" << c.recipe.n << "_m" << c.recipe.samples << "_f" << c.recipe.factors
       << (c.recipe.degenerate > 0 ? "_degenerate" : "") << "_rule" << c.rule;
  return name.str();
}

void PrintTo(const PruneCase& c, std::ostream* os) { *os << case_name(c); }

std::vector<PruneCase> cases() {
  std::vector<PruneCase> out;
  const MatrixRecipe recipes[] = {
      {3, 5, 1, 11},          // one triplet
      {4, 3, 1, 12},          // three samples: correlations near +-1
      {17, 6, 2, 13},         //
      {17, 2, 1, 14},         // two samples: every correlation is +-1 up to rounding
      {40, 8, 3, 15},         //
      {64, 12, 4, 16},        //
      {23, 6, 2, 17, 0.15},   // sprinkled with 0, +-1, |r| > 1, NaN, +-inf, subnormals
      {48, 10, 3, 18, 0.05},  //
  };
  for (const MatrixRecipe& r : recipes) {
    for (const std::int32_t rule : {1, 2, 3}) out.push_back({r, rule});
  }
  return out;
}

// adj with a distinct canary in every cell.
std::vector<float> canary_matrix(std::int32_t n) {
  std::vector<float> adj(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  for (std::size_t k = 0; k < adj.size(); ++k) adj[k] = canary(static_cast<std::uint32_t>(k));
  return adj;
}

std::vector<float> prune(const std::vector<float>& cor, std::int32_t n,
                         const std::vector<std::int32_t>& list, std::int32_t rule,
                         std::vector<float> adj) {
  const auto nx = static_cast<std::int32_t>(list.size());
  library().velk(cor.data(), adj.data(), &n, list.data(), &nx, &rule);
  return adj;
}

// Bit-for-bit equality of two matrices, reporting the first difference.
::testing::AssertionResult same_bits(const std::vector<float>& got,
                                     const std::vector<float>& expected, std::int32_t n) {
  for (std::size_t k = 0; k < got.size(); ++k) {
    if (bits_of(got[k]) != bits_of(expected[k])) {
      return ::testing::AssertionFailure()
             << "cell (" << k % static_cast<std::size_t>(n) + 1 << ", "
             << k / static_cast<std::size_t>(n) + 1 << "): 0x" << std::hex << bits_of(got[k])
             << " vs 0x" << bits_of(expected[k]);
    }
  }
  return ::testing::AssertionSuccess();
}

class PruneProperties : public ::testing::TestWithParam<PruneCase> {
 protected:
  std::int32_t n() const { return GetParam().recipe.n; }
  std::int32_t rule() const { return GetParam().rule; }
  const std::vector<float> cor_ = correlation_matrix(GetParam().recipe);
  const std::vector<std::int32_t> list_ = full_list(GetParam().recipe.n);
};

// Every cell either keeps its canary's exact bits or becomes +0.0 (only
// zeros are written, into both mirror cells), exactly where the oracle
// removes the link. Near ties (see reference::prune: the library's tolerance
// may be one float step from the oracle's) may go either way.
TEST_P(PruneProperties, AgreesWithOracle) {
  const std::vector<float> before = canary_matrix(n());
  const std::vector<float> adj = prune(cor_, n(), list_, rule(), before);
  const reference::PruneVerdict verdict = reference::prune(cor_.data(), n(), list_, rule());
  int near_ties = 0;
  for (std::int32_t j = 1; j <= n(); ++j) {
    for (std::int32_t i = 1; i <= n(); ++i) {
      const std::size_t k = static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(n()) +
                            static_cast<std::size_t>(i - 1);
      const bool zeroed = bits_of(adj[k]) == reference::kPositiveZeroBits;
      const bool kept = bits_of(adj[k]) == bits_of(before[k]);
      ASSERT_TRUE(zeroed || kept) << "cell (" << i << ", " << j << ") holds 0x" << std::hex
                                  << bits_of(adj[k]);
      switch (verdict.at(i, j)) {
        case Link::kRemoved:
          EXPECT_TRUE(zeroed) << "link " << i << "-" << j << " should be removed";
          break;
        case Link::kKept:
          EXPECT_TRUE(kept) << "link " << i << "-" << j << " should survive";
          break;
        case Link::kNearTie:
          ++near_ties;
          break;
      }
    }
  }
  RecordProperty("near_ties", near_ties);
  // A near tie needs two sides within a float step: rare in real data.
  EXPECT_LE(near_ties, 2 * n()) << "suspiciously many near ties";
}

// With the library's own tolerance_ in the oracle's walk and exact
// comparisons, no margin is needed: pruning must agree bit for bit.
TEST_P(PruneProperties, AgreesWithExportedTolerance) {
  const std::vector<float> before = canary_matrix(n());
  const std::vector<float> adj = prune(cor_, n(), list_, rule(), before);
  const reference::PruneVerdict verdict = reference::prune_with(
      cor_.data(), n(), list_, rule(), [](float a, float b, float c, std::int32_t r) {
        return library().tolerance(&a, &b, &c, &r);
      });
  std::vector<float> expected = before;
  for (std::int32_t j = 1; j <= n(); ++j) {
    for (std::int32_t i = 1; i <= n(); ++i) {
      if (verdict.at(i, j) == Link::kRemoved) {
        expected[static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(n()) +
                 static_cast<std::size_t>(i - 1)] = 0.0f;
      }
    }
  }
  EXPECT_TRUE(same_bits(adj, expected, n()));
}

// Calls over the pieces of a split list, one after another on one adj, give
// the full list's adj; so do calls on separate copies merged by taking every
// cell that is zero in any copy.
TEST_P(PruneProperties, ChunksAndMergedCopiesEqualTheFullList) {
  const std::vector<float> before = canary_matrix(n());
  const std::vector<float> full = prune(cor_, n(), list_, rule(), before);

  std::mt19937_64 rng(GetParam().recipe.seed * 7 + 1);
  std::vector<std::int32_t> shuffled = list_;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<std::vector<std::int32_t>> pieces(4);
  for (std::size_t k = 0; k < shuffled.size(); ++k)
    pieces[rng() % pieces.size()].push_back(shuffled[k]);

  std::vector<float> sequential = before;
  std::vector<float> merged = before;
  for (const auto& piece : pieces) {
    sequential = prune(cor_, n(), piece, rule(), sequential);
    const std::vector<float> copy = prune(cor_, n(), piece, rule(), before);
    for (std::size_t k = 0; k < copy.size(); ++k) {
      if (bits_of(copy[k]) == reference::kPositiveZeroBits) merged[k] = 0.0f;
    }
  }
  EXPECT_TRUE(same_bits(sequential, full, n())) << "pieces one after another";
  EXPECT_TRUE(same_bits(merged, full, n())) << "merged copies";
}

// Shuffled, with repeats and with entries that name no triplet (0, negative,
// n - 1, n, 2^31 - 1): the same adj as the plain list.
TEST_P(PruneProperties, ListOrderRepeatsAndIdleEntriesChangeNothing) {
  const std::vector<float> before = canary_matrix(n());
  const std::vector<float> full = prune(cor_, n(), list_, rule(), before);
  std::mt19937_64 rng(GetParam().recipe.seed * 7 + 2);
  std::vector<std::int32_t> list = list_;
  for (std::size_t k = 0; k < list_.size(); k += 3) list.push_back(list_[k]);
  for (const std::int32_t idle : {0, -4, n() - 1, n(), 2147483647}) list.push_back(idle);
  std::shuffle(list.begin(), list.end(), rng);
  EXPECT_TRUE(same_bits(prune(cor_, n(), list, rule(), before), full, n()));
}

// The diagonal and everything below it are never read: filling them with
// NaNs, infinities and noise changes nothing.
TEST_P(PruneProperties, CellsOnAndBelowTheDiagonalChangeNothing) {
  const std::vector<float> before = canary_matrix(n());
  const std::vector<float> full = prune(cor_, n(), list_, rule(), before);
  std::vector<float> noisy = cor_;
  std::mt19937_64 rng(GetParam().recipe.seed * 7 + 3);
  std::uniform_real_distribution<float> noise(-3.0f, 3.0f);
  const auto m = static_cast<std::size_t>(n());
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = j; i < m; ++i) {
      const std::uint64_t kind = rng() % 4;
      noisy[j * m + i] = kind == 0   ? canary(static_cast<std::uint32_t>(i + j))
                         : kind == 1 ? -std::numeric_limits<float>::infinity()
                                     : noise(rng);
    }
  }
  EXPECT_TRUE(same_bits(prune(noisy, n(), list_, rule(), before), full, n()));
}

INSTANTIATE_TEST_SUITE_P(Random, PruneProperties, ::testing::ValuesIn(cases()),
                         [](const auto& case_info) { return case_name(case_info.param); });

}  // namespace
}  // namespace velk::test
