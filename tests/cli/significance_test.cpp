// Benjamini-Hochberg q-values from the binned passes, against the direct
// computation that sorts every pair: the same values bit for bit, whatever
// the memory budget (one bin per pass, or all at once) and with a level.
#include "significance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "correlation_kernels.h"
#include "matrix_buffer.h"
#include "standardised_dot.h"

namespace velk::significance {
namespace {

struct Direct {
  std::vector<double> q;  // per pair, upper triangle in column order
  std::vector<double> abs_r;
};

Direct direct_bh(const std::vector<float>& cor, std::size_t n, std::uint64_t m) {
  Direct d;
  for (std::size_t j = 1; j < n; ++j) {
    for (std::size_t i = 0; i < j; ++i) d.abs_r.push_back(std::fabs(double{cor[j * n + i]}));
  }
  const std::size_t pairs = d.abs_r.size();
  std::vector<std::size_t> order(pairs);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // NaN last, then by |r| from the largest.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (std::isnan(d.abs_r[a]) || std::isnan(d.abs_r[b])) {
      return !std::isnan(d.abs_r[a]) && std::isnan(d.abs_r[b]);
    }
    return d.abs_r[a] > d.abs_r[b];
  });
  std::vector<double> ratio(pairs);
  for (std::size_t t = 0; t < pairs;) {
    std::size_t u = t + 1;
    while (u < pairs && d.abs_r[order[u]] == d.abs_r[order[t]]) ++u;
    const double p = std::isnan(d.abs_r[order[t]]) ? 1.0 : two_sided_p(d.abs_r[order[t]], m);
    for (std::size_t w = t; w < u; ++w) {
      ratio[w] = static_cast<double>(pairs) * p / static_cast<double>(u);
    }
    t = u;
  }
  d.q.assign(pairs, 0.0);
  double carry = 1.0;
  for (std::size_t w = pairs; w-- > 0;) {
    carry = std::min(carry, ratio[w]);
    d.q[order[w]] = carry;
  }
  return d;
}

std::vector<float> planted_matrix(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal(0.0, 0.25);
  std::vector<float> cor(n * n, 1.0f);
  for (std::size_t j = 1; j < n; ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      double r = normal(random);
      if (i % 7 == j % 7) r = 0.6 + 0.5 * r;  // modules
      if ((i * j) % 53 == 0) r = 0.3125;      // exact ties across the matrix
      const float f = static_cast<float>(std::clamp(r, -1.0, 1.0));
      cor[j * n + i] = cor[i * n + j] = f;
    }
  }
  cor[5 * n + 2] = cor[2 * n + 5] = std::nanf("");
  return cor;
}

TEST(BenjaminiHochberg, BinnedPassesEqualTheDirectSortBitForBit) {
  const std::size_t n = 180;
  const std::uint64_t m = 9;
  const std::vector<float> cor = planted_matrix(n, 3);
  const Direct direct = direct_bh(cor, n, m);
  PairSource source;
  source.cor = cor.data();
  source.n = n;
  for (const std::size_t budget : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 30}) {
    SCOPED_TRACE(budget);
    const QValues all = benjamini_hochberg(source, m, direct.abs_r, 0.0, budget);
    for (std::size_t k = 0; k < direct.q.size(); ++k) {
      if (std::isnan(direct.abs_r[k])) continue;
      ASSERT_EQ(all.q[k], direct.q[k]) << "pair " << k << " |r| " << direct.abs_r[k];
    }
    for (const double level : {0.001, 0.05, 0.3}) {
      SCOPED_TRACE(level);
      const QValues cut = benjamini_hochberg(source, m, direct.abs_r, level, budget);
      double smallest = INFINITY;
      std::uint64_t within = 0;
      for (std::size_t k = 0; k < direct.q.size(); ++k) {
        if (direct.q[k] <= level) {
          ASSERT_EQ(cut.q[k], direct.q[k]) << "pair " << k;
          smallest = std::min(smallest, direct.abs_r[k]);
          ++within;
        } else {
          ASSERT_FALSE(cut.q[k] <= level) << "pair " << k;
        }
      }
      EXPECT_GT(within, 0u);
      EXPECT_EQ(cut.abs_r_threshold, smallest);
      EXPECT_EQ(cut.pairs_within, within);
    }
  }
}

TEST(BenjaminiHochberg, PValuesAtTheEdges) {
  EXPECT_EQ(two_sided_p(0.0, 10), 1.0);
  EXPECT_EQ(two_sided_p(1.0, 10), 0.0);
  EXPECT_EQ(two_sided_p(-1.5, 10), 0.0);
  EXPECT_TRUE(std::isnan(two_sided_p(NAN, 10)));
  EXPECT_EQ(two_sided_p(0.5, 30), two_sided_p(-0.5, 30));
  // r = 0.6 on 12 observations: t = 0.6 sqrt(10 / 0.64) = 2.371708..., p from SciPy's t.sf.
  EXPECT_NEAR(two_sided_p(0.6, 12), 0.03916287999999996, 1e-13);
}

}  // namespace
}  // namespace velk::significance

namespace velk::cli {
namespace {

// The double behind each p-value rounds to exactly the float the correlation
// product stored, for lengths around the lane count and past one pass.
TEST(StandardisedDot, RoundsToTheCellOfTheCorrelationProduct) {
  std::mt19937_64 random(11);
  std::normal_distribution<double> normal;
  const std::size_t n = 77;
  for (const std::size_t m :
       {std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{13}, std::size_t{300}}) {
    SCOPED_TRACE(m);
    std::vector<double> z(n * m);
    for (double& v : z) v = normal(random);
    standardise_rows(z.data(), n, m, Method::kPearson, 3);
    const MatrixBuffer cor = correlate_standardised(z.data(), n, m, 3);
    for (std::size_t j = 1; j < n; ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        ASSERT_EQ(static_cast<float>(standardised_dot(z.data() + i * m, z.data() + j * m, m)),
                  cor.at(i, j))
            << i << ", " << j;
      }
    }
  }
}

}  // namespace
}  // namespace velk::cli
