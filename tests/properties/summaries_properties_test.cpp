// getedgelist_ and localcc_ against the oracle on random matrices, through the
// loaded module, including matrices pruned by velk_ first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "host/host_library.h"
#include "properties/random_matrices.h"
#include "reference/bits.h"
#include "reference/reference.h"

namespace velk::test {
namespace {

using reference::bits_of;
using reference::canary;
using reference::same_value;

const MatrixRecipe kRecipes[] = {
    {2, 5, 1, 201}, {9, 4, 1, 202}, {33, 8, 2, 203}, {70, 12, 3, 204}, {41, 6, 2, 205, 0.1},
};

TEST(EdgeListProperties, AgreesWithOracleBitForBit) {
  for (const MatrixRecipe& recipe : kRecipes) {
    const std::vector<float> cor = correlation_matrix(recipe);
    const std::vector<reference::Edge> oracle = reference::edge_list(cor.data(), recipe.n);
    std::vector<std::int32_t> from(oracle.size()), to(oracle.size());
    std::vector<float> weight(oracle.size());
    library().getedgelist(cor.data(), &recipe.n, from.data(), to.data(), weight.data());
    for (std::size_t p = 0; p < oracle.size(); ++p) {
      ASSERT_EQ(from[p], oracle[p].from) << "n " << recipe.n << " entry " << p + 1;
      ASSERT_EQ(to[p], oracle[p].to) << "n " << recipe.n << " entry " << p + 1;
      ASSERT_EQ(bits_of(weight[p]), bits_of(oracle[p].weight))
          << "n " << recipe.n << " entry " << p + 1;
    }
  }
}

struct Summaries {
  std::vector<float> cc, sumw;
  std::vector<std::int32_t> degree;
};

Summaries local_clustering(const std::vector<float>& adj, std::int32_t n,
                           const std::vector<float>& sumw_in) {
  Summaries s{std::vector<float>(static_cast<std::size_t>(n), canary(1)), sumw_in,
              std::vector<std::int32_t>(static_cast<std::size_t>(n), -1)};
  library().localcc(adj.data(), &n, s.cc.data(), s.sumw.data(), s.degree.data());
  return s;
}

// Degrees must match exactly. The library sums in double, the oracle in long
// double; for k neighbours the double sum is within (k^2 - 1) 2^-53 sum|terms|
// of the exact one, and each result is then rounded once to float (half a
// float step, 2^-24 relative). The margin allowed between the two floats is
// the sum of those bounds. Where the sums agree bit for bit, the coefficients
// (a single correctly rounded division in both) must too.
void expect_matches_oracle(const std::vector<float>& adj, std::int32_t n,
                           const std::vector<float>& sumw_in) {
  const Summaries got = local_clustering(adj, n, sumw_in);
  const auto oracle = reference::local_clustering(adj.data(), n, sumw_in);
  for (std::size_t i = 0; i < oracle.size(); ++i) {
    const reference::NodeSummary& want = oracle[i];
    ASSERT_EQ(got.degree[i], want.degree) << "node " << i + 1;
    if (same_value(got.sumw[i], want.sumw)) {
      EXPECT_TRUE(same_value(got.cc[i], want.cc)) << "cc of node " << i + 1;
      continue;
    }
    // A differing NaN or infinity is no rounding difference.
    ASSERT_TRUE(std::isfinite(got.sumw[i]) && std::isfinite(want.sumw))
        << "sumw of node " << i + 1 << ": " << got.sumw[i] << " vs " << want.sumw;
    const long double k2 = static_cast<long double>(want.degree) * want.degree;
    const long double margin = std::ldexp(std::fabs(static_cast<long double>(want.sumw)), -23) +
                               k2 * std::ldexp(want.abs_sum, -53);
    EXPECT_LE(std::fabs(static_cast<long double>(got.sumw[i]) - want.sumw), margin)
        << "sumw of node " << i + 1;
    const long double pairs = k2 - want.degree;
    EXPECT_LE(std::fabs(static_cast<long double>(got.cc[i]) - want.cc),
              margin / pairs + std::ldexp(std::fabs(static_cast<long double>(want.cc)), -23))
        << "cc of node " << i + 1;
  }
}

// 0/1 graphs: every sum is a small integer, so the results are exact.
TEST(LocalCcProperties, RandomGraphsAgreeWithOracle) {
  for (const std::int32_t n : {1, 2, 3, 8, 31, 64}) {
    for (const double p : {0.05, 0.3, 0.9}) {
      const std::vector<float> adj = random_graph(n, p, static_cast<std::uint64_t>(n * 100) + 7);
      expect_matches_oracle(adj, n, std::vector<float>(static_cast<std::size_t>(n), 0.0f));
    }
  }
}

// Weighted, signed and degenerate matrices (the raw correlations, diagonal
// included), with a caller's sumw that nodes of degree <= 1 must keep.
TEST(LocalCcProperties, CorrelationMatricesAgreeWithOracle) {
  for (const MatrixRecipe& recipe : kRecipes) {
    const std::vector<float> cor = correlation_matrix(recipe);
    std::vector<float> sumw_in(static_cast<std::size_t>(recipe.n));
    for (std::size_t i = 0; i < sumw_in.size(); ++i)
      sumw_in[i] = canary(static_cast<std::uint32_t>(i));
    expect_matches_oracle(cor, recipe.n, sumw_in);
  }
}

// The way the routines are meant to be used together: prune a correlation
// matrix (a copy of cor with a zero diagonal as adj), then summarise it.
TEST(LocalCcProperties, PrunedNetworksAgreeWithOracle) {
  for (const MatrixRecipe& recipe : kRecipes) {
    const std::int32_t n = recipe.n;
    const std::vector<float> cor = correlation_matrix(recipe);
    std::vector<float> adj = cor;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      adj[i * static_cast<std::size_t>(n) + i] = 0.0f;
    }
    const std::vector<std::int32_t> list = full_list(n);
    const auto nx = static_cast<std::int32_t>(list.size());
    for (const std::int32_t rule : {1, 2, 3}) {
      std::vector<float> pruned = adj;
      library().velk(cor.data(), pruned.data(), &n, list.data(), &nx, &rule);
      expect_matches_oracle(pruned, n, std::vector<float>(static_cast<std::size_t>(n), 0.0f));
    }
  }
}

}  // namespace
}  // namespace velk::test
