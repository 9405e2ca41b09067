// Seeded test matrices for the pruning paths, shared by the kernel tests, the
// fuzzer and the benchmarks. All are square, column-major, order n, with the
// upper triangle mirrored below it.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "pruning/tolerance.h"

namespace velk::testing {

using Matrix = std::vector<float>;

inline float& at(Matrix& m, std::int64_t n, std::int64_t i, std::int64_t j) {
  return m[static_cast<std::size_t>((j - 1) * n + (i - 1))];
}

// Index of the first cell whose bits differ, or -1.
inline std::int64_t first_difference(const Matrix& p, const Matrix& q) {
  for (std::size_t k = 0; k < p.size(); ++k) {
    if (std::bit_cast<std::uint32_t>(p[k]) != std::bit_cast<std::uint32_t>(q[k])) {
      return static_cast<std::int64_t>(k);
    }
  }
  return -1;
}

// Pearson correlations of `samples` Gaussian observations of n variables
// driven by `factors` latent factors plus noise: the kind of matrix users
// prune. Computed in double, rounded to float; diagonal 1.
inline Matrix realistic_correlations(std::int64_t n, std::uint64_t seed, int samples = 30,
                                     int factors = 3) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> loading(static_cast<std::size_t>(n * factors));
  for (double& v : loading) v = normal(rng);
  std::vector<double> data(static_cast<std::size_t>(n * samples));
  for (int s = 0; s < samples; ++s) {
    std::vector<double> f(static_cast<std::size_t>(factors));
    for (double& v : f) v = normal(rng);
    for (std::int64_t i = 0; i < n; ++i) {
      double v = 1.5 * normal(rng);
      for (int k = 0; k < factors; ++k)
        v += loading[static_cast<std::size_t>(i * factors + k)] * f[static_cast<std::size_t>(k)];
      data[static_cast<std::size_t>(i * samples + s)] = v;
    }
  }
  // Centre and scale each variable, then correlations are dot products.
  for (std::int64_t i = 0; i < n; ++i) {
    double* row = &data[static_cast<std::size_t>(i * samples)];
    double mean = 0;
    for (int s = 0; s < samples; ++s) mean += row[s];
    mean /= samples;
    double ss = 0;
    for (int s = 0; s < samples; ++s) {
      row[s] -= mean;
      ss += row[s] * row[s];
    }
    const double scale = 1.0 / std::sqrt(ss);
    for (int s = 0; s < samples; ++s) row[s] *= scale;
  }
  Matrix m(static_cast<std::size_t>(n * n));
  for (std::int64_t j = 1; j <= n; ++j) {
    at(m, n, j, j) = 1.0f;
    for (std::int64_t i = 1; i < j; ++i) {
      double d = 0;
      for (int s = 0; s < samples; ++s) {
        d += data[static_cast<std::size_t>((i - 1) * samples + s)] *
             data[static_cast<std::size_t>((j - 1) * samples + s)];
      }
      const float r = static_cast<float>(std::fmax(-1.0, std::fmin(1.0, d)));
      at(m, n, i, j) = r;
      at(m, n, j, i) = r;
    }
  }
  return m;
}

// Values the blocked kernels treat as degenerate, and their neighbours.
inline std::vector<float> special_values() {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  return {0.0f,
          -0.0f,
          1e-40f,
          -1e-45f,
          0x1p-61f,
          0x1p-60f,
          -0x1p-60f,
          0x1.fffffep-61f,
          1.0f,
          -1.0f,
          std::nextafter(1.0f, 0.0f),
          1.5f,
          -2.0f,
          inf,
          -inf,
          nan,
          -nan,
          1e30f,
          std::bit_cast<float>(0x7FA00000u)};
}

// Sets about `share` of the cells above the diagonal (and their mirrors) to
// special values.
inline void sprinkle_degenerate(Matrix& m, std::int64_t n, double share, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::vector<float> sv = special_values();
  std::uniform_int_distribution<std::size_t> pick(0, sv.size() - 1);
  for (std::int64_t j = 2; j <= n; ++j) {
    for (std::int64_t i = 1; i < j; ++i) {
      if (u(rng) < share) {
        const float v = sv[pick(rng)];
        at(m, n, i, j) = v;
        at(m, n, j, i) = v;
      }
    }
  }
}

// Moves cor(y, z) of many triplets onto the float where the decision of the
// y-z test flips, so that the matrix is rich in near-ties (margins of a few
// ulps) for the certification to catch.
inline void plant_near_ties(Matrix& m, std::int64_t n, std::int32_t rule, int count,
                            std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::int64_t> node(1, n);
  auto removes_yz = [&](float a, float b, float c) {
    const float t = tolerance(a, b, c, rule);
    const double ct = std::fabs(static_cast<double>(c));
    const double td = static_cast<double>(t);
    return ct < std::fabs(static_cast<double>(a) * td) &&
           ct < std::fabs(static_cast<double>(b) * td);
  };
  for (int k = 0; k < count && n >= 3; ++k) {
    std::int64_t x = node(rng), y = node(rng), z = node(rng);
    if (x > y) std::swap(x, y);
    if (y > z) std::swap(y, z);
    if (x > y) std::swap(x, y);
    if (x == y || y == z) continue;
    const float a = at(m, n, x, y);
    const float b = at(m, n, x, z);
    float hi = at(m, n, y, z);
    if (!(std::fabs(hi) > 1e-3f && std::fabs(hi) < 1.0f)) continue;
    float lo = hi * 1e-3f;
    if (removes_yz(a, b, hi) == removes_yz(a, b, lo)) continue;
    // Bisect on the bit patterns (same sign, so they are ordered).
    std::uint32_t bl = std::bit_cast<std::uint32_t>(lo), bh = std::bit_cast<std::uint32_t>(hi);
    const bool at_lo = removes_yz(a, b, lo);
    while (bh - bl > 1) {
      const std::uint32_t mid = bl + (bh - bl) / 2;
      if (removes_yz(a, b, std::bit_cast<float>(mid)) == at_lo)
        bl = mid;
      else
        bh = mid;
    }
    const float v = std::bit_cast<float>((rng() & 1) ? bl : bh);
    at(m, n, y, z) = v;
    at(m, n, z, y) = v;
  }
}

// Correlations on a coarse grid (multiples of 1/16): many repeated triplets
// and exact relations between cells.
inline Matrix grid_correlations(std::int64_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> k(-15, 15);
  Matrix m(static_cast<std::size_t>(n * n), 1.0f);
  for (std::int64_t j = 2; j <= n; ++j) {
    for (std::int64_t i = 1; i < j; ++i) {
      const float v = static_cast<float>(k(rng)) / 16.0f;
      at(m, n, i, j) = v;
      at(m, n, j, i) = v;
    }
  }
  return m;
}

inline std::vector<std::int32_t> full_list(std::int64_t n) {
  std::vector<std::int32_t> v;
  for (std::int64_t x = 1; x <= n - 2; ++x) v.push_back(static_cast<std::int32_t>(x));
  return v;
}

}  // namespace velk::testing
