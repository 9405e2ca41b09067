// Edge list and local clustering: every path against the portable definition
// and the straightforward reference.
#include "summaries/summaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dispatch/kernels.h"
#include "kernels/every_isa.h"
#include "summaries/localcc_kernels.h"

namespace velk::test {
namespace {

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Bit-for-bit equality, any NaN equal to any NaN.
::testing::AssertionResult same_floats(const std::vector<float>& want,
                                       const std::vector<float>& got, const char* what) {
  if (want.size() != got.size()) return ::testing::AssertionFailure() << what << ": sizes differ";
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (std::isnan(want[k]) && std::isnan(got[k])) continue;
    if (bits(want[k]) != bits(got[k])) {
      char text[96];
      std::snprintf(text, sizeof text, "want %a (0x%08x), got %a (0x%08x)",
                    static_cast<double>(want[k]), bits(want[k]), static_cast<double>(got[k]),
                    bits(got[k]));
      return ::testing::AssertionFailure() << what << "[" << k << "]: " << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- edge list

struct EdgeOutput {
  std::vector<std::int32_t> from, to;
  std::vector<float> weight;
};

// Outputs with room for `extra` elements past the last entry, all canaries.
EdgeOutput canaries(std::int64_t n, std::int64_t extra) {
  const std::size_t m =
      static_cast<std::size_t>(n > 1 ? n * (n - 1) / 2 : 0) + static_cast<std::size_t>(extra);
  return {std::vector<std::int32_t>(m, -7), std::vector<std::int32_t>(m, -9),
          std::vector<float>(m, std::bit_cast<float>(0x7FC0BEEFu))};
}

std::vector<float> random_matrix(std::int64_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> m(static_cast<std::size_t>(n * n));
  for (float& v : m) v = u(gen);
  return m;
}

TEST(EdgeList, MatchesStraightforwardOnSizesAroundTheTiles) {
  // Tiles are 8 rows by 240 + 16 columns, transposed 4 x 4, and the rows
  // prefetched 64 ahead; n = 1700 is past the size from which the stores
  // stream past the caches.
  for (std::int64_t n : {-3, 0,  1,   2,   3,   4,   5,   7,   8,   9,   63,  64,  65,
                         66, 73, 241, 242, 243, 255, 256, 257, 258, 321, 482, 500, 1700}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    std::vector<float> cor = random_matrix(n > 0 ? n : 1, static_cast<std::uint32_t>(n + 100));
    cor[0] = std::numeric_limits<float>::quiet_NaN();
    if (n > 3) cor[static_cast<std::size_t>(2 * n)] = 0.0f;  // cell (1, 3)
    EdgeOutput want = canaries(n, 5);
    EdgeOutput got = canaries(n, 5);
    const auto order = static_cast<std::int32_t>(n);
    edge_list_straightforward(cor.data(), order, want.from.data(), want.to.data(),
                              want.weight.data());
    edge_list(cor.data(), order, got.from.data(), got.to.data(), got.weight.data());
    EXPECT_EQ(want.from, got.from);
    EXPECT_EQ(want.to, got.to);
    EXPECT_TRUE(same_floats(want.weight, got.weight, "weight"));
    // The canaries after the last entry are untouched, bit for bit.
    for (std::size_t k = got.weight.size() - 5; k < got.weight.size(); ++k) {
      EXPECT_EQ(got.from[k], -7);
      EXPECT_EQ(got.to[k], -9);
      EXPECT_EQ(bits(got.weight[k]), 0x7FC0BEEFu);
    }
  }
}

// The three outputs at different alignments, large enough to stream.
TEST(EdgeList, MatchesStraightforwardOnMisalignedOutputs) {
  const std::int64_t n = 1700;
  const std::size_t m = static_cast<std::size_t>(n * (n - 1) / 2);
  const std::vector<float> cor = random_matrix(n, 3);
  std::vector<std::int32_t> from(m + 8, -7), to(m + 8, -9);
  std::vector<float> weight(m + 8, 0.5f);
  EdgeOutput want = canaries(n, 0);
  edge_list_straightforward(cor.data(), static_cast<std::int32_t>(n), want.from.data(),
                            want.to.data(), want.weight.data());
  edge_list(cor.data(), static_cast<std::int32_t>(n), from.data() + 1, to.data() + 2,
            weight.data() + 3);
  EXPECT_TRUE(std::equal(want.from.begin(), want.from.end(), from.begin() + 1));
  EXPECT_TRUE(std::equal(want.to.begin(), want.to.end(), to.begin() + 2));
  EXPECT_TRUE(std::equal(want.weight.begin(), want.weight.end(), weight.begin() + 3));
  EXPECT_EQ(from[0], -7);
  EXPECT_EQ(from[m + 1], -7);
  EXPECT_EQ(to[1], -9);
  EXPECT_EQ(to[m + 2], -9);
  EXPECT_EQ(weight[2], 0.5f);
  EXPECT_EQ(weight[m + 3], 0.5f);
}

TEST(EdgeList, ListsTheUpperTriangleRowByRow) {
  // Column-major 4 x 4 with cell (i, j) = 10 i + j above the diagonal and
  // -1 on and below it, which must never be listed.
  std::vector<float> cor(16, -1.0f);
  for (int j = 1; j <= 4; ++j)
    for (int i = 1; i < j; ++i)
      cor[static_cast<std::size_t>((j - 1) * 4 + i - 1)] = static_cast<float>(10 * i + j);
  EdgeOutput out = canaries(4, 0);
  edge_list(cor.data(), 4, out.from.data(), out.to.data(), out.weight.data());
  EXPECT_EQ(out.from, (std::vector<std::int32_t>{1, 1, 1, 2, 2, 3}));
  EXPECT_EQ(out.to, (std::vector<std::int32_t>{2, 3, 4, 3, 4, 4}));
  EXPECT_EQ(out.weight, (std::vector<float>{12, 13, 14, 23, 24, 34}));
  // n = 3 on the same arrays rewrites entries 1 to 3 only: the 3 x 3 matrix
  // is the leading part of a column-major 3 x 3 array.
  const std::vector<float> small = {0, 0, 0, 5, 0, 0, 6, 7, 0};
  edge_list(small.data(), 3, out.from.data(), out.to.data(), out.weight.data());
  EXPECT_EQ(out.from, (std::vector<std::int32_t>{1, 1, 2, 2, 2, 3}));
  EXPECT_EQ(out.to, (std::vector<std::int32_t>{2, 3, 3, 3, 4, 4}));
  EXPECT_EQ(out.weight, (std::vector<float>{5, 6, 7, 23, 24, 34}));
  // n = 2: the one entry (1, 2, cor(1, 2)).
  const std::vector<float> two = {9, 8, 7, 6};
  edge_list(two.data(), 2, out.from.data(), out.to.data(), out.weight.data());
  EXPECT_EQ(out.from[0], 1);
  EXPECT_EQ(out.to[0], 2);
  EXPECT_EQ(out.weight[0], 7.0f);
  EXPECT_EQ(out.weight[1], 6.0f);  // untouched
}

// --------------------------------------------------------- local clustering

struct LccOutput {
  std::vector<float> cc, sumw;
  std::vector<std::int32_t> degree;
};

using LccRoutine = void (*)(const float*, std::int32_t, float*, float*, std::int32_t*);

// sumw starts at values a node with at most one neighbour keeps (and turns
// into cc = +-inf or NaN).
LccOutput run(LccRoutine routine, const std::vector<float>& adj, std::int64_t n) {
  LccOutput out{std::vector<float>(static_cast<std::size_t>(n), -3.0f),
                std::vector<float>(static_cast<std::size_t>(n)),
                std::vector<std::int32_t>(static_cast<std::size_t>(n), -1)};
  for (std::int64_t i = 0; i < n; ++i)
    out.sumw[static_cast<std::size_t>(i)] = static_cast<float>(i % 3) - 1.0f;
  routine(adj.data(), static_cast<std::int32_t>(n), out.cc.data(), out.sumw.data(),
          out.degree.data());
  return out;
}

// The routine as the exported entry runs it, with the dispatcher's kernels.
void dispatched(const float* adj, std::int32_t n, float* cc, float* sumw, std::int32_t* degree) {
  local_clustering(detail::localcc_kernels(), adj, n, cc, sumw, degree);
}

const detail::LocalccKernels& portable_kernels() {
  return *detail::localcc_kernels_for(detail::Isa::kPortable);
}

LccOutput run_kernels(const detail::LocalccKernels& k, const std::vector<float>& adj,
                      std::int64_t n) {
  static const detail::LocalccKernels* current = nullptr;
  current = &k;
  return run([](const float* a, std::int32_t m, float* cc, float* s,
                std::int32_t* d) { local_clustering(*current, a, m, cc, s, d); },
             adj, n);
}

void expect_same(const LccOutput& want, const LccOutput& got) {
  EXPECT_EQ(want.degree, got.degree);
  EXPECT_TRUE(same_floats(want.sumw, got.sumw, "sumw"));
  EXPECT_TRUE(same_floats(want.cc, got.cc, "cc"));
}

enum class Kind {
  kSparse,
  kDense,
  kWeighted,
  kAsymmetric,
  kNaN,
  kBinary,
  kBinaryAsymmetric,
  kIntegers,
  kHubs
};

const char* name(Kind k) {
  switch (k) {
    case Kind::kSparse:
      return "sparse weighted";
    case Kind::kDense:
      return "dense weighted";
    case Kind::kWeighted:
      return "weighted, wide exponents";
    case Kind::kAsymmetric:
      return "asymmetric weighted";
    case Kind::kNaN:
      return "NaN and inf";
    case Kind::kBinary:
      return "symmetric 0/1";
    case Kind::kBinaryAsymmetric:
      return "asymmetric 0/1";
    case Kind::kIntegers:
      return "small integers";
    case Kind::kHubs:
      return "sparse with dense hubs";
  }
  return "";
}

// Seeded n x n matrices of each kind, column-major.
std::vector<float> make(Kind kind, std::int64_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // Nodes with more than n/4 neighbours take the dense path, the others the
  // cell-by-cell one: the densities put each kind on one side or both.
  auto density = [&](std::int64_t i, std::int64_t j) {
    switch (kind) {
      case Kind::kSparse:
        return 0.05f;
      case Kind::kDense:
        return 0.9f;
      case Kind::kAsymmetric:
        return 0.12f;  // union about 0.23
      case Kind::kNaN:
        return 0.15f;
      case Kind::kHubs:
        return i % 64 == 5 || j % 64 == 5 ? 0.6f : 0.02f;
      default:
        return 0.4f;
    }
  };
  std::vector<float> m(static_cast<std::size_t>(n * n), 0.0f);
  auto at = [&](std::int64_t i, std::int64_t j) -> float& {
    return m[static_cast<std::size_t>(j * n + i)];
  };
  const bool symmetric = kind == Kind::kSparse || kind == Kind::kDense || kind == Kind::kBinary ||
                         kind == Kind::kIntegers || kind == Kind::kHubs;
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = symmetric ? j : 0; i < n; ++i) {
      float v = 0.0f;
      if (u(gen) < density(i, j)) {
        switch (kind) {
          case Kind::kBinary:
          case Kind::kBinaryAsymmetric:
            v = 1.0f;
            break;
          case Kind::kIntegers:
            v = std::floor(u(gen) * 9.0f) - 4.0f;
            break;
          case Kind::kWeighted:
            // Mantissas and exponents spread wide, so that the order of the
            // sum shows in the last bits.
            v = std::ldexp(u(gen) - 0.5f, static_cast<int>(u(gen) * 40.0f) - 20);
            break;
          default:
            v = 2.0f * u(gen) - 1.0f;
            break;
        }
      } else if (u(gen) < 0.05f) {
        v = -0.0f;  // not a link
      }
      at(i, j) = v;
      if (symmetric) at(j, i) = v;
    }
  }
  if (kind == Kind::kNaN && n > 2) {
    at(0, n - 1) = std::numeric_limits<float>::quiet_NaN();
    at(n / 2, 1) = std::numeric_limits<float>::infinity();
    at(n - 1, n / 2) = -std::numeric_limits<float>::infinity();
  }
  return m;
}

// Around the lane width (16), the flag word and group (64) and the 4-word
// vector of flag words (256 nodes).
const std::int64_t kSizes[] = {1, 2, 3, 15, 16, 17, 33, 63, 64, 65, 127, 128, 129, 200, 257};
const Kind kKinds[] = {Kind::kSparse,           Kind::kDense,    Kind::kWeighted,
                       Kind::kAsymmetric,       Kind::kNaN,      Kind::kBinary,
                       Kind::kBinaryAsymmetric, Kind::kIntegers, Kind::kHubs};

class LocalClusteringPaths : public ::testing::TestWithParam<detail::Isa> {};

TEST_P(LocalClusteringPaths, BitIdenticalToPortable) {
  const detail::LocalccKernels* kernels = detail::localcc_kernels_for(GetParam());
  if (kernels == nullptr) {
    GTEST_SKIP() << "this processor cannot run the " << detail::isa_name(GetParam()) << " kernels";
  }
  for (Kind kind : kKinds) {
    for (std::int64_t n : kSizes) {
      SCOPED_TRACE(std::string(name(kind)) + ", n = " + std::to_string(n));
      const std::vector<float> adj =
          make(kind, n, static_cast<std::uint32_t>(n * 31 + static_cast<int>(kind)));
      const LccOutput want = run_kernels(portable_kernels(), adj, n);
      expect_same(want, run_kernels(*kernels, adj, n));
    }
  }
}

// Past the 2048-row chunks in which the dense path converts a column.
TEST_P(LocalClusteringPaths, BitIdenticalToPortableOnALargeOrder) {
  const detail::LocalccKernels* kernels = detail::localcc_kernels_for(GetParam());
  if (kernels == nullptr) {
    GTEST_SKIP() << "this processor cannot run the " << detail::isa_name(GetParam()) << " kernels";
  }
  const std::int64_t n = 2100;
  std::vector<float> adj = make(Kind::kHubs, n, 99);
  // Node 6 is a hub; a NaN in its column past the first chunk.
  adj[static_cast<std::size_t>(5 * n + 2090)] = std::numeric_limits<float>::quiet_NaN();
  expect_same(run_kernels(portable_kernels(), adj, n), run_kernels(*kernels, adj, n));
}

// The counts of each linked pair once for both ends, a group of rows at a
// time, add up to binary_count's count of every node (portable, a count by
// definition), on symmetric flag matrices with and without self-links,
// around the word size, sparse and dense.
TEST_P(LocalClusteringPaths, GroupCountsAddUpToEachNodesCount) {
  const detail::LocalccKernels* kernels = detail::localcc_kernels_for(GetParam());
  if (kernels == nullptr) {
    GTEST_SKIP() << "this processor cannot run the " << detail::isa_name(GetParam()) << " kernels";
  }
  for (const std::int64_t n : {1, 2, 63, 64, 65, 130, 300}) {
    for (const double density : {0.05, 0.5, 0.95}) {
      for (const bool self_links : {false, true}) {
        SCOPED_TRACE("n = " + std::to_string(n) + ", density " + std::to_string(density) +
                     (self_links ? ", self-links" : ""));
        const std::int64_t words = (n + 63) / 64;
        std::vector<std::uint64_t> f(static_cast<std::size_t>(n * words), 0);
        const auto set = [&](std::int64_t x, std::int64_t y) {
          f[static_cast<std::size_t>(x * words + y / 64)] |= std::uint64_t{1} << (y % 64);
        };
        std::mt19937 gen(static_cast<std::uint32_t>(n * 7 + (self_links ? 1 : 0)));
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (std::int64_t x = 0; x < n; ++x) {
          for (std::int64_t y = x; y < n; ++y) {
            if ((y != x || self_links) && u(gen) < density) {
              set(x, y);
              set(y, x);
            }
          }
        }
        std::vector<std::int64_t> own(static_cast<std::size_t>(words * 64), -1);
        std::vector<std::int64_t> acc(static_cast<std::size_t>(n), 0);
        for (std::int64_t g = 0; g < words; ++g) {
          kernels->binary_count_group(n, words, f.data(), g, own.data() + 64 * g, acc.data());
        }
        for (std::int64_t x = 0; x < n; ++x) {
          EXPECT_EQ(own[static_cast<std::size_t>(x)] + acc[static_cast<std::size_t>(x)],
                    portable_kernels().binary_count(words, f.data(), f.data(), x))
              << "node " << x;
        }
        for (std::int64_t t = n; t < words * 64; ++t)
          EXPECT_EQ(own[static_cast<std::size_t>(t)], 0);
      }
    }
  }
}

VELK_INSTANTIATE_FOR_EVERY_ISA(LocalClusteringPaths);

TEST(LocalClustering, EveryEntryAndFallbackMatchesPortable) {
  for (Kind kind : kKinds) {
    for (std::int64_t n : {1, 2, 17, 65, 129}) {
      SCOPED_TRACE(std::string(name(kind)) + ", n = " + std::to_string(n));
      const std::vector<float> adj = make(kind, n, static_cast<std::uint32_t>(n + 7));
      const LccOutput want = run_kernels(portable_kernels(), adj, n);
      expect_same(want, run(dispatched, adj, n));
      expect_same(want, run(local_clustering_list, adj, n));
      expect_same(want, run(local_clustering_no_scratch, adj, n));
    }
  }
}

// Where every partial sum is exact (0/1 and small-integer matrices) the
// order cannot show, and the straightforward single running sum agrees bit
// for bit; the degrees agree on every matrix.
TEST(LocalClustering, AgreesWithStraightforwardWhereSumsAreExact) {
  for (Kind kind : kKinds) {
    for (std::int64_t n : {2, 16, 65, 200}) {
      SCOPED_TRACE(std::string(name(kind)) + ", n = " + std::to_string(n));
      const std::vector<float> adj = make(kind, n, static_cast<std::uint32_t>(n + 11));
      const LccOutput want = run(local_clustering_straightforward, adj, n);
      const LccOutput got = run(dispatched, adj, n);
      EXPECT_EQ(want.degree, got.degree);
      if (kind == Kind::kBinary || kind == Kind::kBinaryAsymmetric || kind == Kind::kIntegers) {
        expect_same(want, got);
      }
    }
  }
}

// Weighted sums against an independent long double sum of the same k^2
// values: within the rounding of a double sum of k^2 terms plus the final
// rounding to float.
TEST(LocalClustering, WeightedSumsMatchAnIndependentSum) {
  for (Kind kind : {Kind::kDense, Kind::kWeighted, Kind::kAsymmetric}) {
    const std::int64_t n = 150;
    SCOPED_TRACE(name(kind));
    const std::vector<float> adj = make(kind, n, 5);
    const LccOutput got = run(dispatched, adj, n);
    auto at = [&](std::int64_t i, std::int64_t j) {
      return adj[static_cast<std::size_t>(j * n + i)];
    };
    for (std::int64_t x = 0; x < n; ++x) {
      std::vector<std::int64_t> v;
      for (std::int64_t y = 0; y < n; ++y)
        if (at(x, y) != 0.0f || at(y, x) != 0.0f) v.push_back(y);
      ASSERT_EQ(static_cast<std::int64_t>(v.size()), got.degree[static_cast<std::size_t>(x)]);
      if (v.size() < 2) continue;
      long double s = 0, mag = 0;
      for (std::int64_t a : v)
        for (std::int64_t b : v) {
          s += at(b, a);
          mag += std::fabs(static_cast<long double>(at(b, a)));
        }
      const double k2 = static_cast<double>(v.size() * v.size());
      const long double margin = std::fabs(s) * 0x1p-24L + mag * k2 * 0x1p-53L;
      EXPECT_LE(std::fabs(static_cast<long double>(got.sumw[static_cast<std::size_t>(x)]) - s),
                margin)
          << "node " << x;
    }
  }
}

// Four nodes, links 1-2, 1-3, 2-3, 3-4; then the same with ones on the
// diagonal; then a single one-way cell.
TEST(LocalClustering, KnownAnswers) {
  std::vector<float> adj(16, 0.0f);
  auto link = [&](int i, int j) {
    adj[static_cast<std::size_t>((j - 1) * 4 + i - 1)] = 1.0f;
    adj[static_cast<std::size_t>((i - 1) * 4 + j - 1)] = 1.0f;
  };
  link(1, 2), link(1, 3), link(2, 3), link(3, 4);
  std::vector<float> cc(4), sumw(4, 0.0f);
  std::vector<std::int32_t> degree(4);
  dispatched(adj.data(), 4, cc.data(), sumw.data(), degree.data());
  EXPECT_EQ(degree, (std::vector<std::int32_t>{2, 2, 3, 1}));
  EXPECT_EQ(sumw, (std::vector<float>{2, 2, 2, 0}));
  EXPECT_EQ(cc[0], 1.0f);
  EXPECT_EQ(cc[2], 1.0f / 3.0f);
  EXPECT_TRUE(std::isnan(cc[3]));

  for (int i = 0; i < 4; ++i) adj[static_cast<std::size_t>(i * 5)] = 1.0f;
  dispatched(adj.data(), 4, cc.data(), sumw.data(), degree.data());
  EXPECT_EQ(degree, (std::vector<std::int32_t>{3, 3, 4, 2}));
  EXPECT_EQ(sumw, (std::vector<float>{9, 9, 12, 4}));
  EXPECT_EQ(cc, (std::vector<float>{1.5f, 1.5f, 1.0f, 2.0f}));

  std::vector<float> one_way(9, 0.0f);
  one_way[3] = 0.5f;  // cell (1, 2) only
  std::vector<float> sumw3 = {2.5f, -1.0f, 0.0f}, cc3(3);
  std::vector<std::int32_t> degree3(3);
  dispatched(one_way.data(), 3, cc3.data(), sumw3.data(), degree3.data());
  EXPECT_EQ(degree3, (std::vector<std::int32_t>{1, 1, 0}));
  EXPECT_EQ(sumw3, (std::vector<float>{2.5f, -1.0f, 0.0f}));
  EXPECT_EQ(cc3[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(cc3[1], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(cc3[2]));
}

TEST(LocalClustering, EmptyOrderWritesNothing) {
  const float adj[1] = {1.0f};
  for (std::int32_t n : {0, -1}) {
    float cc[1] = {7.0f}, sumw[1] = {8.0f};
    std::int32_t degree[1] = {9};
    dispatched(adj, n, cc, sumw, degree);
    local_clustering_no_scratch(adj, n, cc, sumw, degree);
    EXPECT_EQ(cc[0], 7.0f);
    EXPECT_EQ(sumw[0], 8.0f);
    EXPECT_EQ(degree[0], 9);
  }
}

}  // namespace
}  // namespace velk::test
