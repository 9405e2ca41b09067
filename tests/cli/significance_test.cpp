// Benjamini-Hochberg q-values from the binned passes, against the direct
// computation that sorts every pair and against the earlier passes that
// computed p for every pair of an unsettled bin: the same values bit for
// bit, whatever the memory budget (one bin per pass, or all at once), the
// threads, the level and whether the requested pairs' p-values are given.
#include "significance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "correlation_kernels.h"
#include "matrix_buffer.h"
#include "significance_reference.h"
#include "standardised_dot.h"
#include "threads.h"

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

bool same_bits(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A matrix of correlations of seeded random measurements, as the tool
// computes them: the float cells, and each pair's double behind them (pairs
// of equal float |r| mostly differ in double, as in real data).
struct Measured {
  std::vector<double> z;
  cli::MatrixBuffer cor;
};

enum class Shape {
  kNoise,      // independent rows: few pairs within a level
  kModules,    // groups of rows sharing a signal: many pairs within it
  kTies,       // measurements on a few levels: many pairs of equal |r|
  kSaturated,  // every row the same signal: all pairs within any level
};

Measured measured_matrix(std::size_t n, std::size_t m, Shape shape, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal;
  Measured d;
  d.z.resize(n * m);
  std::vector<double> signal(8 * m);
  for (double& v : signal) v = normal(random);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t o = 0; o < m; ++o) {
      double v = normal(random);
      switch (shape) {
        case Shape::kNoise:
          break;
        case Shape::kModules:
          v += (i % 3 == 0 ? 0.0 : 1.5) * signal[(i % 8) * m + o];
          break;
        case Shape::kTies:
          v = std::round(v);
          break;
        case Shape::kSaturated:
          v = signal[o] + 1e-3 * v;
          break;
      }
      d.z[i * m + o] = v;
    }
  }
  cli::standardise_rows(d.z.data(), n, m, cli::Method::kPearson, 1);
  d.cor = cli::correlate_standardised(d.z.data(), n, m, 1);
  return d;
}

TEST(BenjaminiHochberg, SkippedPValuesLeaveEveryResultAsTheReferenceHasIt) {
  struct Case {
    const char* what;
    std::size_t n;
    std::size_t m;
    Shape shape;
    bool nan_cells;
    bool every_setting;  // else two levels, several passes
  };
  // Orders from one pair to past one chunk of columns (about 2^20 pairs),
  // observation counts from the smallest the t test allows to many.
  const Case cases[] = {
      {"two variables", 2, 5, Shape::kModules, false, true},
      {"noise, 4 observations", 60, 4, Shape::kNoise, false, true},
      {"modules, 12 observations", 150, 12, Shape::kModules, false, true},
      {"ties, NaN cells", 120, 9, Shape::kTies, true, true},
      {"modules, 128 observations", 250, 128, Shape::kModules, false, true},
      {"noise, 1000 observations", 90, 1000, Shape::kNoise, false, true},
      {"saturated", 70, 30, Shape::kSaturated, false, true},
      {"modules, two chunks", 1450, 7, Shape::kModules, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Measured d = measured_matrix(c.n, c.m, c.shape, c.n * 31 + c.m);
    std::mt19937_64 random(c.n);
    if (c.nan_cells) {
      for (int k = 0; k < 40; ++k) {
        const std::size_t i = random() % c.n;
        const std::size_t j = random() % c.n;
        if (i != j) d.cor.at(i, j) = d.cor.at(j, i) = std::nanf("");
      }
    }
    const double* z = d.z.data();
    const std::size_t m = c.m;
    PairSource source;
    source.cor = d.cor.data();
    source.n = c.n;
    source.exact = [&](std::size_t i, std::size_t j) {
      const double r = cli::standardised_dot(z + i * m, z + j * m, m);
      return std::isnan(d.cor.at(i, j)) ? std::nan("") : r;
    };
    // About a third of the pairs are requested, as the links a pruning
    // keeps; their p-values go with them in half the calls.
    std::vector<double> abs_r;
    std::vector<double> p;
    for (std::size_t j = 1; j < c.n; ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        if (random() % 3 != 0 || std::isnan(d.cor.at(i, j))) continue;
        abs_r.push_back(std::fabs(source.exact(i, j)));
        p.push_back(two_sided_p(abs_r.back(), m));
      }
    }
    const std::vector<double> levels = c.every_setting
                                           ? std::vector<double>{0.0, 1e-6, 0.001, 0.05, 0.3, 1.0}
                                           : std::vector<double>{0.0, 0.05};
    for (const double level : levels) {
      SCOPED_TRACE(level);
      // Passes of about a seventh of the pairs each, or one pass.
      const std::size_t pairs = c.n * (c.n - 1) / 2;
      std::vector<std::size_t> budgets{pairs * 16 / 7};
      if (c.every_setting) budgets.push_back(std::size_t{1} << 30);
      for (const std::size_t budget : budgets) {
        SCOPED_TRACE(budget);
        const QValues want = reference::benjamini_hochberg(source, m, abs_r, level, budget);
        for (const unsigned threads : {1u, 2u, 7u}) {
          SCOPED_TRACE(threads);
          PairSource shared = source;
          if (threads > 1) {
            shared.run = [threads](std::size_t count,
                                   const std::function<void(std::size_t)>& task) {
              host::run_queue(threads, count, task);
            };
          }
          const QValues got = benjamini_hochberg(shared, m, abs_r, level, budget,
                                                 threads == 1 ? std::vector<double>{} : p);
          EXPECT_TRUE(same_bits(got.abs_r_threshold, want.abs_r_threshold))
              << got.abs_r_threshold << " against " << want.abs_r_threshold;
          EXPECT_EQ(got.pairs_within, want.pairs_within);
          ASSERT_EQ(got.q.size(), want.q.size());
          for (std::size_t k = 0; k < want.q.size(); ++k) {
            ASSERT_TRUE(same_bits(got.q[k], want.q[k]))
                << "request " << k << " |r| " << abs_r[k] << ": " << got.q[k] << " against "
                << want.q[k];
          }
        }
      }
    }
  }
}

// The codes link_q_values leaves for the links of a pruned copy of the
// matrix decode, with each link's own p-value, to the bits of
// benjamini_hochberg's q-values for the links' |r|, and the threshold and
// the pairs within are its own: for links spread evenly, links only among
// the weaker pairs (so that whole bins hold none at their strong end), every
// pair, one pass per bin or one in all, on one thread or seven.
TEST(BenjaminiHochberg, LinkCodesDecodeToTheQValuesOfTheLinks) {
  struct Case {
    const char* what;
    std::size_t n;
    std::size_t m;
    Shape shape;
    bool nan_cells;
    bool every_setting;  // else links among the weaker pairs, one level, several passes,
                         // seven threads
  };
  const Case cases[] = {
      {"noise, 3 observations", 80, 3, Shape::kNoise, false, true},
      {"noise, 4 observations", 60, 4, Shape::kNoise, false, true},
      {"modules, 12 observations", 150, 12, Shape::kModules, false, true},
      {"ties, NaN cells", 120, 9, Shape::kTies, true, true},
      {"modules, 128 observations", 250, 128, Shape::kModules, false, true},
      {"saturated", 70, 30, Shape::kSaturated, false, true},
      {"modules, two chunks", 1450, 7, Shape::kModules, false, false},
  };
  enum class Links { kEveryThird, kWeakerOnly, kAll };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Measured d = measured_matrix(c.n, c.m, c.shape, c.n * 17 + c.m);
    std::mt19937_64 random(c.n + 5);
    if (c.nan_cells) {
      for (int k = 0; k < 40; ++k) {
        const std::size_t i = random() % c.n;
        const std::size_t j = random() % c.n;
        if (i != j) d.cor.at(i, j) = d.cor.at(j, i) = std::nanf("");
      }
    }
    const double* z = d.z.data();
    const std::size_t m = c.m;
    PairSource source;
    source.cor = d.cor.data();
    source.n = c.n;
    source.exact = [&](std::size_t i, std::size_t j) {
      const double r = cli::standardised_dot(z + i * m, z + j * m, m);
      return std::isnan(d.cor.at(i, j)) ? std::nan("") : r;
    };
    double strongest = 0.0;
    for (std::size_t j = 1; j < c.n; ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        const float r = std::fabs(d.cor.at(i, j));
        if (!std::isnan(r)) strongest = std::max(strongest, static_cast<double>(r));
      }
    }
    const std::vector<Links> patterns =
        c.every_setting ? std::vector<Links>{Links::kEveryThird, Links::kWeakerOnly, Links::kAll}
                        : std::vector<Links>{Links::kWeakerOnly};
    for (const Links pattern : patterns) {
      SCOPED_TRACE(static_cast<int>(pattern));
      cli::MatrixBuffer adj(static_cast<std::int32_t>(c.n));
      std::fill(adj.data(), adj.data() + c.n * c.n, 0.0f);
      std::vector<double> abs_r;  // of the links, in column order
      std::vector<double> p;      // their p-values
      for (std::size_t j = 1; j < c.n; ++j) {
        for (std::size_t i = 0; i < j; ++i) {
          const float r = d.cor.at(i, j);
          const bool link = pattern == Links::kAll ||
                            (pattern == Links::kEveryThird && random() % 3 == 0) ||
                            (pattern == Links::kWeakerOnly && random() % 2 == 0 &&
                             !(static_cast<double>(std::fabs(r)) > 0.7 * strongest));
          if (!link || r == 0.0f) continue;  // a zero cell is no link
          adj.at(i, j) = adj.at(j, i) = r;
          abs_r.push_back(std::fabs(source.exact(i, j)));
          p.push_back(two_sided_p(source.exact(i, j), m));
        }
      }
      const std::size_t pairs = c.n * (c.n - 1) / 2;
      const std::vector<double> levels =
          c.every_setting ? std::vector<double>{0.0, 1e-6, 0.05, 1.0} : std::vector<double>{0.05};
      for (const double level : levels) {
        SCOPED_TRACE(level);
        // Passes of about a seventh of the pairs; at 0.05 also one pass, and
        // (on small orders) one pass per bin.
        std::vector<std::size_t> budgets{pairs * 20 / 7};
        if (c.every_setting && level == 0.05) budgets.push_back(std::size_t{1} << 30);
        if (c.every_setting && level == 0.05 && c.n <= 150) budgets.push_back(1);
        for (const std::size_t budget : budgets) {
          SCOPED_TRACE(budget);
          const QValues want = benjamini_hochberg(source, m, abs_r, level, budget);
          // Seven threads on the passes of a seventh of the pairs.
          std::vector<unsigned> thread_counts{1u};
          if (budget == budgets.front()) {
            thread_counts =
                c.every_setting ? std::vector<unsigned>{1u, 7u} : std::vector<unsigned>{7u};
          }
          for (const unsigned threads : thread_counts) {
            SCOPED_TRACE(threads);
            PairSource shared = source;
            if (threads > 1) {
              shared.run = [threads](std::size_t count,
                                     const std::function<void(std::size_t)>& task) {
                host::run_queue(threads, count, task);
              };
            }
            std::vector<std::uint32_t> code(c.n * c.n, 0);
            std::vector<std::atomic<int>> visits(c.n * c.n);
            const QValueCodes got =
                link_q_values(shared, m, adj.data(), level, budget,
                              [&](std::size_t i, std::size_t j, std::uint32_t v) {
                                code[j * c.n + i] = v;
                                ++visits[j * c.n + i];
                              });
            EXPECT_TRUE(same_bits(got.abs_r_threshold, want.abs_r_threshold))
                << got.abs_r_threshold << " against " << want.abs_r_threshold;
            EXPECT_EQ(got.pairs_within, want.pairs_within);
            std::size_t k = 0;
            for (std::size_t j = 1; j < c.n; ++j) {
              for (std::size_t i = 0; i < j; ++i) {
                const bool link = adj.at(i, j) != 0.0f;
                ASSERT_EQ(visits[j * c.n + i].load(), link ? 1 : 0) << i << ", " << j;
                if (!link) continue;
                const double q = got.q(code[j * c.n + i], p[k]);
                ASSERT_TRUE(same_bits(q, want.q[k]))
                    << "link " << i << ", " << j << " |r| " << abs_r[k] << ": " << q << " against "
                    << want.q[k];
                ++k;
              }
            }
          }
        }
      }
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
