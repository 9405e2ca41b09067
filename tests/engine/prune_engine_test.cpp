// The host engine's pruning of a whole matrix against the straightforward
// form over the full list, bit for bit: every compiled instruction set, one
// to seven threads, both forms (links one by one, triplets three links at a
// time), shares of the work split across processes, and the progress and
// the stop that a front end sees.
#include "prune_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "dispatch/kernels.h"
#include "kernels/prune_matrices.h"
#include "pruning/prune.h"
#include "pruning/prune_links_kernels.h"
#include "velk_host.h"

namespace velk {
namespace {

using detail::Isa;
using testing::first_difference;
using testing::Matrix;

// adj as the tool starts it: cor with a zero diagonal.
Matrix initial_adj(const Matrix& cor, std::int64_t n) {
  Matrix adj = cor;
  for (std::int64_t i = 1; i <= n; ++i) testing::at(adj, n, i, i) = 0.0f;
  return adj;
}

Matrix straightforward(const Matrix& cor, std::int64_t n, std::int32_t rule) {
  Matrix adj = initial_adj(cor, n);
  const std::vector<std::int32_t> list = testing::full_list(n);
  prune_straightforward(cor.data(), adj.data(), static_cast<std::int32_t>(n), list.data(),
                        static_cast<std::int32_t>(list.size()), rule);
  return adj;
}

struct EngineCase {
  const char* name;
  std::int64_t n;
  int samples;  // observations behind the correlations: few remove more
  int factors;
};

// Orders around the link blocks (64 rows, 96 columns) and past the size where
// a sample chooses the form; few samples and strong factors remove most links
// (links one by one), pure noise of many samples removes few (triplets).
const EngineCase kCases[] = {
    {"tiny", 5, 30, 3},        {"one_block_row", 64, 30, 3},  {"blocks_plus_one", 97, 30, 3},
    {"realistic", 300, 30, 3}, {"strong_factors", 250, 8, 1}, {"pure_noise", 260, 400, 0},
    {"odd_edges", 193, 12, 2},
};

class PruneEngine : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    kernels_ = detail::prune_kernels_for(GetParam());
    if (kernels_ == nullptr) {
      GTEST_SKIP() << "this CPU (or OS) cannot run the " << detail::isa_name(GetParam())
                   << " kernels";
    }
  }
  const detail::PruneKernels* kernels_ = nullptr;
};

TEST_P(PruneEngine, SameBitsAsTheFullListForEveryThreadCountAndRule) {
  for (const EngineCase& c : kCases) {
    const Matrix cor = testing::realistic_correlations(c.n, 4000 + static_cast<std::uint64_t>(c.n),
                                                       c.samples, c.factors);
    for (std::int32_t rule = 1; rule <= 3; ++rule) {
      const Matrix want = straightforward(cor, c.n, rule);
      for (const unsigned threads : {1u, 2u, 7u}) {
        Matrix got = initial_adj(cor, c.n);
        host::PruneFacts facts;
        const host::PruneStatus status =
            host::prune_matrix(*kernels_, cor.data(), got.data(), static_cast<std::int32_t>(c.n),
                               rule, threads, {}, facts);
        EXPECT_EQ(status, host::PruneStatus::kDone);
        const std::int64_t k = first_difference(want, got);
        EXPECT_EQ(k, -1) << c.name << " rule " << rule << " threads " << threads
                         << (facts.linkwise ? " (links)" : " (triplets)")
                         << ": first differing cell (" << (k % c.n + 1) << ", " << (k / c.n + 1)
                         << ")";
      }
    }
  }
}

// Block by block with windows of the list far smaller than the default, so
// that the path of matrices above 65,538 nodes (several windows per block)
// runs on small ones: every block of the grid against the full list.
TEST_P(PruneEngine, BlocksOverSeveralWindowsOfTheListGiveTheFullListsResult) {
  const std::int64_t n = 230;
  const Matrix cor = testing::realistic_correlations(n, 77);
  for (const std::int64_t window : {64, 128, 192}) {
    for (std::int32_t rule = 1; rule <= 3; ++rule) {
      Matrix got = initial_adj(cor, n);
      for (const host::LinkBlock& b : host::link_blocks(n)) {
        prune_link_block(*kernels_, cor.data(), got.data(), static_cast<std::int32_t>(n), rule,
                         b.i0, b.j0, window);
      }
      EXPECT_EQ(first_difference(straightforward(cor, n, rule), got), -1)
          << "window " << window << ", rule " << rule;
    }
  }
}

// The engine's link-wise units against a call over the full list (velk_'s
// own driver with the same kernels) on orders drawn at random: below one
// band of 128 rows, between bands, and past one span's 960 columns, where a
// band holds several spans and the threads cut the last of them narrower.
TEST_P(PruneEngine, SpansGiveTheResultOfACallOverTheFullListOnRandomOrders) {
  std::mt19937_64 rng(2026);
  std::vector<std::int64_t> orders;
  for (const auto& [lo, hi, draws] :
       {std::tuple{3, 127, 2}, std::tuple{129, 400, 2}, std::tuple{962, 1100, 1}}) {
    for (int draw = 0; draw < draws; ++draw) {
      orders.push_back(std::uniform_int_distribution<std::int64_t>(lo, hi)(rng));
    }
  }
  for (const std::int64_t n : orders) {
    const Matrix cor =
        testing::realistic_correlations(n, 500 + static_cast<std::uint64_t>(n), 8, 1);
    const std::vector<std::int32_t> list = testing::full_list(n);
    for (std::int32_t rule = 1; rule <= 3; ++rule) {
      Matrix want = initial_adj(cor, n);
      prune(*kernels_, cor.data(), want.data(), static_cast<std::int32_t>(n), list.data(),
            static_cast<std::int32_t>(list.size()), rule);
      for (const unsigned threads : {1u, 2u, 7u}) {
        Matrix got = initial_adj(cor, n);
        host::PruneFacts facts;
        host::prune_matrix(*kernels_, cor.data(), got.data(), static_cast<std::int32_t>(n), rule,
                           threads, {}, facts);
        const std::int64_t k = first_difference(want, got);
        EXPECT_EQ(k, -1) << "n " << n << " rule " << rule << " threads " << threads
                         << (facts.linkwise ? " (links)" : " (triplets)")
                         << ": first differing cell (" << (k % n + 1) << ", " << (k / n + 1) << ")";
        if (n > 200) {
          EXPECT_TRUE(facts.linkwise) << "n " << n;
        }
      }
    }
  }
}

// Spans of every width the threads cut, with windows of the list far smaller
// than the default (the path of matrices above 65,538 nodes), against the
// straightforward form.
TEST_P(PruneEngine, SpansOverSeveralWindowsOfTheListGiveTheFullListsResult) {
  const std::int64_t n = 300;
  const Matrix cor = testing::realistic_correlations(n, 78);
  for (std::int32_t rule = 1; rule <= 3; ++rule) {
    const Matrix want = straightforward(cor, n, rule);
    for (const std::int64_t window : {128, 256}) {
      for (const unsigned threads : {1u, 7u}) {
        Matrix got = initial_adj(cor, n);
        for (const host::LinkSpan& s : host::spans_for_threads(host::link_spans(n), threads)) {
          prune_link_span(*kernels_, cor.data(), got.data(), static_cast<std::int32_t>(n), rule,
                          s.i0, s.j0, s.cols, window);
        }
        EXPECT_EQ(first_difference(want, got), -1)
            << "window " << window << ", threads " << threads << ", rule " << rule;
      }
    }
  }
}

TEST_P(PruneEngine, BothFormsAreExercised) {
  // The cases above reach both forms; without this they could silently
  // test one.
  bool links = false;
  bool triplets = false;
  for (const EngineCase& c : kCases) {
    const Matrix cor = testing::realistic_correlations(c.n, 4000 + static_cast<std::uint64_t>(c.n),
                                                       c.samples, c.factors);
    Matrix adj = initial_adj(cor, c.n);
    host::PruneFacts facts;
    host::prune_matrix(*kernels_, cor.data(), adj.data(), static_cast<std::int32_t>(c.n), 1, 2, {},
                       facts);
    (facts.linkwise ? links : triplets) = true;
  }
  EXPECT_TRUE(links);
  EXPECT_TRUE(triplets);
}

TEST_P(PruneEngine, SharesMakeUpTheWhole) {
  // Each share on its own copy, as separate processes run them; a link is
  // removed where any share removed it.
  for (const EngineCase& c : {kCases[3], kCases[5]}) {
    const Matrix cor = testing::realistic_correlations(c.n, 4000 + static_cast<std::uint64_t>(c.n),
                                                       c.samples, c.factors);
    const Matrix want = straightforward(cor, c.n, 1);
    for (const std::uint32_t parts : {2u, 3u, 5u}) {
      Matrix joined = initial_adj(cor, c.n);
      for (std::uint32_t part = 0; part < parts; ++part) {
        Matrix own = initial_adj(cor, c.n);
        host::PruneFacts facts;
        host::prune_matrix(*kernels_, cor.data(), own.data(), static_cast<std::int32_t>(c.n), 1, 3,
                           {}, facts, {part, parts});
        for (std::size_t k = 0; k < own.size(); ++k) {
          if (own[k] == 0.0f) joined[k] = 0.0f;
        }
      }
      EXPECT_EQ(first_difference(want, joined), -1) << c.name << " in " << parts << " shares";
    }
  }
}

TEST_P(PruneEngine, AnyListGivesTheResultOfOneCallOverIt) {
  const std::int64_t n = 230;
  const Matrix cor = testing::realistic_correlations(n, 4321);
  std::vector<std::int32_t> reversed;
  for (std::int32_t x = static_cast<std::int32_t>(n) - 2; x >= 1; --x) reversed.push_back(x);
  std::vector<std::int32_t> head(reversed.end() - 60, reversed.end());
  std::vector<std::int32_t> repeats = {5, 5, 100, 0, 300, 7, 100, 228, 1};
  const std::vector<std::vector<std::int32_t>> lists = {
      testing::full_list(n), reversed, head, repeats, {}};
  for (const std::vector<std::int32_t>& list : lists) {
    Matrix want = initial_adj(cor, n);
    prune_straightforward(cor.data(), want.data(), static_cast<std::int32_t>(n), list.data(),
                          static_cast<std::int32_t>(list.size()), 1);
    for (const unsigned threads : {1u, 2u, 7u}) {
      Matrix got = initial_adj(cor, n);
      host::PruneFacts facts;
      EXPECT_EQ(host::prune_list(*kernels_, cor.data(), got.data(), static_cast<std::int32_t>(n),
                                 list.data(), list.size(), 1, threads, {}, facts),
                host::PruneStatus::kDone);
      EXPECT_EQ(first_difference(want, got), -1) << list.size() << " entries, threads " << threads;
    }
  }
}

std::string isa_param_name(const ::testing::TestParamInfo<Isa>& info) {
  return detail::isa_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(EveryIsa, PruneEngine, ::testing::ValuesIn(detail::compiled_isas()),
                         isa_param_name);

// The units the threads take tile the links exactly once, each with its own
// count, the largest first; one thread takes the spans as they are, and
// more threads get small units at the end.
TEST(LinkSpans, UnitsForAnyThreadCountTileTheLinksOnce) {
  for (const std::int64_t n : {3, 5, 100, 129, 961, 1100, 3000}) {
    const std::vector<host::LinkSpan> spans = host::link_spans(n);
    for (const unsigned threads : {1u, 2u, 7u, 15u, 64u}) {
      const std::vector<host::LinkSpan> units = host::spans_for_threads(spans, threads);
      std::vector<std::uint8_t> covered(static_cast<std::size_t>(n * n), 0);
      std::uint64_t total = 0;
      for (std::size_t u = 0; u < units.size(); ++u) {
        const host::LinkSpan& s = units[u];
        ASSERT_EQ((s.i0 - 1) % detail::kBandRows, 0) << "n " << n;
        ASSERT_TRUE(s.j0 >= s.i0 && s.cols >= 1 && s.cols <= detail::kSpanCols &&
                    s.j0 + s.cols - 1 <= n)
            << "n " << n << " span (" << s.i0 << ", " << s.j0 << ", " << s.cols << ")";
        if (u > 0) {
          EXPECT_GE(units[u - 1].links, s.links) << "n " << n << " unit " << u;
        }
        std::uint64_t links = 0;
        for (std::int64_t i = s.i0; i < std::min(s.i0 + detail::kBandRows, n); ++i) {
          for (std::int64_t j = std::max(s.j0, i + 1); j < s.j0 + s.cols; ++j) {
            ++covered[static_cast<std::size_t>((i - 1) + (j - 1) * n)];
            ++links;
          }
        }
        EXPECT_EQ(s.links, links) << "n " << n << " unit " << u;
        total += links;
      }
      EXPECT_EQ(total, static_cast<std::uint64_t>(n * (n - 1) / 2)) << "n " << n;
      for (std::int64_t j = 2; j <= n; ++j) {
        for (std::int64_t i = 1; i < j; ++i) {
          ASSERT_EQ(covered[static_cast<std::size_t>((i - 1) + (j - 1) * n)], 1)
              << "n " << n << " threads " << threads << " link (" << i << ", " << j << ")";
        }
      }
      if (threads == 1) {
        ASSERT_EQ(units.size(), spans.size());
        for (std::size_t u = 0; u < units.size(); ++u) {
          EXPECT_TRUE(units[u].i0 == spans[u].i0 && units[u].j0 == spans[u].j0 &&
                      units[u].cols == spans[u].cols);
        }
      } else if (n >= 961) {
        // The last unit is no wider than a few blocks and no larger than a
        // share of the links per thread.
        EXPECT_LE(units.back().cols, 2 * detail::kLinkCols) << "n " << n << " threads " << threads;
        EXPECT_LT(units.size(), 40 * threads + spans.size()) << "n " << n;
      }
    }
  }
}

// Through the C interface, as the front ends call it.
struct Reports {
  std::vector<std::uint64_t> done;
  std::uint64_t total = 0;
  std::size_t stop_after = SIZE_MAX;  // reports before asking to stop
};

int record(void* context, std::uint64_t done, std::uint64_t total) {
  auto* r = static_cast<Reports*>(context);
  r->done.push_back(done);
  r->total = total;
  return r->done.size() >= r->stop_after ? 1 : 0;
}

TEST(VelkHostPrune, ProgressIsMonotoneAndEndsAtTheTotal) {
  const std::int64_t n = 400;
  const Matrix cor = testing::realistic_correlations(n, 91);
  Matrix adj = initial_adj(cor, n);
  Reports reports;
  velk_host_prune_facts facts{};
  ASSERT_EQ(velk_host_prune(cor.data(), adj.data(), static_cast<std::int32_t>(n), VELK_RULE_MEAN, 4,
                            record, &reports, &facts),
            VELK_HOST_OK);
  ASSERT_FALSE(reports.done.empty());
  for (std::size_t k = 1; k < reports.done.size(); ++k) {
    EXPECT_LE(reports.done[k - 1], reports.done[k]);
  }
  EXPECT_EQ(reports.done.back(), facts.triplets);
  EXPECT_EQ(reports.total, facts.triplets);
  EXPECT_EQ(facts.triplets, static_cast<std::uint64_t>(n * (n - 1) * (n - 2) / 6));
  EXPECT_EQ(first_difference(straightforward(cor, n, VELK_RULE_MEAN), adj), -1);
}

TEST(VelkHostPrune, AStopEndsTheCallWithOnlyRemovalsTheWholeRunMakes) {
  const std::int64_t n = 300;
  const Matrix cor = testing::realistic_correlations(n, 92);
  const Matrix want = straightforward(cor, n, VELK_RULE_MEAN);
  // Stopped at the first report, before any work, and at the second, once
  // some of it is done (or the call has ended).
  for (const std::size_t stop_after : {std::size_t{1}, std::size_t{2}}) {
    Matrix adj = initial_adj(cor, n);
    const Matrix start = adj;
    Reports reports;
    reports.stop_after = stop_after;
    const int status = velk_host_prune(cor.data(), adj.data(), static_cast<std::int32_t>(n),
                                       VELK_RULE_MEAN, 3, record, &reports, nullptr);
    if (stop_after == 1) {
      EXPECT_EQ(status, VELK_HOST_STOPPED);
      EXPECT_EQ(first_difference(start, adj), -1);
    } else {
      EXPECT_TRUE(status == VELK_HOST_STOPPED || status == VELK_HOST_OK);
    }
    for (std::size_t k = 0; k < adj.size(); ++k) {
      EXPECT_TRUE(adj[k] == want[k] || (adj[k] == start[k] && want[k] == 0.0f)) << "cell " << k;
    }
  }
}

TEST(VelkHostPrune, ArgumentsOutOfRangeWriteNothing) {
  const std::int64_t n = 20;
  const Matrix cor = testing::realistic_correlations(n, 93);
  Matrix adj = initial_adj(cor, n);
  const Matrix before = adj;
  for (const std::uint32_t threads : {0u, VELK_HOST_MAX_THREADS + 1u}) {
    EXPECT_EQ(velk_host_prune(cor.data(), adj.data(), static_cast<std::int32_t>(n), 1, threads,
                              nullptr, nullptr, nullptr),
              VELK_HOST_INVALID)
        << threads << " threads";
  }
  EXPECT_EQ(velk_host_prune(nullptr, adj.data(), static_cast<std::int32_t>(n), 1, 1, nullptr,
                            nullptr, nullptr),
            VELK_HOST_INVALID);
  EXPECT_EQ(first_difference(before, adj), -1);
  // An empty matrix and an unknown rule remove nothing, as velk_ does.
  EXPECT_EQ(velk_host_prune(nullptr, nullptr, 0, 1, 1, nullptr, nullptr, nullptr), VELK_HOST_OK);
  EXPECT_EQ(velk_host_prune(cor.data(), adj.data(), static_cast<std::int32_t>(n), 9, 2, nullptr,
                            nullptr, nullptr),
            VELK_HOST_OK);
  EXPECT_EQ(first_difference(before, adj), -1);
}

TEST(VelkHostPrune, NamesTheKernelItRuns) {
  const std::string kernel = velk_host_kernel();
  EXPECT_EQ(kernel, detail::isa_name(detail::selected_isa()));
  EXPECT_GE(velk_host_usable_cores(), 1u);
}

}  // namespace
}  // namespace velk
