// The tool's correlation product: every kernel gives the portable kernel's
// doubles bit for bit on any thread count, and all stay within 1e-12 of a
// long-double statement of Pearson's and Spearman's correlation.
#include "correlation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "correlation_kernels.h"
#include "dispatch/cpu_features.h"
#include "kernels/every_isa.h"
#include "standardised_dot.h"

namespace velk::cli {
namespace {

// Seeded values: variable v is 0.7 * factor(v mod 3) + noise, so that the
// correlations spread over (-1, 1); with `ties`, small whole numbers. No row
// is constant.
std::vector<double> random_values(std::size_t n, std::size_t m, std::uint64_t seed,
                                  bool ties = false) {
  std::uint64_t state = seed;
  auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(state >> 11) + 0.5) * 0x1.0p-53;
  };
  std::vector<double> factors(3 * m);
  for (double& f : factors) f = uniform() - 0.5;
  std::vector<double> values(n * m);
  for (std::size_t v = 0; v < n; ++v) {
    const double sign = v % 2 == 0 ? 1.0 : -1.0;
    for (std::size_t o = 0; o < m; ++o) {
      const double x = sign * 0.7 * factors[(v % 3) * m + o] + uniform() - 0.5;
      values[v * m + o] = ties ? std::floor(3.0 * x + 3.0) : 10.0 * x + 4.0;
    }
    // A constant row has no correlation: make the first value differ.
    double* row = values.data() + v * m;
    if (std::all_of(row, row + m, [row](double x) { return x == row[0]; })) row[0] += 1.0;
  }
  return values;
}

// All n x n sums of the blocked product, in double: r[i * n + j].
std::vector<double> product(std::vector<double> values, std::size_t n, std::size_t m, Method method,
                            const CorrelationKernels& kernels, unsigned threads) {
  standardise_rows(values.data(), n, m, method, threads);
  std::vector<double> r(n * n, std::nan(""));
  correlate_rows(values.data(), n, m, kernels, threads, [&](const CorrelationBlock& block) {
    for (std::size_t a = 0; a < block.rows; ++a) {
      for (std::size_t b = 0; b < block.cols; ++b) {
        const double x = block.r[a * kCorrelationBlock + b];
        r[(block.i0 + a) * n + block.j0 + b] = x;
        r[(block.j0 + b) * n + block.i0 + a] = x;
      }
    }
  });
  return r;
}

// Average ranks by counting: rank = (values below) + (ties + 1) / 2.
std::vector<long double> oracle_ranks(const double* x, std::size_t m) {
  std::vector<long double> ranks(m);
  for (std::size_t o = 0; o < m; ++o) {
    std::size_t below = 0;
    std::size_t equal = 0;
    for (std::size_t p = 0; p < m; ++p) {
      below += x[p] < x[o] ? 1 : 0;
      equal += x[p] == x[o] ? 1 : 0;
    }
    ranks[o] = static_cast<long double>(below) + static_cast<long double>(equal + 1) / 2.0L;
  }
  return ranks;
}

// The rows in long double, replaced by their ranks for Spearman.
std::vector<std::vector<long double>> oracle_rows(const std::vector<double>& values, std::size_t n,
                                                  std::size_t m, Method method) {
  std::vector<std::vector<long double>> rows(n);
  for (std::size_t v = 0; v < n; ++v) {
    const double* x = values.data() + v * m;
    rows[v] = method == Method::kSpearman ? oracle_ranks(x, m) : std::vector<long double>(x, x + m);
  }
  return rows;
}

// Pearson's r of two rows in long double.
long double oracle(const std::vector<long double>& x, const std::vector<long double>& y) {
  const std::size_t m = x.size();
  long double mx = 0.0L, my = 0.0L;
  for (std::size_t o = 0; o < m; ++o) mx += x[o], my += y[o];
  mx /= static_cast<long double>(m);
  my /= static_cast<long double>(m);
  long double sxy = 0.0L, sxx = 0.0L, syy = 0.0L;
  for (std::size_t o = 0; o < m; ++o) {
    sxy += (x[o] - mx) * (y[o] - my);
    sxx += (x[o] - mx) * (x[o] - mx);
    syy += (y[o] - my) * (y[o] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

void expect_same_bits(const std::vector<double>& expected, const std::vector<double>& actual,
                      const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    std::uint64_t e = 0, a = 0;
    std::memcpy(&e, &expected[k], sizeof e);
    std::memcpy(&a, &actual[k], sizeof a);
    ASSERT_EQ(e, a) << what << ", cell " << k << ": " << expected[k] << " vs " << actual[k];
  }
}

void expect_near_oracle(const std::vector<double>& values, std::size_t n, std::size_t m,
                        Method method, const std::vector<double>& r, double margin) {
  const std::vector<std::vector<long double>> rows = oracle_rows(values, n, m, method);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const auto expected = static_cast<double>(oracle(rows[i], rows[j]));
      ASSERT_NEAR(r[i * n + j], expected, margin) << "pair " << i << ", " << j;
    }
    ASSERT_NEAR(r[i * n + i], 1.0, margin) << "variable " << i;
  }
}

struct Size {
  std::size_t n;  // variables
  std::size_t m;  // observations
  const char* why;
};

// Sizes around the block (72 variables), the pass (256 observations) and the
// lanes (4 observations).
const Size kSizes[] = {
    {1, 2, "one variable: only the padded block"},
    {2, 2, "two observations: r is +-1"},
    {3, 7, "observations not a multiple of 4"},
    {71, 4, "one step, block minus one"},
    {72, 21, "exactly one block"},
    {73, 22, "block plus one"},
    {4, 256, "exactly one pass"},
    {6, 257, "pass plus one"},
    {145, 9, "three blocks, the last of one variable"},
    {5, 518, "two full passes and a short one, ending in a partial step"},
};

// One instance per instruction set the library is compiled for: the tool's
// correlation kernels are built for the same sets, so each one the
// processor runs must have a table.
class CorrelationKernelTest : public ::testing::TestWithParam<detail::Isa> {
 protected:
  const CorrelationKernels* kernels() {
    const CorrelationKernels* k = correlation_kernels_for(GetParam());
    if (k == nullptr) {
      ADD_FAILURE() << "no correlation kernels for " << detail::isa_name(GetParam());
    }
    return k;
  }
  void SetUp() override {
    if (!detail::cpu_runs(GetParam())) {
      GTEST_SKIP() << "this processor cannot run the " << detail::isa_name(GetParam())
                   << " kernels";
    }
    ASSERT_NE(kernels(), nullptr);
    EXPECT_STREQ(kernels()->name, detail::isa_name(GetParam()));
  }
};

// Each kernel, on 1 and 3 threads, gives the portable kernel's single-thread
// doubles, and those are within 1e-12 of the long-double oracle.
TEST_P(CorrelationKernelTest, MatchesPortableBitForBitAndTheOracle) {
  const CorrelationKernels& portable = *correlation_kernels_for(detail::Isa::kPortable);
  for (const Size& size : kSizes) {
    for (const Method method : {Method::kPearson, Method::kSpearman}) {
      const std::vector<double> values =
          random_values(size.n, size.m, 17 + size.n, method == Method::kSpearman);
      const std::vector<double> reference = product(values, size.n, size.m, method, portable, 1);
      expect_near_oracle(values, size.n, size.m, method, reference, 1e-12);
      for (const unsigned threads : {1u, 3u}) {
        std::ostringstream what;
        what << size.why << ", " << (method == Method::kPearson ? "Pearson" : "Spearman") << ", "
             << threads << " threads";
        expect_same_bits(reference, product(values, size.n, size.m, method, *kernels(), threads),
                         what.str());
      }
    }
  }
}

// Rows scaled by 1e150, 1e-150 or 1e300 correlate as the unscaled rows do,
// and a power-of-two scale changes no bit.
TEST_P(CorrelationKernelTest, ExtremeMagnitudesCorrelateLikeOrdinaryValues) {
  constexpr std::size_t kN = 6;
  constexpr std::size_t kM = 37;
  const std::vector<double> values = random_values(kN, kM, 5);
  const std::vector<double> plain = product(values, kN, kM, Method::kPearson, *kernels(), 2);
  const double scales[] = {1e150, 1e-150, 1e300, 1e-300};
  std::vector<double> scaled = values;
  for (std::size_t v = 0; v < kN; ++v) {
    for (std::size_t o = 0; o < kM; ++o) scaled[v * kM + o] *= scales[v % 4];
  }
  const std::vector<double> r = product(scaled, kN, kM, Method::kPearson, *kernels(), 2);
  for (std::size_t k = 0; k < r.size(); ++k) ASSERT_NEAR(r[k], plain[k], 1e-12) << "cell " << k;
  expect_near_oracle(values, kN, kM, Method::kPearson, r, 1e-12);

  std::vector<double> powers = values;
  for (std::size_t v = 0; v < kN; ++v) {
    for (std::size_t o = 0; o < kM; ++o) {
      powers[v * kM + o] = std::ldexp(powers[v * kM + o], v % 2 == 0 ? 900 : -900);
    }
  }
  expect_same_bits(plain, product(powers, kN, kM, Method::kPearson, *kernels(), 2),
                   "rows scaled by 2^900 and 2^-900");
}

// One pair's dot product, as the p-values of the links take it: every
// kernel gives standardised_dot()'s bits, for lengths around the four lanes
// and values of every magnitude.
TEST_P(CorrelationKernelTest, PairDotIsTheStandardisedDotBitForBit) {
  std::mt19937_64 rng(91);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-600, 600);
  for (std::size_t m = 0; m <= 140; ++m) {
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<double> a(m);
      std::vector<double> b(m);
      for (std::size_t o = 0; o < m; ++o) {
        a[o] = trial == 3 ? std::ldexp(u(rng), exponent(rng)) : u(rng);
        b[o] = trial == 3 ? std::ldexp(u(rng), exponent(rng)) : u(rng);
      }
      const double want = standardised_dot(a.data(), b.data(), m);
      const double got = kernels()->pair_dot(a.data(), b.data(), m);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
          << "m " << m << ", trial " << trial;
    }
  }
}

// Rows of the matrix from any first row, against every variable, hold the
// bits of the whole matrix's cells: the row blocks then start off the grid
// of the matrix's blocks, and the last ones end inside a block.
TEST_P(CorrelationKernelTest, RowRangesHoldTheMatrixCellsBitForBit) {
  struct Range {
    std::size_t first;
    std::size_t count;
  };
  const std::size_t n = 160;
  for (const std::size_t m : {std::size_t{3}, std::size_t{37}, std::size_t{300}}) {
    std::vector<double> z = random_values(n, m, 500 + m, m == 3);
    standardise_rows(z.data(), n, m, Method::kPearson, 2);
    const MatrixBuffer cor = correlate_standardised(z.data(), n, m, 2);
    for (const Range r : {Range{0, n}, Range{0, 1}, Range{1, 72}, Range{71, 2}, Range{72, 73},
                          Range{100, 60}, Range{159, 1}}) {
      for (const unsigned threads : {1u, 3u}) {
        std::vector<float> rows(r.count * n, std::nanf(""));
        correlate_row_range(z.data(), n, m, r.first, r.count, *kernels(), threads, rows.data());
        for (std::size_t a = r.first; a < r.first + r.count; ++a) {
          for (std::size_t j = 0; j < n; ++j) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(rows[(a - r.first) * n + j]),
                      std::bit_cast<std::uint32_t>(cor.at(a, j)))
                << "m " << m << ", rows " << r.first << " + " << r.count << ", cell " << a << ", "
                << j << ", " << threads << " thread(s)";
          }
        }
      }
    }
  }
}

VELK_INSTANTIATE_FOR_EVERY_ISA(CorrelationKernelTest);

// The correlation and the pruning run on the same instruction set: the one
// the library selects for its own kernels. A set that is not compiled in, or
// that this processor cannot run, has no table.
TEST(CorrelationDispatch, PicksTheInstructionSetTheLibrarySelects) {
  EXPECT_STREQ(correlation_kernels().name, detail::isa_name(detail::selected_isa()));
  for (const detail::Isa isa : {detail::Isa::kPortable, detail::Isa::kAvx2}) {
    const auto compiled = detail::compiled_isas();
    const bool built = std::find(compiled.begin(), compiled.end(), isa) != compiled.end();
    EXPECT_EQ(correlation_kernels_for(isa) != nullptr, built && detail::cpu_runs(isa))
        << detail::isa_name(isa);
  }
}

// The float matrix is the product rounded once, symmetric with a unit
// diagonal, and the in-place variant gives the same bits, leaving the values
// empty.
TEST(Correlate, RoundsTheProductOnceAndInPlaceAgrees) {
  constexpr std::size_t kN = 80;
  constexpr std::size_t kM = 21;
  ExpressionTable table;
  // Names do not matter here.
  table.variables.assign(kN, "v");
  table.observations.assign(kM, "s");
  table.values = random_values(kN, kM, 3);
  const std::vector<double> r =
      product(table.values, kN, kM, Method::kPearson, correlation_kernels(), 1);
  const MatrixBuffer cor = correlate(table, Method::kPearson, 3);
  ASSERT_EQ(cor.order(), static_cast<std::int32_t>(kN));
  for (std::size_t i = 0; i < kN; ++i) {
    for (std::size_t j = 0; j < kN; ++j) {
      const float expected = i == j ? 1.0f : static_cast<float>(r[i * kN + j]);
      ASSERT_EQ(cor.at(i, j), expected) << i << ", " << j;
    }
  }
  const MatrixBuffer in_place = correlate_in_place(table, Method::kPearson, 4);
  EXPECT_TRUE(table.values.empty());
  EXPECT_EQ(table.variables.size(), kN);
  EXPECT_EQ(std::memcmp(cor.data(), in_place.data(), cor.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace velk::cli
