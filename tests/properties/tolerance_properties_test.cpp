// tolerance_ against the long-double oracle on triplets of realistic random
// correlation matrices and on triplets mixing in degenerate values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "host/host_library.h"
#include "properties/random_matrices.h"
#include "reference/bits.h"
#include "reference/reference.h"

namespace velk::test {
namespace {

using reference::bits_of;

// The library rounds a double result once to float, the oracle a long
// double one; both intermediates are within about 1e-15 (relative) of the
// exact value. So the floats are equal unless the exact value lies that close
// to the midpoint between two floats, and then they are neighbours. A result
// that differs from the oracle is accepted only in that situation, with a
// margin of reference::kToleranceMargin relative to the midpoint.
::testing::AssertionResult matches_oracle(float rxy, float rxz, float ryz, std::int32_t rule) {
  const float got = library().tolerance(&rxy, &rxz, &ryz, &rule);
  const float expected = reference::tolerance(rxy, rxz, ryz, rule);
  if (reference::same_value(got, expected)) return ::testing::AssertionSuccess();
  const long double wide = reference::tolerance_wide(rxy, rxz, ryz, rule);
  const bool neighbours = std::nextafter(expected, got) == got && !std::isnan(got);
  const long double midpoint =
      (static_cast<long double>(got) + static_cast<long double>(expected)) / 2.0L;
  if (neighbours && std::isfinite(midpoint) &&
      std::fabs(wide - midpoint) <= std::fabs(midpoint) * reference::kToleranceMargin) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "tolerance(" << rxy << ", " << rxz << ", " << ryz << ", rule " << rule << ") = " << got
         << " (0x" << std::hex << bits_of(got) << "), oracle " << expected << " (0x"
         << bits_of(expected) << ")";
}

TEST(ToleranceProperties, TripletsOfRandomCorrelationMatrices) {
  for (const MatrixRecipe recipe :
       {MatrixRecipe{24, 4, 1, 101}, MatrixRecipe{24, 8, 2, 102}, MatrixRecipe{24, 30, 3, 103},
        MatrixRecipe{24, 2, 1, 104}, MatrixRecipe{24, 6, 2, 105, 0.2}}) {
    const std::vector<float> cor = correlation_matrix(recipe);
    const auto n = static_cast<std::size_t>(recipe.n);
    auto at = [&](std::size_t i, std::size_t j) { return cor[j * n + i]; };
    for (std::size_t x = 0; x < n; ++x) {
      for (std::size_t y = x + 1; y < n; ++y) {
        for (std::size_t z = y + 1; z < n; ++z) {
          for (const std::int32_t rule : {1, 2, 3}) {
            ASSERT_TRUE(matches_oracle(at(x, y), at(x, z), at(y, z), rule));
          }
        }
      }
    }
  }
}

// Every combination of special values in every position, mixed with
// ordinary ones.
TEST(ToleranceProperties, DegenerateCombinations) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float values[] = {0.0f,   -0.0f,      1.0f, -1.0f, 0.5f,
                          -0.25f, 0.9999999f, 1.5f, -2.0f, 1e-40f,
                          1e-20f, 3e38f,      kInf, -kInf, std::numeric_limits<float>::quiet_NaN()};
  for (const float a : values) {
    for (const float b : values) {
      for (const float c : values) {
        for (const std::int32_t rule : {1, 2, 3}) ASSERT_TRUE(matches_oracle(a, b, c, rule));
      }
    }
  }
}

// Uniform triplets over [-1.2, 1.2]: half of them outside any real
// correlation structure.
TEST(ToleranceProperties, UniformTriplets) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<float> r(-1.2f, 1.2f);
  for (int k = 0; k < 20000; ++k) {
    const float a = r(rng), b = r(rng), c = r(rng);
    for (const std::int32_t rule : {1, 2, 3}) ASSERT_TRUE(matches_oracle(a, b, c, rule));
  }
}

}  // namespace
}  // namespace velk::test
