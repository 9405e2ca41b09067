// Seeded test matrices that look like real input: Pearson correlations of a
// few Gaussian samples driven by latent factors, optionally sprinkled with
// the degenerate values a real matrix can hold.
#pragma once

#include <cstdint>
#include <vector>

namespace velk::test {

struct MatrixRecipe {
  std::int32_t n;  // order
  int samples;     // observations per variable: few, so correlations are noisy
  int factors;     // latent factors shared by the variables
  std::uint64_t seed;
  double degenerate = 0;  // fraction of links replaced by 0, +-1, |r| > 1, NaN, +-inf, ...
};

// Symmetric n x n column-major matrix with ones on the diagonal.
std::vector<float> correlation_matrix(const MatrixRecipe& recipe);

// A symmetric 0/1 adjacency matrix with zero diagonal and the given link
// probability.
std::vector<float> random_graph(std::int32_t n, double link_probability, std::uint64_t seed);

// The list 1 .. n - 2: every triplet of an order-n matrix.
std::vector<std::int32_t> full_list(std::int32_t n);

}  // namespace velk::test
