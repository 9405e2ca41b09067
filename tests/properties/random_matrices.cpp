/*
 * Builds reproducible inputs for the property tests from a seed. Correlations come from simulated
 * samples: factor loadings plus per-variable noise give each variable a row, the rows are centred
 * and scaled to unit length, and their dot products fill both mirror cells. All draws in a
 * function share one engine, so reordering them changes every matrix a seed yields.
 */
#include "properties/random_matrices.h"

#include <cmath>
#include <limits>
#include <random>

namespace velk::test {

std::vector<float> correlation_matrix(const MatrixRecipe& recipe) {
  const auto n = static_cast<std::size_t>(recipe.n);
  const auto m = static_cast<std::size_t>(recipe.samples);
  const auto f = static_cast<std::size_t>(recipe.factors);
  std::mt19937_64 rng(recipe.seed);
  std::normal_distribution<double> normal;

  // x(v, s) = sum_k load(v, k) * factor(k, s) + noise(v) * e(v, s)
  std::vector<double> load(n * f), factor(f * m), x(n * m);
  for (double& l : load) l = normal(rng);
  for (double& v : factor) v = normal(rng);
  std::vector<double> noise(n);
  // The floor of 0.2 keeps some independent noise in every variable, so none is a pure mix of the
  // factors.
  for (double& s : noise) s = 0.2 + std::fabs(normal(rng));
  for (std::size_t v = 0; v < n; ++v) {
    for (std::size_t s = 0; s < m; ++s) {
      double sum = noise[v] * normal(rng);
      for (std::size_t k = 0; k < f; ++k) sum += load[v * f + k] * factor[k * m + s];
      x[v * m + s] = sum;
    }
  }
  // Centre and scale each variable, then correlate.
  for (std::size_t v = 0; v < n; ++v) {
    double mean = 0;
    for (std::size_t s = 0; s < m; ++s) mean += x[v * m + s];
    mean /= static_cast<double>(m);
    double ss = 0;
    for (std::size_t s = 0; s < m; ++s) {
      x[v * m + s] -= mean;
      ss += x[v * m + s] * x[v * m + s];
    }
    // Needs at least two samples: with one, ss is 0 and the row becomes NaN. With two, centred
    // values d and -d scale to about +-0.7071, so every correlation is +-1 up to rounding.
    const double scale = 1.0 / std::sqrt(ss);
    for (std::size_t s = 0; s < m; ++s) x[v * m + s] *= scale;
  }
  std::vector<float> cor(n * n, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      double r = 0;
      for (std::size_t s = 0; s < m; ++s) r += x[i * m + s] * x[j * m + s];
      cor[j * n + i] = cor[i * n + j] = static_cast<float>(r);
    }
  }

  // Runs last, so the draws above, and the cells not picked here, match those of the same recipe
  // without degenerate values.
  if (recipe.degenerate > 0) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float specials[] = {0.0f, -0.0f, 1.0f,   -1.0f,
                              1.5f, -2.0f, 1e-40f, std::numeric_limits<float>::quiet_NaN(),
                              kInf, -kInf};
    std::bernoulli_distribution pick(recipe.degenerate);
    // Both bounds are inclusive, hence the size minus one.
    std::uniform_int_distribution<std::size_t> which(0, std::size(specials) - 1);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (pick(rng)) cor[j * n + i] = cor[i * n + j] = specials[which(rng)];
      }
    }
  }
  return cor;
}

std::vector<float> random_graph(std::int32_t n, double link_probability, std::uint64_t seed) {
  const auto m = static_cast<std::size_t>(n);
  std::mt19937_64 rng(seed);
  std::bernoulli_distribution link(link_probability);
  std::vector<float> adj(m * m, 0.0f);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = i + 1; j < m; ++j) {
      if (link(rng)) adj[j * m + i] = adj[i * m + j] = 1.0f;
    }
  }
  return adj;
}

std::vector<std::int32_t> full_list(std::int32_t n) {
  std::vector<std::int32_t> list;
  // x stops at n - 2 to leave room for two larger nodes: n = 5 gives 1, 2, 3, and n below 3 gives
  // an empty list.
  for (std::int32_t x = 1; x <= n - 2; ++x) list.push_back(x);
  return list;
}

}  // namespace velk::test
