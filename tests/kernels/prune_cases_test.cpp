// Named small cases run on every compiled pruning path: hand-worked triplets
// and the inputs the differential fuzzer has reduced. Each row gives the cells
// above the diagonal column by column ((1,2), (1,3), (2,3), (1,4), ...), the
// list, the rule and the links that must be gone afterwards.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/kernels.h"
#include "kernels/every_isa.h"
#include "pruning/prune.h"

namespace velk {
namespace {

using detail::Isa;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

struct Case {
  const char* name;
  std::int32_t n;
  std::vector<float> upper;
  std::vector<std::int32_t> list;
  std::int32_t rule;
  std::vector<std::pair<int, int>> removed;  // links i < j that end at zero
};

const std::vector<Case>& cases() {
  static const std::vector<Case> rows = {
      // Tolerance about 8.906: only the weak link 1-2 goes.
      {"weak_link_mean", 3, {0.05f, 0.8f, 0.7f}, {1}, 1, {{1, 2}}},
      {"weak_link_min", 3, {0.05f, 0.8f, 0.7f}, {1}, 2, {{1, 2}}},
      // Tolerance about 23.8: every link is weaker than the others scaled.
      {"max_removes_all", 3, {0.05f, 0.8f, 0.7f}, {1}, 3, {{1, 2}, {1, 3}, {2, 3}}},
      {"unknown_rule", 3, {0.05f, 0.8f, 0.7f}, {1}, 9, {}},
      {"entry_two_visits_nothing", 3, {0.05f, 0.8f, 0.7f}, {2, 3}, 1, {}},
      {"strong_triplet_kept", 3, {0.9f, 0.8f, 0.7f}, {1}, 1, {}},
      {"four_nodes_mean", 4, {0.9f, 0.8f, 0.85f, 0.1f, 0.2f, 0.6f}, {1, 2}, 1, {{1, 4}, {2, 4}}},
      {"four_nodes_max",
       4,
       {0.9f, 0.8f, 0.85f, 0.1f, 0.2f, 0.6f},
       {1, 2},
       3,
       {{1, 4}, {2, 4}, {3, 4}}},
      {"four_nodes_second_only",
       4,
       {0.9f, 0.8f, 0.85f, 0.1f, 0.2f, 0.6f},
       {2},
       3,
       {{2, 4}, {3, 4}}},
      // Degenerate cells: the literal formulas decide (zero direct
      // correlation: an infinite ratio; |r| = 1: a zero denominator).
      {"zero_correlation_min", 3, {0.0f, 0.5f, 0.5f}, {1}, 2, {{1, 2}}},
      {"zero_correlation_mean_inf", 3, {0.0f, 0.5f, 0.5f}, {1}, 1, {{1, 2}}},
      // An infinite tolerance condemns every link with a finite neighbour.
      {"unit_correlation_max", 3, {0.5f, 1.0f, 0.2f}, {1}, 3, {{1, 2}, {1, 3}, {2, 3}}},
      {"nan_cell_blocks_its_tests", 3, {kNan, 0.5f, 0.5f}, {1}, 3, {}},
      {"infinite_cell", 3, {kInf, 0.5f, 0.1f}, {1}, 2, {}},
      // Only qxy is a number (about 1.027): 0.2 < 1.5 t and 0.2 < 0.3 t.
      {"beyond_one", 3, {1.5f, 0.2f, 0.3f}, {1}, 2, {{1, 3}}},
  };
  return rows;
}

std::vector<float> build_cor(const Case& c) {
  std::vector<float> cor(static_cast<std::size_t>(c.n) * static_cast<std::size_t>(c.n), 1.0f);
  std::size_t k = 0;
  for (std::int32_t j = 2; j <= c.n; ++j) {
    for (std::int32_t i = 1; i < j; ++i) {
      const float v = c.upper.at(k++);
      cor[static_cast<std::size_t>((j - 1) * c.n + (i - 1))] = v;
      cor[static_cast<std::size_t>((i - 1) * c.n + (j - 1))] = v;
    }
  }
  return cor;
}

class PruneCases : public ::testing::TestWithParam<Isa> {};

TEST_P(PruneCases, NamedRows) {
  const detail::PruneKernels* k = detail::prune_kernels_for(GetParam());
  if (k == nullptr)
    GTEST_SKIP() << "this CPU cannot run the " << detail::isa_name(GetParam()) << " kernels";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<float> cor = build_cor(c);
    std::vector<float> want(cor.size(), 1.0f);
    std::vector<float> got(cor.size(), 1.0f);
    const auto nx = static_cast<std::int32_t>(c.list.size());
    prune_straightforward(cor.data(), want.data(), c.n, c.list.data(), nx, c.rule);
    prune_blocked(*k, cor.data(), got.data(), c.n, c.list.data(), nx, c.rule);
    for (std::size_t p = 0; p < cor.size(); ++p) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(want[p]), std::bit_cast<std::uint32_t>(got[p])) << p;
    }
    std::vector<float> expected(cor.size(), 1.0f);
    for (const auto& [i, j] : c.removed) {
      expected[static_cast<std::size_t>((j - 1) * c.n + (i - 1))] = 0.0f;
      expected[static_cast<std::size_t>((i - 1) * c.n + (j - 1))] = 0.0f;
    }
    EXPECT_EQ(got, expected);
  }
}

VELK_INSTANTIATE_FOR_EVERY_ISA(PruneCases);

}  // namespace
}  // namespace velk
