// The host engine's node statistics against the library's local clustering,
// bit for bit: every compiled instruction set, one to seven threads, with
// weights (localcc_ on adj) and without (localcc_ on the 0/1 matrix of adj's
// non-zero cells), on seeded matrices of every shape the stages split
// differently: sparse and dense nodes, symmetric and asymmetric patterns,
// 0/1 values, NaN and infinities, orders around the 64-node flag words.
#include "node_statistics.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dispatch/kernels.h"
#include "kernels/every_isa.h"
#include "summaries/localcc_kernels.h"
#include "summaries/summaries.h"
#include "velk_host.h"

namespace velk {
namespace {

enum class Shape {
  kSparse,            // every node summed cell by cell
  kDense,             // every node summed by column runs
  kHubs,              // both, in the same flag words
  kAsymmetric,        // C differs from F
  kBinary,            // symmetric 0/1: the counting path with weights too
  kBinaryAsymmetric,  // 0/1 but not symmetric: the lanes with weights
  kSpecial,           // NaN, +-inf, -0 and wide exponents
};

struct Shaped {
  const char* name;
  Shape shape;
};

const Shaped kShapes[] = {
    {"sparse", Shape::kSparse},
    {"dense", Shape::kDense},
    {"hubs", Shape::kHubs},
    {"asymmetric", Shape::kAsymmetric},
    {"binary", Shape::kBinary},
    {"binary asymmetric", Shape::kBinaryAsymmetric},
    {"NaN, inf, wide exponents", Shape::kSpecial},
};

// Around the flag word and group (64 nodes) and its doubles, an order whose
// last word is short, and a few hundred nodes (several scatter ranges on
// seven threads).
const std::int64_t kOrders[] = {1, 2, 3, 63, 64, 65, 127, 128, 129, 300, 517};

const unsigned kThreads[] = {1, 2, 7};

// A seeded n x n matrix of `shape`, column-major, zero diagonal.
std::vector<float> make(Shape shape, std::int64_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  auto density = [&](std::int64_t i, std::int64_t j) {
    switch (shape) {
      case Shape::kSparse:
        return 0.06f;
      case Shape::kDense:
        return 0.85f;
      case Shape::kHubs:
        return i % 37 == 3 || j % 37 == 3 ? 0.7f : 0.05f;
      case Shape::kAsymmetric:
        return 0.1f;
      default:
        return 0.3f;
    }
  };
  const bool symmetric = shape == Shape::kSparse || shape == Shape::kDense ||
                         shape == Shape::kHubs || shape == Shape::kBinary;
  std::vector<float> m(static_cast<std::size_t>(n * n), 0.0f);
  auto at = [&](std::int64_t i, std::int64_t j) -> float& {
    return m[static_cast<std::size_t>(j * n + i)];
  };
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = symmetric ? j + 1 : 0; i < n; ++i) {
      if (i == j) continue;
      float v = u(gen) < 0.03f ? -0.0f : 0.0f;
      if (u(gen) < density(i, j)) {
        if (shape == Shape::kBinary || shape == Shape::kBinaryAsymmetric) {
          v = 1.0f;
        } else if (shape == Shape::kSpecial) {
          v = std::ldexp(u(gen) - 0.5f, static_cast<int>(u(gen) * 40.0f) - 20);
        } else {
          v = 2.0f * u(gen) - 1.0f;
        }
      }
      at(i, j) = v;
      if (symmetric) at(j, i) = v;
    }
  }
  if (shape == Shape::kSpecial && n > 2) {
    at(0, n - 1) = std::numeric_limits<float>::quiet_NaN();
    at(n / 2, 1) = std::numeric_limits<float>::infinity();
    at(1, n / 2) = -std::numeric_limits<float>::infinity();
    at(n - 1, n / 3) = -std::numeric_limits<float>::quiet_NaN();
  }
  return m;
}

// The 0/1 matrix the tool built before: 1 where adj is non-zero (NaN too).
std::vector<float> pattern(const std::vector<float>& adj) {
  std::vector<float> p(adj.size());
  for (std::size_t k = 0; k < adj.size(); ++k) p[k] = adj[k] != 0.0f ? 1.0f : 0.0f;
  return p;
}

struct Stats {
  std::vector<float> cc, sumw;
  std::vector<std::int32_t> degree;
};

// Outputs of n entries and one guard each; sumw starts at values that a node
// with fewer than two neighbours keeps.
Stats canaries(std::int64_t n) {
  const auto size = static_cast<std::size_t>(n + 1);
  Stats s{std::vector<float>(size, std::bit_cast<float>(0x7FC0BEEFu)), std::vector<float>(size),
          std::vector<std::int32_t>(size, -5)};
  for (std::size_t x = 0; x < size; ++x) s.sumw[x] = static_cast<float>(x % 3) - 1.0f;
  return s;
}

Stats library(const detail::LocalccKernels& kernels, const std::vector<float>& adj,
              std::int64_t n) {
  Stats s = canaries(n);
  local_clustering(kernels, adj.data(), static_cast<std::int32_t>(n), s.cc.data(), s.sumw.data(),
                   s.degree.data());
  return s;
}

Stats engine(const detail::LocalccKernels& kernels, const std::vector<float>& adj, std::int64_t n,
             bool weighted, unsigned threads) {
  Stats s = canaries(n);
  host::node_statistics(kernels, adj.data(), static_cast<std::int32_t>(n), weighted, threads,
                        s.cc.data(), s.sumw.data(), s.degree.data());
  return s;
}

// Bit for bit, guards included (any NaN equal to any NaN: localcc_ writes
// the positive quiet NaN for a NaN sum, and 0/0 is the processor's).
::testing::AssertionResult same(const Stats& want, const Stats& got) {
  if (want.degree != got.degree) return ::testing::AssertionFailure() << "degrees differ";
  for (const auto& [w, g, what] :
       {std::tuple{&want.sumw, &got.sumw, "sumw"}, std::tuple{&want.cc, &got.cc, "cc"}}) {
    for (std::size_t x = 0; x < w->size(); ++x) {
      const float a = (*w)[x];
      const float b = (*g)[x];
      if (std::isnan(a) && std::isnan(b)) continue;
      if (std::bit_cast<std::uint32_t>(a) != std::bit_cast<std::uint32_t>(b)) {
        return ::testing::AssertionFailure()
               << what << "[" << x << "]: want " << a << ", got " << b;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

class NodeStatisticsPaths : public ::testing::TestWithParam<detail::Isa> {};

TEST_P(NodeStatisticsPaths, MatchesLocalClusteringOnEveryThreadCount) {
  const detail::LocalccKernels* kernels = detail::localcc_kernels_for(GetParam());
  if (kernels == nullptr) {
    GTEST_SKIP() << "this processor cannot run the " << detail::isa_name(GetParam()) << " kernels";
  }
  // The library's results with the portable kernels, the definition.
  const detail::LocalccKernels& portable = *detail::localcc_kernels_for(detail::Isa::kPortable);
  for (const Shaped& s : kShapes) {
    for (std::int64_t n : kOrders) {
      const std::vector<float> adj =
          make(s.shape, n, static_cast<std::uint32_t>(n * 13 + static_cast<int>(s.shape)));
      const Stats weighted = library(portable, adj, n);
      const Stats binary = library(portable, pattern(adj), n);
      for (unsigned threads : kThreads) {
        SCOPED_TRACE(std::string(s.name) + ", n = " + std::to_string(n) + ", " +
                     std::to_string(threads) + " threads");
        EXPECT_TRUE(same(weighted, engine(*kernels, adj, n, true, threads))) << "weighted";
        EXPECT_TRUE(same(binary, engine(*kernels, adj, n, false, threads))) << "binary";
      }
    }
  }
}

VELK_INSTANTIATE_FOR_EVERY_ISA(NodeStatisticsPaths);

TEST(NodeStatistics, HandCountedTriangleAndTail) {
  // Nodes 0, 1, 2 form a triangle, 3 hangs on 2, 4 is alone; the link 0-1 is
  // given one way only and holds 0.5, the others 1 both ways.
  const std::int64_t n = 5;
  std::vector<float> adj(static_cast<std::size_t>(n * n), 0.0f);
  auto link = [&](std::int64_t i, std::int64_t j, float v) {
    adj[static_cast<std::size_t>(j * n + i)] = v;
  };
  link(1, 0, 0.5f);
  for (auto [i, j] : {std::pair{0, 2}, std::pair{1, 2}, std::pair{2, 3}}) {
    link(i, j, 1.0f);
    link(j, i, 1.0f);
  }
  const Stats w = engine(detail::localcc_kernels(), adj, n, true, 2);
  EXPECT_EQ(w.degree, (std::vector<std::int32_t>{2, 2, 3, 1, 0, -5}));
  // Node 0's neighbours 1, 2: cells (1, 2) + (2, 1) = 2. Node 1's: 0 and 2,
  // cells (0, 2) + (2, 0) = 2. Node 2's: 0, 1, 3: cells (1, 0) = 0.5, (0, 1)
  // = 0, and none with 3.
  EXPECT_EQ(w.sumw[0], 2.0f);
  EXPECT_EQ(w.sumw[1], 2.0f);
  EXPECT_EQ(w.sumw[2], 0.5f);
  EXPECT_EQ(w.cc[2], 0.5f / 6.0f);
  EXPECT_EQ(w.sumw[3], -1.0f);  // one neighbour: as passed, and -1 / 0
  EXPECT_EQ(w.cc[3], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(w.cc[4]));  // none: 0 / 0
  // Without weights (1, 0) counts 1, so node 2 sees one ordered pair.
  const Stats b = engine(detail::localcc_kernels(), adj, n, false, 7);
  EXPECT_EQ(b.sumw[2], 1.0f);
  EXPECT_EQ(b.cc[2], 1.0f / 6.0f);
}

TEST(NodeStatistics, CInterfaceMatchesAndRefusesBadArguments) {
  const std::int64_t n = 129;
  const std::vector<float> adj = make(Shape::kHubs, n, 5);
  for (const bool weighted : {false, true}) {
    Stats want = engine(detail::localcc_kernels(), adj, n, weighted, 1);
    Stats got = canaries(n);
    EXPECT_EQ(velk_host_node_statistics(adj.data(), static_cast<std::int32_t>(n), weighted ? 1 : 0,
                                        3, got.cc.data(), got.sumw.data(), got.degree.data()),
              VELK_HOST_OK);
    EXPECT_TRUE(same(want, got));
  }
  Stats untouched = canaries(n);
  Stats s = canaries(n);
  EXPECT_EQ(
      velk_host_node_statistics(adj.data(), 129, 0, 0, s.cc.data(), s.sumw.data(), s.degree.data()),
      VELK_HOST_INVALID);
  EXPECT_EQ(velk_host_node_statistics(adj.data(), 129, 0, VELK_HOST_MAX_THREADS + 1, s.cc.data(),
                                      s.sumw.data(), s.degree.data()),
            VELK_HOST_INVALID);
  EXPECT_EQ(
      velk_host_node_statistics(nullptr, 129, 0, 1, s.cc.data(), s.sumw.data(), s.degree.data()),
      VELK_HOST_INVALID);
  EXPECT_EQ(velk_host_node_statistics(adj.data(), 129, 1, 1, s.cc.data(), nullptr, s.degree.data()),
            VELK_HOST_INVALID);
  // Order 0 or below writes nothing, with or without arrays.
  EXPECT_EQ(velk_host_node_statistics(nullptr, 0, 0, 1, nullptr, nullptr, nullptr), VELK_HOST_OK);
  EXPECT_EQ(
      velk_host_node_statistics(adj.data(), -4, 1, 1, s.cc.data(), s.sumw.data(), s.degree.data()),
      VELK_HOST_OK);
  EXPECT_TRUE(same(untouched, s));
}

}  // namespace
}  // namespace velk
