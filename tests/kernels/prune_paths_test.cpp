// Every compiled pruning path against the straightforward form, bit for bit,
// on realistic, degenerate, near-tie-rich and grid matrices, with full,
// unsorted, repeated, out-of-range and chunked lists.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/cpu_features.h"
#include "dispatch/prune_dispatch.h"
#include "kernels/prune_matrices.h"
#include "pruning/prune.h"

namespace velk {
namespace {

using detail::PruneIsa;
using detail::PruneKernels;
using testing::Matrix;

struct IsaParam {
  PruneIsa isa;
  const char* name;
};

const IsaParam kIsas[] = {{PruneIsa::kPortable, "portable"}, {PruneIsa::kAvx2, "avx2"}};

// Adj starts as a copy of cor with NaN canaries on the diagonal, so any write
// other than a removal shows.
Matrix initial_adj(const Matrix& cor, std::int64_t n) {
  Matrix adj = cor;
  for (std::int64_t i = 1; i <= n; ++i)
    testing::at(adj, n, i, i) = std::bit_cast<float>(0x7FC0DEADu);
  return adj;
}

// Index of the first cell whose bits differ, or -1.
std::int64_t first_difference(const Matrix& p, const Matrix& q) {
  for (std::size_t k = 0; k < p.size(); ++k) {
    if (std::bit_cast<std::uint32_t>(p[k]) != std::bit_cast<std::uint32_t>(q[k])) {
      return static_cast<std::int64_t>(k);
    }
  }
  return -1;
}

class PrunePath : public ::testing::TestWithParam<IsaParam> {
 protected:
  void SetUp() override {
    if (!detail::prune_isa_compiled(GetParam().isa)) {
      GTEST_SKIP() << GetParam().name << " kernels are not compiled into this build";
    }
    kernels_ = detail::prune_kernels_for(GetParam().isa);
    if (kernels_ == nullptr) {
      GTEST_SKIP() << "this CPU (or OS) cannot run the " << GetParam().name << " kernels";
    }
  }

  // Runs the path and the straightforward form on copies of the same adj and
  // expects identical bits; returns the number of exactly decided triplets.
  std::uint64_t expect_same(const Matrix& cor, std::int64_t n,
                            const std::vector<std::int32_t>& list, std::int32_t rule) {
    const Matrix start = initial_adj(cor, n);
    Matrix want = start;
    Matrix got = start;
    const auto n32 = static_cast<std::int32_t>(n);
    const auto nx = static_cast<std::int32_t>(list.size());
    prune_straightforward(cor.data(), want.data(), n32, list.data(), nx, rule);
    const std::uint64_t exact =
        prune_blocked(*kernels_, cor.data(), got.data(), n32, list.data(), nx, rule);
    const std::int64_t k = first_difference(want, got);
    EXPECT_EQ(k, -1) << "n " << n << " rule " << rule << ": first differing cell (" << (k % n + 1)
                     << ", " << (k / n + 1) << ")";
    return exact;
  }

  const PruneKernels* kernels_ = nullptr;
};

std::string isa_name(const ::testing::TestParamInfo<IsaParam>& info) { return info.param.name; }

// Sizes straddle the vector width (8), the y block and x tile (32) and the z
// block (96).
const std::int64_t kSizes[] = {1,  2,  3,  4,  7,  8,  9,  10, 17,  31,
                               32, 33, 34, 65, 95, 96, 97, 98, 129, 194};

TEST_P(PrunePath, RealisticMatricesAllRulesFullList) {
  for (const std::int64_t n : kSizes) {
    const Matrix cor = testing::realistic_correlations(n, 1000 + static_cast<std::uint64_t>(n));
    for (std::int32_t rule = 1; rule <= 3; ++rule) expect_same(cor, n, testing::full_list(n), rule);
  }
}

TEST_P(PrunePath, StrongFactorsAndPureNoise) {
  // Few samples and strong factors remove almost everything under the maximum
  // rule; many samples and no factor leave almost everything.
  const std::int64_t n = 75;
  const Matrix strong = testing::realistic_correlations(n, 7, 8, 1);
  const Matrix noise = testing::realistic_correlations(n, 8, 400, 0);
  for (std::int32_t rule = 1; rule <= 3; ++rule) {
    expect_same(strong, n, testing::full_list(n), rule);
    expect_same(noise, n, testing::full_list(n), rule);
  }
}

TEST_P(PrunePath, DegenerateCellsTakeTheLiteralFormulas) {
  const struct {
    std::int64_t n;
    double share;
  } cases[] = {{9, 0.3}, {33, 0.05}, {40, 0.5}, {130, 0.01}};
  for (const auto& c : cases) {
    Matrix cor = testing::realistic_correlations(c.n, 77 + static_cast<std::uint64_t>(c.n));
    testing::sprinkle_degenerate(cor, c.n, c.share, 5 + static_cast<std::uint64_t>(c.n));
    for (std::int32_t rule = 1; rule <= 3; ++rule)
      expect_same(cor, c.n, testing::full_list(c.n), rule);
  }
}

TEST_P(PrunePath, EveryCellOneSpecialValue) {
  // Each special value everywhere: all triplets degenerate alike.
  const std::int64_t n = 11;
  for (const float v : testing::special_values()) {
    const Matrix cor(static_cast<std::size_t>(n * n), v);
    for (std::int32_t rule = 1; rule <= 3; ++rule) expect_same(cor, n, testing::full_list(n), rule);
  }
}

TEST_P(PrunePath, NearTiesAreDecidedExactly) {
  const std::int64_t n = 140;
  for (std::int32_t rule = 1; rule <= 3; ++rule) {
    Matrix cor = testing::realistic_correlations(n, 31 + static_cast<std::uint64_t>(rule));
    testing::plant_near_ties(cor, n, rule, 3000, 17 + static_cast<std::uint64_t>(rule));
    const std::uint64_t exact = expect_same(cor, n, testing::full_list(n), rule);
    // The planted ties lie inside the certification margin.
    EXPECT_GT(exact, 0u) << "rule " << rule;
  }
}

TEST_P(PrunePath, GridMatricesWithExactRelations) {
  for (const std::int64_t n : {12, 45}) {
    const Matrix cor = testing::grid_correlations(n, 3 + static_cast<std::uint64_t>(n));
    for (std::int32_t rule = 1; rule <= 3; ++rule) expect_same(cor, n, testing::full_list(n), rule);
  }
}

TEST_P(PrunePath, LowerTriangleIsNeverConsulted) {
  const std::int64_t n = 41;
  Matrix cor = testing::realistic_correlations(n, 99);
  Matrix garbage = cor;
  for (std::int64_t j = 1; j <= n; ++j) {
    for (std::int64_t i = j; i <= n; ++i)
      testing::at(garbage, n, i, j) = std::bit_cast<float>(0x7FC00001u);
  }
  const std::vector<std::int32_t> list = testing::full_list(n);
  for (std::int32_t rule = 1; rule <= 3; ++rule) {
    Matrix clean_adj(cor.size(), 1.0f);
    Matrix garbage_adj(cor.size(), 1.0f);
    prune_blocked(*kernels_, cor.data(), clean_adj.data(), n, list.data(),
                  static_cast<std::int32_t>(list.size()), rule);
    prune_blocked(*kernels_, garbage.data(), garbage_adj.data(), n, list.data(),
                  static_cast<std::int32_t>(list.size()), rule);
    EXPECT_EQ(first_difference(clean_adj, garbage_adj), -1) << "rule " << rule;
  }
}

TEST_P(PrunePath, ListsInAnyFormGiveTheSameLinks) {
  const std::int64_t n = 50;
  const Matrix cor = testing::realistic_correlations(n, 4242);
  const std::vector<std::vector<std::int32_t>> lists = {
      {},
      {1},
      {48},                                           // n - 2: one triplet
      {49, 50, 51, 0, -1, -7, INT32_MAX, INT32_MIN},  // nothing to visit
      {30, 3, 17, 3, 3, 30, 1, 44, 9, 9, 22},         // unsorted with repeats
      {5, 6, 7, 8, 9, 10, 11, 12, 13},                // one full tile and one more
      {2, 40, 13, 27, 35, 8, 19, 46},                 // scattered: lanes far apart
      {12, 0, 12, 49, 12, INT32_MAX, 12, -3, 12},     // one valid value among junk
  };
  for (const auto& list : lists) {
    for (std::int32_t rule = 1; rule <= 3; ++rule) expect_same(cor, n, list, rule);
  }
  std::vector<std::int32_t> reversed = testing::full_list(n);
  std::reverse(reversed.begin(), reversed.end());
  expect_same(cor, n, reversed, 2);
}

TEST_P(PrunePath, ChunkedListsGiveOneCallsResult) {
  const std::int64_t n = 70;
  const Matrix cor = testing::realistic_correlations(n, 555);
  const std::vector<std::int32_t> list = testing::full_list(n);
  for (const std::size_t chunk :
       {std::size_t{1}, std::size_t{5}, std::size_t{8}, std::size_t{13}}) {
    Matrix whole(cor.size(), 1.0f);
    Matrix pieces(cor.size(), 1.0f);
    prune_straightforward(cor.data(), whole.data(), n, list.data(),
                          static_cast<std::int32_t>(list.size()), 3);
    for (std::size_t k = 0; k < list.size(); k += chunk) {
      const auto len = static_cast<std::int32_t>(std::min(chunk, list.size() - k));
      prune_blocked(*kernels_, cor.data(), pieces.data(), n, list.data() + k, len, 3);
    }
    EXPECT_EQ(first_difference(whole, pieces), -1) << "chunk " << chunk;
  }
}

TEST_P(PrunePath, UnknownRuleReturnsAtOnce) {
  const std::int64_t n = 20;
  const Matrix cor = testing::realistic_correlations(n, 1);
  const std::vector<std::int32_t> list = testing::full_list(n);
  for (const std::int32_t rule : {0, 4, -1, INT32_MAX, INT32_MIN}) {
    Matrix adj(cor.size(), 1.0f);
    EXPECT_EQ(prune_blocked(*kernels_, cor.data(), adj.data(), n, list.data(),
                            static_cast<std::int32_t>(list.size()), rule),
              0u);
    EXPECT_TRUE(std::all_of(adj.begin(), adj.end(), [](float v) { return v == 1.0f; }));
  }
}

TEST_P(PrunePath, EmptyOrdersAndLists) {
  const Matrix cor(9, 0.5f);
  const std::int32_t list[] = {1, 2, 3};
  for (const std::int32_t n : {0, -1, INT32_MIN, 1, 2}) {
    Matrix adj(9, 1.0f);
    prune_blocked(*kernels_, cor.data(), adj.data(), n, list, 3, 1);
    EXPECT_TRUE(std::all_of(adj.begin(), adj.end(), [](float v) { return v == 1.0f; })) << n;
  }
  Matrix adj(9, 1.0f);
  prune_blocked(*kernels_, cor.data(), adj.data(), 3, list, 0, 1);
  prune_blocked(*kernels_, cor.data(), adj.data(), 3, list, -4, 1);
  EXPECT_TRUE(std::all_of(adj.begin(), adj.end(), [](float v) { return v == 1.0f; }));
}

struct StackCall {
  const PruneKernels* kernels;
  const Matrix* cor;
  Matrix* adj;
  std::int32_t n;
  const std::vector<std::int32_t>* list;
};

void* run_on_small_stack(void* arg) {
  const auto* c = static_cast<const StackCall*>(arg);
  prune_blocked(*c->kernels, c->cor->data(), c->adj->data(), c->n, c->list->data(),
                static_cast<std::int32_t>(c->list->size()), 1);
  return nullptr;
}

// The thread sanitizer keeps its per-thread state in static TLS, which glibc
// carves out of the thread's stack; that share is added back so the library
// still gets 512 KiB.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELK_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(VELK_TEST_TSAN)
constexpr std::size_t kToolStackShare = 1024 * 1024;
#else
constexpr std::size_t kToolStackShare = 0;
#endif

TEST_P(PrunePath, RunsOnAThreadWithA512KiBStack) {
  const std::int32_t n = 150;
  const Matrix cor = testing::realistic_correlations(n, 12);
  const std::vector<std::int32_t> list = testing::full_list(n);
  Matrix want(cor.size(), 1.0f);
  Matrix got(cor.size(), 1.0f);
  prune_straightforward(cor.data(), want.data(), n, list.data(),
                        static_cast<std::int32_t>(list.size()), 1);
  StackCall call{kernels_, &cor, &got, n, &list};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024 + kToolStackShare), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run_on_small_stack, &call), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(first_difference(want, got), -1);
}

TEST_P(PrunePath, ConcurrentCallsOnOneSharedAdj) {
  const std::int64_t n = 120;
  Matrix cor = testing::realistic_correlations(n, 2024);
  testing::sprinkle_degenerate(cor, n, 0.01, 3);
  const std::vector<std::int32_t> list = testing::full_list(n);
  for (std::int32_t rule = 1; rule <= 3; ++rule) {
    Matrix one(cor.size(), 1.0f);
    prune_blocked(*kernels_, cor.data(), one.data(), n, list.data(),
                  static_cast<std::int32_t>(list.size()), rule);
    Matrix shared(cor.size(), 1.0f);
    // Interleaved pieces, so every thread touches links of every other.
    const int threads = 4;
    std::vector<std::vector<std::int32_t>> pieces(threads);
    for (std::size_t k = 0; k < list.size(); ++k) pieces[(k / 3) % threads].push_back(list[k]);
    std::vector<std::thread> pool;
    for (const auto& piece : pieces) {
      pool.emplace_back([&, &piece = piece] {
        prune_blocked(*kernels_, cor.data(), shared.data(), n, piece.data(),
                      static_cast<std::int32_t>(piece.size()), rule);
      });
    }
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(first_difference(one, shared), -1) << "rule " << rule;
  }
}

INSTANTIATE_TEST_SUITE_P(AllIsas, PrunePath, ::testing::ValuesIn(kIsas), isa_name);

TEST(PruneDispatch, PicksAvx2WhereTheMachineHasIt) {
  const std::string picked = detail::prune_kernels().isa;
#if defined(__x86_64__)
  // Every x86-64 build compiles the AVX2+FMA kernels; these machines run them.
  ASSERT_TRUE(detail::prune_isa_compiled(PruneIsa::kAvx2));
  if (detail::cpu_features().avx2_fma) {
    EXPECT_EQ(picked, "avx2");
  } else {
    EXPECT_EQ(picked, "portable");
  }
#else
  EXPECT_EQ(picked, "portable");
#endif
}

TEST(PruneDispatch, ExportedEntryMatchesStraightforwardForm) {
  const std::int64_t n = 60;
  Matrix cor = testing::realistic_correlations(n, 60);
  testing::sprinkle_degenerate(cor, n, 0.02, 60);
  const std::vector<std::int32_t> list = testing::full_list(n);
  for (std::int32_t rule = 0; rule <= 4; ++rule) {
    Matrix want(cor.size(), 1.0f);
    Matrix got(cor.size(), 1.0f);
    prune_straightforward(cor.data(), want.data(), n, list.data(),
                          static_cast<std::int32_t>(list.size()), rule);
    prune(cor.data(), got.data(), n, list.data(), static_cast<std::int32_t>(list.size()), rule);
    EXPECT_EQ(first_difference(want, got), -1) << "rule " << rule;
  }
}

}  // namespace
}  // namespace velk
