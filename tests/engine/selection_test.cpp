// The link selection of the host engine: the screen kernels against each
// other, the early-stopping scan against its one-k-at-a-time definition, the
// tiled selection against a per-link statement of the test, and top-k on a
// fixture worked out by hand.
#include "selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "selection_kernels.h"
#include "threads.h"

namespace velk::selection {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A random symmetric correlation-like matrix: a few factors plus noise, so
// that partial correlations spread over (-1, 1); unit diagonal.
std::vector<float> random_correlations(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  constexpr std::size_t m = 24;
  std::vector<double> x(n * m);
  std::vector<double> f(3 * m);
  for (double& v : f) v = normal(gen);
  for (std::size_t v = 0; v < n; ++v) {
    for (std::size_t o = 0; o < m; ++o) {
      x[v * m + o] = 0.8 * f[(v % 3) * m + o] + normal(gen);
    }
  }
  for (std::size_t v = 0; v < n; ++v) {
    double mean = 0.0;
    for (std::size_t o = 0; o < m; ++o) mean += x[v * m + o];
    mean /= m;
    double norm = 0.0;
    for (std::size_t o = 0; o < m; ++o) {
      x[v * m + o] -= mean;
      norm += x[v * m + o] * x[v * m + o];
    }
    for (std::size_t o = 0; o < m; ++o) x[v * m + o] /= std::sqrt(norm);
  }
  std::vector<float> cor(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double dot = 0.0;
      for (std::size_t o = 0; o < m; ++o) dot += x[i * m + o] * x[j * m + o];
      cor[j * n + i] = i == j ? 1.0f : static_cast<float>(dot);
    }
  }
  return cor;
}

TEST(SelectionKernels, EveryKernelGivesThePortableAnswer) {
  const SelectionKernels* portable = selection_kernels_for("portable");
  ASSERT_NE(portable, nullptr);
  const SelectionKernels* avx2 = selection_kernels_for("avx2");
  if (avx2 == nullptr) GTEST_SKIP() << "AVX2 is not compiled in or this CPU lacks it";
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // Special cells: |r| = 1 (den = 0), NaN, 0, and a value equal to rij.
  const float specials[] = {1.0f, -1.0f, kNaN, 0.0f, 0.5f};
  for (const std::size_t count : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 17u, 64u, 67u, 256u}) {
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<float> ci(count), cj(count);
      for (std::size_t k = 0; k < count; ++k) {
        ci[k] = value(gen);
        cj[k] = value(gen);
        if (gen() % 8 == 0) ci[k] = specials[gen() % 5];
        if (gen() % 8 == 0) cj[k] = specials[gen() % 5];
      }
      const double rij = trial % 7 == 0 ? 0.5 : static_cast<double>(value(gen));
      // Screens around the values at hand, so that the answer changes often,
      // and one exactly at a third node's num / den (a tie of the strict <).
      double screen = static_cast<double>(trial % 10) / 40.0;
      if (count > 0 && trial % 3 == 0) {
        const double a = ci[0], b = cj[0];
        const double d = rij - a * b;
        const double den = (1.0 - a * a) * (1.0 - b * b);
        if (den > 0.0) screen = d * d / den;
      }
      EXPECT_EQ(avx2->screened(ci.data(), cj.data(), count, rij, screen),
                portable->screened(ci.data(), cj.data(), count, rij, screen))
          << "count " << count << " trial " << trial;
      // The minimum, from +inf and from a best already below some values.
      for (const double best : {std::numeric_limits<double>::infinity(), screen}) {
        const double fast = avx2->smallest(ci.data(), cj.data(), count, rij, best);
        const double slow = portable->smallest(ci.data(), cj.data(), count, rij, best);
        EXPECT_EQ(std::memcmp(&fast, &slow, sizeof fast), 0)
            << "count " << count << " trial " << trial << ": " << fast << " " << slow;
      }
    }
  }
}

TEST(SelectionKernels, ThirdNodesWithoutAPartialCorrelationNeverCount) {
  // den <= 0 (|r| = 1) and NaN cells give no value, whatever the screen.
  const float ci[] = {1.0f, kNaN, -1.0f, 0.3f, 1.0f};
  const float cj[] = {0.2f, 0.1f, 0.9f, kNaN, 1.0f};
  for (const char* isa : {"portable", "avx2"}) {
    const SelectionKernels* kernels = selection_kernels_for(isa);
    if (kernels == nullptr) continue;
    EXPECT_FALSE(kernels->screened(ci, cj, 5, 0.5, 1e9)) << isa;
    EXPECT_EQ(kernels->smallest(ci, cj, 5, 0.5, 2.0), 2.0) << isa;
  }
}

TEST(SelectionScan, EarlyStopGivesTheDefinitionsResult) {
  for (const std::size_t n : {2u, 3u, 5u, 65u, 130u, 300u}) {
    const std::vector<float> cor = random_correlations(n, static_cast<unsigned>(n));
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const double rij = cor[j * n + i];
        for (const double screen : {0.0, 0.001, 0.01, 0.05}) {
          const double fast =
              smallest_partial_square(cor.data() + i * n, cor.data() + j * n, n, i, j, rij, screen);
          const double slow = smallest_partial_square_reference(
              cor.data() + i * n, cor.data() + j * n, n, i, j, rij, screen);
          ASSERT_EQ(fast, slow) << n << " " << i << " " << j << " " << screen;
        }
      }
    }
  }
}

TEST(SelectionScan, ExactMinimumOnAHandFixture) {
  // Nodes 0, 1 and two third nodes: r01 = 0.5; r02 = r12 = 0.5 gives
  // (0.5 - 0.25)^2 / 0.75^2 = 1/9; node 3 with r03 = 0, r13 = 0.5 gives
  // 0.25 / 0.75 = 1/3. The minimum is 1/9; a screen above it screens out.
  const float c0[] = {1.0f, 0.5f, 0.5f, 0.0f};
  const float c1[] = {0.5f, 1.0f, 0.5f, 0.5f};
  EXPECT_DOUBLE_EQ(smallest_partial_square(c0, c1, 4, 0, 1, 0.5, 0.0), 1.0 / 9.0);
  EXPECT_EQ(smallest_partial_square(c0, c1, 4, 0, 1, 0.5, 0.2), -1.0);
  // No third node: +inf.
  EXPECT_EQ(smallest_partial_square(c0, c1, 2, 0, 1, 0.5, 0.2),
            std::numeric_limits<double>::infinity());
}

TEST(SelectionFisher, PValuesAndTheScreenAgree) {
  // z = atanh(s) sqrt(m - order - 3): s = tanh(1.959963984540054 / 5) at
  // m = 29, order 1, is the two-sided 5 % point.
  const double s = std::tanh(1.959963984540054 / 5.0);
  EXPECT_NEAR(fisher_p(s, 29, 1), 0.05, 1e-12);
  EXPECT_EQ(fisher_p(1.0, 29, 1), 0.0);
  EXPECT_EQ(fisher_p(0.0, 29, 0), 1.0);
  EXPECT_EQ(fisher_p(std::nan(""), 29, 0), 1.0);
  for (const std::uint64_t m : {5u, 12u, 50u, 1000u, 100000u}) {
    for (const double level : {1e-8, 1e-4, 0.01, 0.05, 0.5}) {
      const double screen = screen_square(m, level);
      // Just below the screen the p-value is above the level; at the exact
      // critical value it is the level.
      EXPECT_GT(fisher_p(std::sqrt(screen), m, 1), level) << m << " " << level;
      EXPECT_NEAR(fisher_p(std::sqrt(screen / (1.0 - 1e-9)), m, 1), level, level * 1e-6);
    }
  }
  EXPECT_EQ(screen_square(50, 1.0), 0.0);
}

// The selection as its contract states it, link by link on one thread:
// returns the pairs kept, (i, j) with i < j. With `grow`, the pairs closing
// a triangle of kept links whose |r| is at least `min_abs` are tested too.
// Level 0: the cut of the largest estimated F1, each test at 0.05.
std::set<std::pair<std::size_t, std::size_t>> reference_selection(
    const std::vector<float>& cor, std::size_t n, std::uint64_t m, double level,
    const std::vector<Link>& links, bool grow = false, float min_abs = 0.0f) {
  const bool adaptive = level == 0.0;
  if (adaptive) level = 0.05;
  using Pair = std::pair<std::size_t, std::size_t>;
  std::map<Pair, double> p;
  std::set<Pair> known;
  const auto test = [&](std::size_t i, std::size_t j) {
    const double rij = cor[j * n + i];
    const double v = smallest_partial_square_reference(cor.data() + i * n, cor.data() + j * n, n, i,
                                                       j, rij, 0.0);
    const double p0 = fisher_p(rij, m, 0);
    p[{i, j}] = std::isinf(v) ? p0 : std::max(p0, fisher_p(std::sqrt(v), m, 1));
  };
  for (const Link& l : links) {
    known.insert({l.i, l.j});
    test(l.i, l.j);
  }
  const auto bh = [&] {
    std::vector<double> sorted;
    for (const auto& [pair, value] : p) {
      if (value <= level) sorted.push_back(value);
    }
    std::sort(sorted.begin(), sorted.end());
    double cut = -1.0;
    const double pairs = static_cast<double>(n * (n - 1)) / 2;
    if (adaptive) {
      // t(r) = r - pairs p(r), T = max t(r); the first r of largest
      // 2 t(r) / (r + T).
      double most = 0.0;
      for (std::size_t r = 1; r <= sorted.size(); ++r) {
        most = std::max(most, static_cast<double>(r) - pairs * sorted[r - 1]);
      }
      double best = 0.0;
      for (std::size_t r = 1; most > 0.0 && r <= sorted.size(); ++r) {
        const double f = 2.0 * (static_cast<double>(r) - pairs * sorted[r - 1]) /
                         (static_cast<double>(r) + most);
        if (f > best) {
          best = f;
          cut = sorted[r - 1];
        }
      }
    }
    for (std::size_t r = sorted.size(); !adaptive && r > 0; --r) {
      // Every pair of the matrix counts in Benjamini-Hochberg, tested or not.
      if (sorted[r - 1] <=
          level * static_cast<double>(r) / (static_cast<double>(n * (n - 1)) / 2)) {
        cut = sorted[r - 1];
        break;
      }
    }
    std::set<Pair> kept;
    for (const auto& [pair, value] : p) {
      if (value <= cut) kept.insert(pair);
    }
    return kept;
  };
  std::set<Pair> kept = bh();
  for (unsigned round = 0; grow && round < kWedgeRounds; ++round) {
    std::vector<std::vector<std::size_t>> near(n);
    for (const auto& [i, j] : kept) {
      near[i].push_back(j);
      near[j].push_back(i);
    }
    std::set<Pair> wedges;
    for (std::size_t k = 0; k < n; ++k) {
      if (near[k].size() < 2 || near[k].size() > kMaxWedgeDegree) continue;
      for (const std::size_t a : near[k]) {
        for (const std::size_t b : near[k]) {
          if (a < b && known.count({a, b}) == 0) wedges.insert({a, b});
        }
      }
    }
    known.insert(wedges.begin(), wedges.end());
    bool added = false;
    for (const auto& [a, b] : wedges) {
      if (!(std::fabs(cor[b * n + a]) >= min_abs)) continue;
      test(a, b);
      added = true;
    }
    if (!added) break;
    kept = bh();
  }
  std::set<Pair> result;
  for (const auto& [i, j] : kept) {
    const double s = smallest_second_order_partial(cor.data(), n, i, j);
    if (m >= 6 && !std::isinf(s) && fisher_p(s, m, 2) > level) continue;
    const double t = smallest_third_order_partial(cor.data(), n, i, j);
    if (m >= 7 && !std::isinf(t) && fisher_p(t, m, 3) > level) continue;
    result.insert({i, j});
  }
  return result;
}

std::set<std::pair<std::size_t, std::size_t>> kept_pairs(const std::vector<Link>& links,
                                                         const std::vector<char>& keep) {
  std::set<std::pair<std::size_t, std::size_t>> kept;
  for (std::size_t l = 0; l < links.size(); ++l) {
    if (keep[l]) kept.insert({links[l].i, links[l].j});
  }
  return kept;
}

TEST(SelectLinks, TilesAndThreadsKeepTheLinksOfThePerLinkTest) {
  for (const std::size_t n : {3u, 64u, 65u, 200u}) {
    const std::vector<float> cor = random_correlations(n, 100 + static_cast<unsigned>(n));
    std::vector<Link> all;
    std::vector<float> value;
    gather_links(cor.data(), n, all, value);  // every pair: the diagonal is skipped
    ASSERT_EQ(all.size(), n * (n - 1) / 2);
    for (const double level : {0.001, 0.05, 1.0, 0.0}) {
      const auto expected = reference_selection(cor, n, 24, level, all);
      for (const unsigned threads : {1u, 3u, 8u}) {
        std::vector<Link> links = all;
        std::vector<char> keep(links.size(), 1);
        const significance::TaskRunner run =
            [threads](std::size_t count, const std::function<void(std::size_t)>& task) {
              host::run_queue(threads, count, task);
            };
        const SelectOutcome outcome = select_links(cor.data(), n, 24, level, links, keep, run,
                                                   [](std::size_t, std::size_t) { return true; });
        EXPECT_EQ(kept_pairs(links, keep), expected) << n << " " << level << " " << threads;
        EXPECT_EQ(outcome.tested, all.size());
        EXPECT_EQ(outcome.added, 0u);  // every pair is a link already
        EXPECT_EQ(outcome.kept, expected.size());
      }
    }
  }
}

// Links of a sparse network (the pairs of |r| above a bound, as a pruning
// would leave some of them): the pairs closing triangles of kept links join
// the test, on every thread count as on one, and only those admitted.
TEST(SelectLinks, PairsClosingTrianglesJoinTheTest) {
  // Many observations, so that many links are kept and close triangles.
  constexpr std::uint64_t kObservations = 2000;
  for (const std::size_t n : {40u, 130u}) {
    const std::vector<float> cor = random_correlations(n, 7 + static_cast<unsigned>(n));
    std::vector<Link> all;
    std::vector<float> value;
    gather_links(cor.data(), n, all, value);
    std::vector<Link> given;
    for (std::size_t l = 0; l < all.size(); ++l) {
      if (std::fabs(value[l]) > 0.45f && (all[l].i + all[l].j) % 3 != 0) given.push_back(all[l]);
    }
    for (const auto& [level, min_abs] :
         std::vector<std::pair<double, float>>{{0.05, 0.0f}, {0.05, 0.3f}, {0.0, 0.0f}}) {
      const auto expected = reference_selection(cor, n, kObservations, level, given, true, min_abs);
      std::uint64_t added_kept = 0;
      for (const auto& pair : expected) {
        const bool was_given = std::any_of(given.begin(), given.end(), [&](const Link& l) {
          return l.i == pair.first && l.j == pair.second;
        });
        added_kept += was_given ? 0u : 1u;
      }
      EXPECT_GT(added_kept, 0u) << n;
      for (const unsigned threads : {1u, 4u}) {
        std::vector<Link> links = given;
        std::vector<char> keep(links.size(), 1);
        const significance::TaskRunner run =
            [threads](std::size_t count, const std::function<void(std::size_t)>& task) {
              host::run_queue(threads, count, task);
            };
        const SelectOutcome outcome = select_links(
            cor.data(), n, kObservations, level, links, keep, run,
            [&](std::size_t a, std::size_t b) { return std::fabs(cor[b * n + a]) >= min_abs; });
        EXPECT_EQ(kept_pairs(links, keep), expected)
            << n << " " << level << " " << min_abs << " " << threads;
        EXPECT_EQ(outcome.added_kept, added_kept);
        EXPECT_EQ(outcome.added, links.size() - given.size());
        for (std::size_t l = given.size(); l < links.size(); ++l) {
          EXPECT_GE(std::fabs(cor[links[l].j * n + links[l].i]), min_abs);
        }
      }
    }
    // Without admit, only the links given are tested.
    std::vector<Link> links = given;
    std::vector<char> keep(links.size(), 1);
    const SelectOutcome outcome = select_links(cor.data(), n, kObservations, 0.05, links, keep, {});
    EXPECT_EQ(links.size(), given.size());
    EXPECT_EQ(outcome.added, 0u);
    EXPECT_EQ(kept_pairs(links, keep), reference_selection(cor, n, kObservations, 0.05, given));
  }
}

TEST(SelectLinks, LinksAlreadyRemovedAreNeitherTestedNorCounted) {
  const std::size_t n = 50;
  const std::vector<float> cor = random_correlations(n, 3);
  std::vector<Link> links;
  std::vector<float> value;
  gather_links(cor.data(), n, links, value);
  std::vector<char> keep(links.size(), 1);
  for (std::size_t l = 0; l < links.size(); l += 2) keep[l] = 0;
  std::vector<Link> odd;
  for (std::size_t l = 1; l < links.size(); l += 2) odd.push_back(links[l]);
  const auto expected = reference_selection(cor, n, 24, 0.05, odd);
  // A removed link is known: it is never added back.
  const SelectOutcome outcome = select_links(cor.data(), n, 24, 0.05, links, keep, {},
                                             [](std::size_t, std::size_t) { return true; });
  EXPECT_EQ(outcome.tested, odd.size());
  EXPECT_EQ(outcome.added, 0u);
  EXPECT_EQ(kept_pairs(links, keep), expected);
}

// The smallest second-order partial correlation against the inverse of each
// 4 x 4 correlation matrix of (i, j, k, l), in long double by Gauss-Jordan.
template <std::size_t S>
long double partial_from_inverse(const std::vector<float>& cor, std::size_t n,
                                 const std::size_t (&idx)[S]) {
  long double a[S][2 * S] = {};
  for (std::size_t r = 0; r < S; ++r) {
    for (std::size_t c = 0; c < S; ++c) a[r][c] = cor[idx[c] * n + idx[r]];
    a[r][S + r] = 1;
  }
  for (std::size_t c = 0; c < S; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < S; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    std::swap(a[c], a[pivot]);
    const long double d = a[c][c];
    for (long double& v : a[c]) v /= d;
    for (std::size_t r = 0; r < S; ++r) {
      if (r == c) continue;
      const long double f = a[r][c];
      for (std::size_t k = 0; k < 2 * S; ++k) a[r][k] -= f * a[c][k];
    }
  }
  return std::fabs(-a[0][S + 1] / std::sqrt(a[0][S] * a[1][S + 1]));
}

TEST(SelectionSecondOrder, TheStrongestThirdNodesPairByPairAndTripleByTriple) {
  const std::size_t n = 30;
  const std::vector<float> cor = random_correlations(n, 21);
  for (const auto& [i, j] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 1}, {0, 3}, {2, 29}, {14, 15}, {7, 22}}) {
    std::vector<std::size_t> third;
    for (std::size_t k = 0; k < n; ++k) {
      if (k != i && k != j) third.push_back(k);
    }
    std::stable_sort(third.begin(), third.end(), [&](std::size_t a, std::size_t b) {
      return std::fabs(double{cor[i * n + a]} * double{cor[j * n + a]}) >
             std::fabs(double{cor[i * n + b]} * double{cor[j * n + b]});
    });
    third.resize(kSecondOrderNodes);
    long double best = std::numeric_limits<long double>::infinity();
    for (std::size_t u = 0; u < third.size(); ++u) {
      for (std::size_t w = u + 1; w < third.size(); ++w) {
        const std::size_t idx[4] = {i, j, third[u], third[w]};
        best = std::min(best, partial_from_inverse(cor, n, idx));
      }
    }
    const double got = smallest_second_order_partial(cor.data(), n, i, j);
    EXPECT_NEAR(got, static_cast<double>(best), 1e-9 * static_cast<double>(best) + 1e-12)
        << i << " " << j;
    long double best3 = std::numeric_limits<long double>::infinity();
    for (std::size_t u = 0; u < third.size(); ++u) {
      for (std::size_t v = u + 1; v < third.size(); ++v) {
        for (std::size_t w = v + 1; w < third.size(); ++w) {
          const std::size_t idx[5] = {i, j, third[u], third[v], third[w]};
          best3 = std::min(best3, partial_from_inverse(cor, n, idx));
        }
      }
    }
    const double got3 = smallest_third_order_partial(cor.data(), n, i, j);
    EXPECT_NEAR(got3, static_cast<double>(best3), 1e-9 * static_cast<double>(best3) + 1e-12)
        << i << " " << j;
  }
}

TEST(SelectionSecondOrder, NodesWithoutAPartialCorrelationNeverCount) {
  // Three variables: one third node, no pair of them.
  const std::vector<float> three = {1.0f, 0.5f, 0.4f, 0.5f, 1.0f, 0.3f, 0.4f, 0.3f, 1.0f};
  EXPECT_TRUE(std::isinf(smallest_second_order_partial(three.data(), 3, 0, 1)));
  EXPECT_TRUE(std::isinf(smallest_third_order_partial(three.data(), 3, 0, 1)));
  // Four variables where one third node has |r| = 1 with i, another NaN:
  // no pair counts; with both ordinary the pair counts.
  std::vector<float> four = {1.0f, 0.5f, 0.4f, 0.2f,  0.5f, 1.0f, 0.3f,  0.1f,
                             0.4f, 0.3f, 1.0f, 0.25f, 0.2f, 0.1f, 0.25f, 1.0f};
  const std::size_t idx[4] = {0, 1, 2, 3};
  EXPECT_NEAR(smallest_second_order_partial(four.data(), 4, 0, 1),
              static_cast<double>(partial_from_inverse(four, 4, idx)), 1e-12);
  four[0 * 4 + 2] = four[2 * 4 + 0] = 1.0f;
  four[0 * 4 + 3] = four[3 * 4 + 0] = kNaN;
  EXPECT_TRUE(std::isinf(smallest_second_order_partial(four.data(), 4, 0, 1)));
  // Five variables: one triple; a third node with |r| = 1 with another
  // leaves it out (a denominator on the way is 0).
  std::vector<float> five(25);
  const float cells[5][5] = {{1.0f, 0.5f, 0.4f, 0.2f, 0.3f},
                             {0.5f, 1.0f, 0.3f, 0.1f, 0.2f},
                             {0.4f, 0.3f, 1.0f, 0.25f, 0.15f},
                             {0.2f, 0.1f, 0.25f, 1.0f, 0.35f},
                             {0.3f, 0.2f, 0.15f, 0.35f, 1.0f}};
  for (std::size_t r = 0; r < 5; ++r) {
    for (std::size_t c = 0; c < 5; ++c) five[c * 5 + r] = cells[r][c];
  }
  const std::size_t all[5] = {0, 1, 2, 3, 4};
  EXPECT_NEAR(smallest_third_order_partial(five.data(), 5, 0, 1),
              static_cast<double>(partial_from_inverse(five, 5, all)), 1e-12);
  five[2 * 5 + 3] = five[3 * 5 + 2] = 1.0f;
  EXPECT_TRUE(std::isinf(smallest_third_order_partial(five.data(), 5, 0, 1)));
}

TEST(TopK, EachVariablesStrongestLinksTheirUnion) {
  // Links of 5 nodes with |values| chosen by hand; 0-4 and 1-4 tie at 0.5.
  const std::vector<Link> links = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 4}, {2, 3}};
  const std::vector<float> value = {0.9f, -0.3f, 0.2f, 0.5f, 0.8f, -0.5f, 0.1f};
  struct Case {
    std::uint64_t k;
    std::vector<char> keep_in;
    std::vector<char> expected;
  };
  const Case cases[] = {
      // k = 1: node 0 -> 0-1, 1 -> 0-1, 2 -> 1-2, 3 -> 0-3, 4 -> 0-4 (tie with 1-4: lower end).
      {1, {1, 1, 1, 1, 1, 1, 1}, {1, 0, 1, 1, 1, 0, 0}},
      // k = 2: adds 0-4 (node 0), 1-2 (node 1), 0-2 (node 2), 2-3 (node 3), 1-4 (node 4).
      {2, {1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1}},
      // Links already removed take no place among the k.
      {1, {0, 1, 1, 1, 1, 1, 1}, {0, 0, 1, 1, 1, 0, 0}},
      {100, {1, 0, 1, 0, 1, 0, 1}, {1, 0, 1, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<char> keep = c.keep_in;
    const std::uint64_t kept = top_k_links(5, c.k, links, value, keep);
    EXPECT_EQ(keep, c.expected) << "k " << c.k;
    EXPECT_EQ(kept, static_cast<std::uint64_t>(std::count(keep.begin(), keep.end(), 1)));
  }
}

TEST(SelectionLinks, GatherAndRemoveMirrorBothCells) {
  const std::size_t n = 4;
  std::vector<float> adj(n * n, 0.0f);
  const auto set = [&](std::size_t i, std::size_t j, float v) {
    adj[j * n + i] = v;
    adj[i * n + j] = v;
  };
  set(0, 2, 0.5f);
  set(1, 3, -0.25f);
  set(2, 3, 0.75f);
  std::vector<Link> links;
  std::vector<float> value;
  gather_links(adj.data(), n, links, value);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].i, 0u);
  EXPECT_EQ(links[0].j, 2u);
  EXPECT_EQ(value, (std::vector<float>{0.5f, -0.25f, 0.75f}));
  remove_links(adj.data(), n, links, {1, 0, 1});
  EXPECT_EQ(adj[3 * n + 1], 0.0f);
  EXPECT_EQ(adj[1 * n + 3], 0.0f);
  EXPECT_EQ(adj[2 * n + 0], 0.5f);
  EXPECT_EQ(adj[3 * n + 2], 0.75f);
}

}  // namespace
}  // namespace velk::selection
