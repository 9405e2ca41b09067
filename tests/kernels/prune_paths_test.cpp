// Every compiled pruning path against the straightforward form, bit for bit,
// on realistic, degenerate, near-tie-rich and grid matrices, with full,
// unsorted, repeated, out-of-range and chunked lists: each instruction set's
// kernels in both forms (triplet-wise, link-wise) and as the exported routine
// chooses between them.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/kernels.h"
#include "kernels/prune_matrices.h"
#include "pruning/prune.h"

namespace velk {
namespace {

using detail::Isa;
using detail::PruneKernels;
using testing::first_difference;
using testing::Matrix;

// Adj starts as a copy of cor with NaN canaries on the diagonal, so any write
// other than a removal shows.
Matrix initial_adj(const Matrix& cor, std::int64_t n) {
  Matrix adj = cor;
  for (std::int64_t i = 1; i <= n; ++i)
    testing::at(adj, n, i, i) = std::bit_cast<float>(0x7FC0DEADu);
  return adj;
}

// The three ways a call can run: the triplet-wise form, the link-wise form
// (with the list's values in windows of 40 nodes, so that lists of any
// length here take several), and the per-call choice of the exported routine.
enum class Form { kTriplets, kLinks, kChosen };

struct PathParam {
  Isa isa;
  Form form;
};

std::string form_name(Form form) {
  const char* names[] = {"triplets", "links", "chosen"};
  return names[static_cast<int>(form)];
}

std::string path_name(const ::testing::TestParamInfo<PathParam>& info) {
  return std::string(detail::isa_name(info.param.isa)) + "_" + form_name(info.param.form);
}

// Test output names the path rather than its bytes.
void PrintTo(const PathParam& p, std::ostream* os) {
  *os << detail::isa_name(p.isa) << " " << form_name(p.form);
}

std::vector<PathParam> every_path() {
  std::vector<PathParam> v;
  for (const Isa isa : detail::compiled_isas()) {
    for (const Form form : {Form::kTriplets, Form::kLinks, Form::kChosen}) v.push_back({isa, form});
  }
  return v;
}

constexpr std::int64_t kTestWindow = 40;

// One call in the given form; returns the decisions the exact evaluation took.
std::uint64_t run_form(const PruneKernels& k, Form form, const float* cor, float* adj,
                       std::int32_t n, const std::int32_t* list, std::int32_t nx,
                       std::int32_t rule) {
  switch (form) {
    case Form::kTriplets:
      return prune_blocked(k, cor, adj, n, list, nx, rule);
    case Form::kLinks:
      return prune_links(k, cor, adj, n, list, nx, rule, kTestWindow).exact_evaluations;
    case Form::kChosen:
      prune(k, cor, adj, n, list, nx, rule);
      return 0;
  }
  return 0;
}

class PrunePath : public ::testing::TestWithParam<PathParam> {
 protected:
  void SetUp() override {
    kernels_ = detail::prune_kernels_for(GetParam().isa);
    if (kernels_ == nullptr) {
      GTEST_SKIP() << "this CPU (or OS) cannot run the " << detail::isa_name(GetParam().isa)
                   << " kernels";
    }
  }

  std::uint64_t run(const float* cor, float* adj, std::int64_t n, const std::int32_t* list,
                    std::int64_t nx, std::int32_t rule) const {
    return run_form(*kernels_, GetParam().form, cor, adj, static_cast<std::int32_t>(n), list,
                    static_cast<std::int32_t>(nx), rule);
  }

  // Runs the path and the straightforward form on copies of the same adj and
  // expects identical bits; returns the number of exactly decided triplets
  // (link-wise: link evaluations).
  std::uint64_t expect_same(const Matrix& cor, std::int64_t n,
                            const std::vector<std::int32_t>& list, std::int32_t rule) {
    const Matrix start = initial_adj(cor, n);
    Matrix want = start;
    Matrix got = start;
    const auto n32 = static_cast<std::int32_t>(n);
    const auto nx = static_cast<std::int32_t>(list.size());
    prune_straightforward(cor.data(), want.data(), n32, list.data(), nx, rule);
    const std::uint64_t exact = run(cor.data(), got.data(), n, list.data(), nx, rule);
    const std::int64_t k = first_difference(want, got);
    EXPECT_EQ(k, -1) << "n " << n << " rule " << rule << ": first differing cell (" << (k % n + 1)
                     << ", " << (k / n + 1) << ")";
    return exact;
  }

  const PruneKernels* kernels_ = nullptr;
};

// Sizes straddle the vector width (8), the y block and x tile (32), the
// link-wise group of third nodes (16), the panel of third nodes and the rows
// of a link block (64), and the z block and the columns of a link block (96).
const std::int64_t kSizes[] = {1,  2,  3,  4,  7,  8,  9,  10, 17,  31,  32, 33,
                               34, 63, 64, 65, 95, 96, 97, 98, 129, 161, 194};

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
    // The planted ties lie inside the certification margin (the chosen form
    // does not count).
    if (GetParam().form != Form::kChosen) {
      EXPECT_GT(exact, 0u) << "rule " << rule;
    }
  }
}

// Triplets whose reference decision flips between neighbouring floats, in every
// position of the triplet and across the ranges the error analysis treats
// separately: |r| a few ulps below 1, |r| just above 2^-60, wide exponents.
// One cell is bisected while the others stay fixed, or while a second cell
// follows the float product of the other two, so that its partial
// correlation's numerator nearly cancels. Each tie and its neighbours a few
// ulps away run as a 3 x 3 matrix. A certification margin of 2^-22 instead of
// 2^-18 already fails here.
TEST_P(PrunePath, BisectedTiesInEveryPositionAndRange) {
  std::mt19937_64 rng(2024);
  const auto value = [&rng]() -> float {
    const float sign = (rng() & 1) != 0 ? 1.0f : -1.0f;
    const auto k = static_cast<int>(rng() % 4096);
    switch (rng() % 6) {
      case 0:  // a few ulps below 1
        return sign * (1.0f - static_cast<float>(1 + k % 64) * 0x1p-24f);
      case 1:  // just above the smallest ordinary |r|
        return sign * std::ldexp(static_cast<float>(4096 + k) / 8192.0f, -59 + k % 3);
      case 2:  // any exponent down to 2^-60
        return sign * std::ldexp(1.0f + static_cast<float>(k) * 0x1p-12f, -1 - k % 59);
      default:
        return sign * static_cast<float>(1 + k) / 4097.0f;
    }
  };
  const auto decision = [](const float(&v)[3], std::int32_t rule) {
    const TripletDecision d = decide_triplet(v[0], v[1], v[2], tolerance(v[0], v[1], v[2], rule));
    return (d.xy ? 1 : 0) | (d.xz ? 2 : 0) | (d.yz ? 4 : 0);
  };
  int ties = 0;
  int mismatches = 0;
  for (int attempt = 0; attempt < 20000; ++attempt) {
    float v[3] = {value(), value(), value()};
    const auto free = static_cast<int>(rng() % 3);
    // follower < 0: no cell follows; otherwise v[follower] = v[free] * v[other].
    const int follower = (rng() & 1) != 0 ? -1 : (free + 1 + static_cast<int>(rng() % 2)) % 3;
    const std::int32_t rule = 1 + static_cast<std::int32_t>(rng() % 3);
    const auto put = [&](std::uint32_t bits) {
      v[free] = std::bit_cast<float>(bits);
      if (follower >= 0) v[follower] = v[free] * v[3 - free - follower];
    };
    std::uint32_t lo = std::bit_cast<std::uint32_t>(std::fabs(value()));
    std::uint32_t hi = std::bit_cast<std::uint32_t>(std::fabs(value()));
    if (std::signbit(v[free])) {
      lo |= 0x80000000u;
      hi |= 0x80000000u;
    }
    put(lo);
    const int at_lo = decision(v, rule);
    put(hi);
    if (decision(v, rule) == at_lo) continue;
    // Same sign, so the bit patterns are ordered like the magnitudes.
    while ((lo > hi ? lo - hi : hi - lo) > 1) {
      const std::uint32_t mid = lo / 2 + hi / 2 + (lo & hi & 1u);
      put(mid);
      (decision(v, rule) == at_lo ? lo : hi) = mid;
    }
    ++ties;
    for (std::uint32_t d = 0; d < 5; ++d) {
      put(lo - 2 + d);
      const Matrix cor = {1.0f, 0.0f, 0.0f, v[0], 1.0f, 0.0f, v[1], v[2], 1.0f};
      for (std::int32_t r = 1; r <= 3; ++r) {
        Matrix want(9, 1.0f);
        Matrix got(9, 1.0f);
        const std::int32_t x = 1;
        prune_straightforward(cor.data(), want.data(), 3, &x, 1, r);
        run(cor.data(), got.data(), 3, &x, 1, r);
        if (first_difference(want, got) != -1 && ++mismatches <= 5) {
          ADD_FAILURE() << "rule " << r << ": cor(1, 2) " << std::hexfloat << v[0] << ", cor(1, 3) "
                        << v[1] << ", cor(2, 3) " << v[2];
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(ties, 2000);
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
    run(cor.data(), clean_adj.data(), n, list.data(), static_cast<std::int64_t>(list.size()), rule);
    run(garbage.data(), garbage_adj.data(), n, list.data(), static_cast<std::int64_t>(list.size()),
        rule);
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

// More than one span of tiles, with tiles in no particular order: runs of 32
// consecutive x (the contiguous loads), chunks of a few repeated values far
// apart (tiles of two or three lanes, lowest x anywhere), and a chunk with
// nothing to visit. Consecutive tiles of a span then start at very different
// x, and the span's blocks start below most of them.
TEST_P(PrunePath, ManySpansOfTilesInAnyOrder) {
  const std::int64_t n = 150;
  const Matrix cor = testing::realistic_correlations(n, 90210);
  std::mt19937 rng(77);
  std::uniform_int_distribution<std::int32_t> node(1, static_cast<std::int32_t>(n) - 2);
  std::vector<std::int32_t> list;
  for (int chunk = 0; chunk < 45; ++chunk) {
    if (chunk % 11 == 3) {
      const std::int32_t start = node(rng) % 100 + 1;
      for (std::int32_t k = 0; k < 32; ++k) list.push_back(start + k);
    } else if (chunk == 20) {
      list.insert(list.end(), 32, static_cast<std::int32_t>(n));
    } else {
      const std::int32_t values[] = {node(rng), node(rng), node(rng)};
      for (int k = 0; k < 32; ++k) list.push_back(values[k % (2 + chunk % 2)]);
    }
  }
  for (std::int32_t rule = 1; rule <= 3; ++rule) expect_same(cor, n, list, rule);
}

// Rows of links longer than the columns the link-wise form takes at once
// (960) and more bands of rows (128) than one: short lists, so that the
// straightforward form stays quick at this order, with listed nodes whose
// links take every third node above them and unlisted ones that take only the
// few listed below.
TEST_P(PrunePath, RowsOfLinksLongerThanOneSpan) {
  const std::int64_t n = 1100;
  const Matrix cor = testing::realistic_correlations(n, 31337);
  std::vector<std::int32_t> every_97th;
  for (std::int32_t x = 5; x < n; x += 97) every_97th.push_back(x);
  const std::vector<std::vector<std::int32_t>> lists = {{1, 2, 3, 700}, every_97th, {1097, 130}};
  for (const auto& list : lists) {
    for (std::int32_t rule = 1; rule <= 3; ++rule) expect_same(cor, n, list, rule);
  }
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
      run(cor.data(), pieces.data(), n, list.data() + k, len, 3);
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
    EXPECT_EQ(
        run(cor.data(), adj.data(), n, list.data(), static_cast<std::int64_t>(list.size()), rule),
        0u);
    EXPECT_TRUE(std::all_of(adj.begin(), adj.end(), [](float v) { return v == 1.0f; }));
  }
}

TEST_P(PrunePath, EmptyOrdersAndLists) {
  const Matrix cor(9, 0.5f);
  const std::int32_t list[] = {1, 2, 3};
  for (const std::int32_t n : {0, -1, INT32_MIN, 1, 2}) {
    Matrix adj(9, 1.0f);
    run(cor.data(), adj.data(), n, list, 3, 1);
    EXPECT_TRUE(std::all_of(adj.begin(), adj.end(), [](float v) { return v == 1.0f; })) << n;
  }
  Matrix adj(9, 1.0f);
  run(cor.data(), adj.data(), 3, list, 0, 1);
  run(cor.data(), adj.data(), 3, list, -4, 1);
  EXPECT_TRUE(std::all_of(adj.begin(), adj.end(), [](float v) { return v == 1.0f; }));
}

struct StackCall {
  const PruneKernels* kernels;
  Form form;
  const Matrix* cor;
  Matrix* adj;
  std::int32_t n;
  const std::vector<std::int32_t>* list;
};

void* run_on_small_stack(void* arg) {
  const auto* c = static_cast<const StackCall*>(arg);
  run_form(*c->kernels, c->form, c->cor->data(), c->adj->data(), c->n, c->list->data(),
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
  StackCall call{kernels_, GetParam().form, &cor, &got, n, &list};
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
    run(cor.data(), one.data(), n, list.data(), static_cast<std::int64_t>(list.size()), rule);
    Matrix shared(cor.size(), 1.0f);
    // Interleaved pieces, so every thread touches links of every other.
    const int threads = 4;
    std::vector<std::vector<std::int32_t>> pieces(threads);
    for (std::size_t k = 0; k < list.size(); ++k) pieces[(k / 3) % threads].push_back(list[k]);
    std::vector<std::thread> pool;
    for (const auto& piece : pieces) {
      pool.emplace_back([&, &piece = piece] {
        run(cor.data(), shared.data(), n, piece.data(), static_cast<std::int64_t>(piece.size()),
            rule);
      });
    }
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(first_difference(one, shared), -1) << "rule " << rule;
  }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, PrunePath, ::testing::ValuesIn(every_path()), path_name);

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
    prune(detail::prune_kernels(), cor.data(), got.data(), n, list.data(),
          static_cast<std::int32_t>(list.size()), rule);
    EXPECT_EQ(first_difference(want, got), -1) << "rule " << rule;
  }
}

// The exported routine takes the link-wise form where most links fall early,
// and the triplet-wise form where none falls (every link then needs every
// third node: three link evaluations per triplet, where the triplet-wise form
// needs one); both remove the definition's links.
TEST(PruneDispatch, ChoosesTheFormByASampleOfTheLinks) {
  const std::int64_t n = 200;
  const Matrix most = testing::realistic_correlations(n, 6, 6, 1);
  // Nearly equal correlations: tolerances near 2/3, so no link is weaker.
  Matrix none(static_cast<std::size_t>(n * n), 1.0f);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> near_half(0.49f, 0.51f);
  for (std::int64_t j = 2; j <= n; ++j) {
    for (std::int64_t i = 1; i < j; ++i) testing::at(none, n, i, j) = near_half(rng);
  }
  const std::vector<std::int32_t> list = testing::full_list(n);
  const auto nx = static_cast<std::int32_t>(list.size());
  // Under the minimum rule the first matrix keeps too many links at this
  // order for the link-wise form to win.
  const struct {
    const Matrix* cor;
    std::int32_t rule;
    bool link_wise;
  } cases[] = {
      {&most, 1, true}, {&most, 3, true}, {&none, 1, false}, {&none, 2, false}, {&none, 3, false}};
  for (const auto& c : cases) {
    Matrix want(c.cor->size(), 1.0f);
    Matrix got(c.cor->size(), 1.0f);
    prune_straightforward(c.cor->data(), want.data(), n, list.data(), nx, c.rule);
    EXPECT_EQ(prune(detail::prune_kernels(), c.cor->data(), got.data(), n, list.data(), nx, c.rule),
              c.link_wise)
        << "rule " << c.rule;
    EXPECT_EQ(first_difference(want, got), -1) << "rule " << c.rule;
  }
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// The sample behind the choice stands for the whole call. Where the links
// among the first nodes all survive but most others fall early (a table whose
// first rows are alike), a sample of the first links alone took the
// triplet-wise form at 0.44 evaluations per triplet over the call (max rule,
// 24 alike nodes). Every call whose links, decided in full, need clearly
// fewer evaluations per triplet than the threshold takes the link-wise form,
// and every call that needs clearly more takes the triplet-wise form.
TEST(PruneDispatch, TheChoiceFollowsTheWholeCallNotItsFirstLinks) {
  const std::int64_t n = 240;
  const std::vector<std::int32_t> list = testing::full_list(n);
  const auto nx = static_cast<std::int32_t>(list.size());
  const double triplets = static_cast<double>(n * (n - 1) * (n - 2) / 6);
  // Nodes 1 .. alike correlate 0.9 with each other (every third node keeps
  // those links) and weakly with the others (a hundredth of the correlations
  // of `most` in the test above); the rest is as `most`.
  const auto with_alike_head = [&](std::int64_t alike) {
    Matrix m = testing::realistic_correlations(n, 6, 6, 1);
    for (std::int64_t j = 2; j <= n; ++j) {
      for (std::int64_t i = 1; i < std::min(j, alike + 1); ++i) {
        float& v = testing::at(m, n, i, j);
        v = j <= alike ? 0.9f : 0.01f * v;
      }
    }
    return m;
  };
  for (const std::int64_t alike : {0, 16, 24, 40, 240}) {
    const Matrix cor = with_alike_head(alike);
    for (std::int32_t rule = 1; rule <= 3; ++rule) {
      Matrix adj(cor.size(), 1.0f);
      const LinkStats whole =
          prune_links(detail::prune_kernels(), cor.data(), adj.data(), n, list.data(), nx, rule);
      const double per_triplet = static_cast<double>(whole.evaluations) / triplets;
      if (alike == 24 && rule != 2) {
        EXPECT_LT(per_triplet, 0.8) << "rule " << rule << ": the case this test is about";
      }
      Matrix scratch(cor.size(), 1.0f);
      const bool link_wise = links_preferred(detail::prune_kernels(), cor.data(), scratch.data(), n,
                                             list.data(), nx, rule);
      if (per_triplet < 0.8 || per_triplet > 1.5) {
        EXPECT_EQ(link_wise, per_triplet < 0.8) << "alike " << alike << " rule " << rule << ": "
                                                << per_triplet << " evaluations per triplet";
      }
      // The sample's removals stand, and are among the definition's.
      Matrix want(cor.size(), 1.0f);
      prune_straightforward(cor.data(), want.data(), n, list.data(), nx, rule);
      EXPECT_EQ(first_difference(want, adj), -1) << "alike " << alike << " rule " << rule;
      for (std::size_t cell = 0; cell < scratch.size(); ++cell) {
        if (scratch[cell] == 0.0f) {
          ASSERT_EQ(want[cell], 0.0f) << "alike " << alike << " rule " << rule << " cell " << cell;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velk
