// Pruning by blocks of variables against the host engine's pruning of the
// whole matrix, bit for bit: every compiled instruction set, one to seven
// threads, blocks from the smallest to one holding every variable (orders
// not a multiple of the block, block edges inside the link blocks), and the
// node statistics of the kept lists against those of the pruned matrix.
#include "blocked_prune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dispatch/kernels.h"
#include "kernels/every_isa.h"
#include "kernels/prune_matrices.h"
#include "modules.h"
#include "node_statistics.h"
#include "prune_engine.h"
#include "pruning/prune.h"

namespace velk {
namespace {

using detail::Isa;
using testing::Matrix;

Matrix initial_adj(const Matrix& cor, std::int64_t n) {
  Matrix adj = cor;
  for (std::int64_t i = 1; i <= n; ++i) testing::at(adj, n, i, i) = 0.0f;
  return adj;
}

// Rows of the nodes first .. first + count - 1 from the matrix's upper
// cells, the diagonal poisoned (it must never be read).
host::CorrelationRowsFn rows_of(const Matrix& cor, std::int64_t n, std::int64_t* calls = nullptr) {
  return [&cor, n, calls](std::int64_t first, std::int64_t count, float* rows) {
    if (calls != nullptr) ++*calls;
    for (std::int64_t a = first; a < first + count; ++a) {
      for (std::int64_t z = 1; z <= n; ++z) {
        const std::int64_t p = std::min(a, z);
        const std::int64_t q = std::max(a, z);
        rows[(z - 1) + (a - first) * n] =
            z == a ? std::numeric_limits<float>::quiet_NaN()
                   : cor[static_cast<std::size_t>((p - 1) + (q - 1) * n)];
      }
    }
  };
}

// The links of adj above the diagonal that are not zero, row by row.
host::KeptNetwork kept_of(const Matrix& adj, std::int64_t n) {
  host::KeptNetwork k;
  k.n = n;
  k.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t i = 1; i <= n; ++i) {
    for (std::int64_t j = i + 1; j <= n; ++j) {
      const float v = adj[static_cast<std::size_t>((i - 1) + (j - 1) * n)];
      if (v == 0.0f) continue;
      k.to.push_back(static_cast<std::int32_t>(j));
      k.weight.push_back(v);
    }
    k.offsets[static_cast<std::size_t>(i)] = k.to.size();
  }
  return k;
}

// Where two kept networks first differ, or "" when they hold the same bits.
std::string difference(const host::KeptNetwork& want, const host::KeptNetwork& got) {
  if (want.n != got.n || want.offsets != got.offsets) return "the lists' lengths";
  for (std::size_t e = 0; e < want.to.size(); ++e) {
    if (want.to[e] != got.to[e] || std::bit_cast<std::uint32_t>(want.weight[e]) !=
                                       std::bit_cast<std::uint32_t>(got.weight[e])) {
      return "link " + std::to_string(e);
    }
  }
  return "";
}

// Cells no correlation kernel gives but the pruning must carry: NaN, zeros
// (not links), +-1 and exact ties, spread over the matrix symmetrically.
void add_odd_cells(Matrix& cor, std::int64_t n) {
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(), 0.0f, -0.0f, 1.0f, -1.0f, 0.5f};
  std::uint64_t s = 12345;
  for (int e = 0; e < static_cast<int>(n); ++e) {
    s = s * 6364136223846793005u + 1442695040888963407u;
    const auto i = static_cast<std::int64_t>((s >> 33) % static_cast<std::uint64_t>(n)) + 1;
    const auto j = static_cast<std::int64_t>((s >> 13) % static_cast<std::uint64_t>(n)) + 1;
    if (i == j) continue;
    const float v = odd[e % 6];
    testing::at(cor, n, i, j) = v;
    testing::at(cor, n, j, i) = v;
  }
}

struct BlockedCase {
  const char* name;
  std::int64_t n;
  int samples;
  int factors;
  bool odd_cells;
  std::vector<std::int64_t> blocks;
};

// Orders below, at and past a block, and past several; blocks of one grain
// (64, so that a block pair's edges cut the 96-wide link blocks), of three
// (192, a whole number of both link block sides) and one holding every
// variable.
const BlockedCase kCases[] = {
    {"two_nodes", 2, 30, 3, false, {64}},
    {"tiny", 5, 30, 3, false, {64}},
    {"one_grain", 64, 30, 3, false, {64, 128}},
    {"grain_plus_one", 65, 30, 3, false, {64}},
    {"odd_edges", 193, 12, 2, true, {64, 128, 192}},
    {"strong_factors", 250, 8, 1, false, {64, 256}},
    {"realistic", 300, 30, 3, true, {64, 192, 320}},
    {"pure_noise", 260, 400, 0, false, {128}},
};

class BlockedPrune : public ::testing::TestWithParam<Isa> {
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

TEST_P(BlockedPrune, KeepsTheLinksOfTheFullMatrixForEveryBlockThreadCountAndRule) {
  int spilled_runs = 0;
  for (const BlockedCase& c : kCases) {
    Matrix cor = testing::realistic_correlations(c.n, 7000 + static_cast<std::uint64_t>(c.n),
                                                 c.samples, c.factors);
    if (c.odd_cells) add_odd_cells(cor, c.n);
    const auto n = static_cast<std::int32_t>(c.n);
    for (std::int32_t rule = 1; rule <= 3; ++rule) {
      Matrix adj = initial_adj(cor, c.n);
      host::PruneFacts full_facts;
      host::prune_matrix(*kernels_, cor.data(), adj.data(), n, rule, 3, {}, full_facts);
      const host::KeptNetwork want = kept_of(adj, c.n);
      const std::uint64_t links_before = kept_of(initial_adj(cor, c.n), c.n).links();
      for (const std::int64_t block : c.blocks) {
        for (const unsigned threads : {1u, 2u, 7u}) {
          SCOPED_TRACE(std::string(c.name) + ", rule " + std::to_string(rule) + ", block " +
                       std::to_string(block) + ", " + std::to_string(threads) + " thread(s)");
          // Without room for the kept links while the rows are held (on
          // two threads), every full chunk of them waits in the file.
          const std::uint64_t room = threads == 2 ? 0 : UINT64_MAX;
          host::KeptNetwork got;
          host::PruneFacts facts;
          const host::PruneStatus status = host::prune_by_blocks(
              *kernels_, n, rule, block, threads, rows_of(cor, c.n), {}, facts, got, {}, room);
          ASSERT_EQ(status, host::PruneStatus::kDone);
          EXPECT_EQ(facts.triplets, host::matrix_triplets(c.n));
          EXPECT_EQ(difference(want, got), "");
          EXPECT_EQ(got.links_before, links_before);
          if (room != 0) {
            EXPECT_EQ(got.spilled, 0u);
          }
          spilled_runs += got.spilled > 0 ? 1 : 0;
        }
      }
    }
  }
  // The larger networks fill more chunks than the one kept in memory.
  EXPECT_GT(spilled_runs, 10);
}

VELK_INSTANTIATE_FOR_EVERY_ISA(BlockedPrune);

// Shares of the X blocks, as the ranks of a job prune them: each part's
// rows hold links only in its own X blocks, and the rows taken from the
// part block_deal names make up the whole kept network.
TEST(BlockedPruneShares, ThePartsTogetherAreTheWholeKeptNetwork) {
  const std::int64_t n = 450;
  Matrix cor = testing::realistic_correlations(n, 4242, 25, 3);
  add_odd_cells(cor, n);
  host::KeptNetwork want;
  host::PruneFacts facts;
  host::prune_by_blocks(static_cast<std::int32_t>(n), 2, 64, 2, rows_of(cor, n), {}, facts, want);
  struct Split {
    std::int64_t block;
    std::uint32_t parts;
  };
  // Fewer blocks than parts (some parts idle), as many, and several each.
  for (const Split split :
       {Split{256, 3}, Split{128, 4}, Split{64, 2}, Split{64, 3}, Split{64, 5}}) {
    SCOPED_TRACE("block " + std::to_string(split.block) + ", " + std::to_string(split.parts) +
                 " parts");
    const std::vector<std::uint32_t> owner = host::block_deal(n, split.block, split.parts);
    ASSERT_EQ(owner.size(), static_cast<std::size_t>((n + split.block - 1) / split.block));
    std::vector<host::KeptNetwork> parts(split.parts);
    std::uint64_t links_before = 0;
    for (std::uint32_t part = 0; part < split.parts; ++part) {
      host::prune_by_blocks(static_cast<std::int32_t>(n), 2, split.block, 3, rows_of(cor, n), {},
                            facts, parts[part], {part, split.parts});
      links_before += parts[part].links_before;
    }
    host::KeptNetwork got;
    got.n = n;
    got.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (std::int64_t i = 1; i <= n; ++i) {
      const std::uint32_t mine = owner[static_cast<std::size_t>((i - 1) / split.block)];
      for (std::uint32_t part = 0; part < split.parts; ++part) {
        const host::KeptNetwork& k = parts[part];
        const std::uint64_t from = k.offsets[static_cast<std::size_t>(i - 1)];
        const std::uint64_t to = k.offsets[static_cast<std::size_t>(i)];
        if (part != mine) {
          EXPECT_EQ(from, to) << "part " << part << " has links of row " << i;
          continue;
        }
        got.to.insert(got.to.end(), k.to.begin() + static_cast<std::ptrdiff_t>(from),
                      k.to.begin() + static_cast<std::ptrdiff_t>(to));
        got.weight.insert(got.weight.end(), k.weight.begin() + static_cast<std::ptrdiff_t>(from),
                          k.weight.begin() + static_cast<std::ptrdiff_t>(to));
      }
      got.offsets[static_cast<std::size_t>(i)] = got.to.size();
    }
    EXPECT_EQ(difference(want, got), "");
    EXPECT_EQ(links_before, want.links_before);
  }
}

// The deal: the same on every call, every part used when there are blocks
// enough, and the parts' links within the largest block's of each other
// (the greedy deal of the costliest first never does worse).
TEST(BlockedPruneShares, TheDealBalancesTheLinksOfThePartsAndIsTheSameEveryTime) {
  struct DealCase {
    std::int64_t n;
    std::int64_t block;
    std::uint32_t parts;
  };
  for (const DealCase c : {DealCase{1000, 64, 2}, DealCase{1000, 64, 4}, DealCase{12000, 768, 4},
                           DealCase{5000, 320, 7}, DealCase{100, 64, 3}, DealCase{0, 64, 2}}) {
    SCOPED_TRACE(std::to_string(c.n) + " variables, block " + std::to_string(c.block) + ", " +
                 std::to_string(c.parts) + " parts");
    const std::vector<std::uint32_t> owner = host::block_deal(c.n, c.block, c.parts);
    EXPECT_EQ(owner, host::block_deal(c.n, c.block, c.parts));
    ASSERT_EQ(owner.size(), static_cast<std::size_t>((c.n + c.block - 1) / c.block));
    std::vector<double> links(c.parts, 0.0);
    double largest = 0.0;
    for (std::size_t q = 0; q < owner.size(); ++q) {
      ASSERT_LT(owner[q], c.parts);
      const auto x0 = static_cast<std::int64_t>(q) * c.block;
      const auto rows = static_cast<double>(std::min(c.block, c.n - x0));
      const double l = rows * (rows - 1) / 2 + rows * static_cast<double>(c.n - x0 - c.block);
      links[owner[q]] += std::max(l, rows * (rows - 1) / 2);
      largest = std::max(largest, std::max(l, rows * (rows - 1) / 2));
    }
    if (owner.size() >= c.parts) {
      const auto [low, high] = std::minmax_element(links.begin(), links.end());
      EXPECT_GT(*low, 0.0);
      EXPECT_LE(*high - *low, 1.01 * largest);
    }
  }
  EXPECT_EQ(host::block_deal(1000, 64, 1), std::vector<std::uint32_t>(16, 0));
}

TEST(BlockedPruneRows, ReadsEachBlockOncePerPairAndReportsProgressAndStops) {
  const std::int64_t n = 200;
  const Matrix cor = testing::realistic_correlations(n, 99, 20, 2);
  // Blocks of 64: X = 1, 65, 129, 193 (blocks 0 .. 3), each pair's rows
  // shared with its neighbour: X 0 and Y 1, 2, 3; X 1 and Y 3 (held), 2;
  // X 2 (held: the Y of the pair before), Y 3; X 3 (held).
  std::int64_t calls = 0;
  std::vector<std::uint64_t> seen;
  host::KeptNetwork kept;
  host::PruneFacts facts;
  host::prune_by_blocks(
      200, 1, 64, 2, rows_of(cor, n, &calls),
      [&seen](std::uint64_t done, std::uint64_t total) {
        seen.push_back(done);
        EXPECT_LE(done, total);
        return false;
      },
      facts, kept);
  EXPECT_EQ(calls, 4 + 2 + 1 + 0);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), host::matrix_triplets(n));
  for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_GE(seen[k], seen[k - 1]);
  // A stop asked for at the first report reads no row.
  calls = 0;
  const host::PruneStatus stopped = host::prune_by_blocks(
      200, 1, 64, 2, rows_of(cor, n, &calls), [](std::uint64_t, std::uint64_t) { return true; },
      facts, kept);
  EXPECT_EQ(stopped, host::PruneStatus::kStopped);
  EXPECT_EQ(calls, 0);
}

TEST(BlockedPruneRows, NodeStatisticsOfTheKeptListsAreThoseOfThePrunedMatrix) {
  struct Case {
    std::int64_t n;
    int samples;
    bool odd_cells;
  };
  for (const Case c :
       {Case{3, 30, false}, Case{150, 10, true}, Case{257, 30, false}, Case{300, 6, true}}) {
    Matrix cor =
        testing::realistic_correlations(c.n, 31 + static_cast<std::uint64_t>(c.n), c.samples, 2);
    if (c.odd_cells) add_odd_cells(cor, c.n);
    const auto n = static_cast<std::int32_t>(c.n);
    Matrix adj = initial_adj(cor, c.n);
    host::PruneFacts facts;
    host::prune_matrix(cor.data(), adj.data(), n, 1, 2, {}, facts);
    const host::KeptNetwork kept = kept_of(adj, c.n);
    for (const bool weighted : {false, true}) {
      SCOPED_TRACE("n " + std::to_string(c.n) + (weighted ? ", weighted" : ", binary"));
      const auto un = static_cast<std::size_t>(c.n);
      std::vector<float> cc(un), sumw(un, 0.0f), cc2(un), sumw2(un, 0.0f);
      std::vector<std::int32_t> degree(un), degree2(un);
      host::node_statistics(adj.data(), n, weighted, 3, cc.data(), sumw.data(), degree.data());
      for (const unsigned threads : {1u, 7u}) {
        host::kept_node_statistics(kept, weighted, threads, cc2.data(), sumw2.data(),
                                   degree2.data());
        EXPECT_EQ(degree, degree2);
        EXPECT_EQ(testing::first_difference(sumw, sumw2), -1);
        EXPECT_EQ(testing::first_difference(cc, cc2), -1);
      }
    }
  }
}

// The modules of the kept lists are those of the pruned matrix (NaN links
// and all), and keep_links leaves the lists of the links kept in order.
TEST(BlockedPruneRows, ModulesAndKeptLinksOfTheListsAreThoseOfTheMatrix) {
  if (!host::modules_available()) {
    GTEST_SKIP() << "no module detection here: " << host::modules_problem();
  }
  for (const std::int64_t n : {std::int64_t{2}, std::int64_t{90}, std::int64_t{260}}) {
    SCOPED_TRACE("n " + std::to_string(n));
    Matrix cor = testing::realistic_correlations(n, 77 + static_cast<std::uint64_t>(n), 12, 4);
    add_odd_cells(cor, n);
    Matrix adj = initial_adj(cor, n);
    host::PruneFacts facts;
    host::prune_matrix(cor.data(), adj.data(), static_cast<std::int32_t>(n), 1, 2, {}, facts);
    host::KeptNetwork kept = kept_of(adj, n);
    for (const double resolution : {1.0, 2.5}) {
      const host::ModuleResult want =
          host::find_modules(adj.data(), static_cast<std::int32_t>(n), {resolution, 3});
      const host::ModuleResult got = host::find_modules(n, kept.offsets.data(), kept.to.data(),
                                                        kept.weight.data(), {resolution, 3});
      EXPECT_EQ(got.module, want.module);
      EXPECT_EQ(got.count, want.count);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.modularity),
                std::bit_cast<std::uint64_t>(want.modularity));
    }
    // Every third link goes, on the matrix and on the lists alike.
    std::vector<char> keep(kept.links());
    std::uint64_t e = 0;
    for (std::int64_t i = 1; i <= n; ++i) {
      for (std::int64_t j = i + 1; j <= n; ++j) {
        if (testing::at(adj, n, i, j) == 0.0f) continue;
        keep[e] = e % 3 != 0 ? 1 : 0;
        if (keep[e++] == 0) {
          testing::at(adj, n, i, j) = 0.0f;
          testing::at(adj, n, j, i) = 0.0f;
        }
      }
    }
    host::keep_links(kept, keep);
    EXPECT_EQ(difference(kept_of(adj, n), kept), "");
  }
}

TEST(BlockedPruneRows, BlockForBudgetIsTheLargestThatFits) {
  struct Case {
    std::int64_t n;
    unsigned threads;
    std::uint64_t bytes;
  };
  for (const Case c : {Case{12000, 4, 200'000'000}, Case{60000, 15, 3'000'000'000},
                       Case{1000, 1, 1'000'000'000}, Case{5000, 2, 1}}) {
    const std::int64_t b = host::block_for_budget(c.n, c.threads, c.bytes);
    EXPECT_EQ(b % host::kBlockGrain, 0);
    EXPECT_GE(b, host::kBlockGrain);
    EXPECT_LE(b, (c.n + 63) / 64 * 64);
    if (b > host::kBlockGrain) {
      EXPECT_LE(host::blocked_bytes(c.n, b, c.threads), c.bytes);
    }
    if (b < (c.n + 63) / 64 * 64) {
      EXPECT_GT(host::blocked_bytes(c.n, b + host::kBlockGrain, c.threads), c.bytes);
    }
  }
}

}  // namespace
}  // namespace velk
