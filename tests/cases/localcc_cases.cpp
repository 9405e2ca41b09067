// Known answers of localcc_, called through the loaded module. Matrices are
// given by their non-zero cells. Outputs start as canaries: for a node with
// at most one neighbour sumw must keep the caller's bits exactly, and
// n <= 0 must write nothing at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "host/host_library.h"
#include "reference/bits.h"
#include "reference/reference.h"

namespace velk::test {
namespace {

using reference::bits_of;
using reference::canary;
using reference::same_value;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::int32_t kIntCanary = -777;
constexpr std::size_t kSlack = 4;

struct Cell {
  std::int32_t i, j;
  float value;
};

struct LocalCcRow {
  const char* name;
  std::int32_t n;
  std::vector<Cell> cells;  // every other cell is 0
  std::vector<float> sumw_in;
  std::vector<std::int32_t> degree;
  std::vector<float> sumw;
  std::vector<float> cc;
};

// Rows print as their name in test output.
void PrintTo(const LocalCcRow& row, std::ostream* os) { *os << row.name; }

// Both mirror cells of each link.
std::vector<Cell> links(std::initializer_list<Cell> upper, std::vector<Cell> extra = {}) {
  std::vector<Cell> cells = std::move(extra);
  for (const Cell& c : upper) {
    cells.push_back(c);
    cells.push_back({c.j, c.i, c.value});
  }
  return cells;
}

const float kKept = canary(42);  // a caller's sumw that must survive untouched

const LocalCcRow kLocalCcRows[] = {
    // Links 1-2, 1-3, 2-3, 3-4: s counts each linked neighbour pair twice.
    {"Network",
     4,
     links({{1, 2, 1}, {1, 3, 1}, {2, 3, 1}, {3, 4, 1}}),
     {0, 0, 0, 0},
     {2, 2, 3, 1},
     {2, 2, 2, 0},
     {1, 1, 1.0f / 3.0f, kNaN}},
    // The same with ones on the diagonal: every node is its own neighbour and
    // the neighbours' diagonal cells enter the sums.
    {"NetworkWithSelfLoops",
     4,
     links({{1, 2, 1}, {1, 3, 1}, {2, 3, 1}, {3, 4, 1}},
           {{1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 1}}),
     {0, 0, 0, 0},
     {3, 3, 4, 2},
     {9, 9, 12, 4},
     {1.5f, 1.5f, 1, 2}},
    // Only adj(1,2) set: 1 and 2 are each other's only neighbour, 3 has
    // none; the caller's sumw stands and is divided by +0: +inf, -inf, and
    // NaN for 0.
    {"OneSidedLink",
     3,
     {{1, 2, 1}},
     {2.5f, -1.0f, 0.0f},
     {1, 1, 0},
     {2.5f, -1.0f, 0.0f},
     {kInf, -kInf, kNaN}},
    // A centre with three leaves: the leaves are not linked, so s = 0 and the
    // coefficient is +0, not NaN; the leaves keep a canary sumw, giving NaN.
    {"Star",
     4,
     links({{1, 2, 1}, {1, 3, 1}, {1, 4, 1}}),
     {5.0f, kKept, kKept, kKept},
     {3, 1, 1, 1},
     {0, kKept, kKept, kKept},
     {0, kNaN, kNaN, kNaN}},
    // Order 1: without a self loop no neighbour, with one the node is its own
    // single neighbour; either way sumw / 0.
    {"OrderOneAlone", 1, {}, {3.0f}, {0}, {3.0f}, {kInf}},
    {"OrderOneSelfLoop", 1, {{1, 1, 5}}, {-3.0f}, {1}, {-3.0f}, {-kInf}},
    // Weighted and asymmetric: adj(1,3) = 0 but adj(3,1) = 2 links 1 and 3.
    // Node 1: neighbours {2, 3}, s = adj(2,3) = -1. Node 2: {1, 3},
    // s = adj(3,1) = 2. Node 3: {1, 2}, s = adj(1,2) + adj(2,1) = 0.75.
    {"WeightedAsymmetric",
     3,
     {{1, 2, 0.5f}, {2, 1, 0.25f}, {2, 3, -1}, {3, 1, 2}},
     {0, 0, 0},
     {2, 2, 2},
     {-1, 2, 0.75f},
     {-0.5f, 1, 0.375f}},
    // A NaN cell links its nodes and poisons every sum it enters: only node
    // 3's neighbour pairs include the cell (1,2).
    {"NaNCell",
     3,
     links({{1, 3, 1}, {2, 3, 1}}, {{1, 2, kNaN}}),
     {0, 0, 0},
     {2, 2, 2},
     {2, 2, kNaN},
     {1, 1, kNaN}},
    // -0.0 is zero (no link); the smallest subnormal is not.
    {"SignedZeroAndSubnormal",
     3,
     {{1, 2, -0.0f}, {2, 1, -0.0f}, {1, 3, 1e-45f}},
     {1, 1, 1},
     {1, 0, 1},
     {1, 1, 1},
     {kInf, kInf, kInf}},
    // Infinite cells enter the sums like any value; opposite ones give NaN.
    {"InfiniteCell",
     3,
     links({{1, 3, 1}, {2, 3, 1}}, {{1, 2, kInf}, {2, 1, kInf}}),
     {0, 0, 0},
     {2, 2, 2},
     {2, 2, kInf},
     {1, 1, kInf}},
    {"OppositeInfinities",
     3,
     links({{1, 3, 1}, {2, 3, 1}}, {{1, 2, kInf}, {2, 1, -kInf}}),
     {0, 0, 0},
     {2, 2, 2},
     {2, 2, kNaN},
     {1, 1, kNaN}},
};

std::vector<float> make_adj(const LocalCcRow& row) {
  const auto m = static_cast<std::size_t>(row.n);
  std::vector<float> adj(m * m, 0.0f);
  for (const Cell& c : row.cells) {
    adj[static_cast<std::size_t>(c.j - 1) * m + static_cast<std::size_t>(c.i - 1)] = c.value;
  }
  return adj;
}

// kNaN in a row stands for any NaN the arithmetic produces; every other
// expected sumw, the caller's canaries included, must match bit for bit.
bool same_sumw(float got, float expected) {
  if (bits_of(expected) == bits_of(kNaN)) return std::isnan(got);
  return bits_of(got) == bits_of(expected);
}

class LocalCcCases : public ::testing::TestWithParam<LocalCcRow> {};

TEST_P(LocalCcCases, Summaries) {
  const LocalCcRow& row = GetParam();
  const std::vector<float> adj = make_adj(row);
  const std::size_t n = row.degree.size();
  std::vector<float> cc(n + kSlack, canary(1));
  std::vector<float> sumw = row.sumw_in;
  sumw.resize(n + kSlack, canary(2));
  std::vector<std::int32_t> degree(n + kSlack, kIntCanary);

  library().localcc(adj.data(), &row.n, cc.data(), sumw.data(), degree.data());

  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(degree[i], row.degree[i]) << "node " << i + 1;
    EXPECT_TRUE(same_sumw(sumw[i], row.sumw[i])) << "sumw of node " << i + 1;
    EXPECT_TRUE(same_value(cc[i], row.cc[i]))
        << "cc of node " << i + 1 << ": " << cc[i] << ", expected " << row.cc[i];
  }
  for (std::size_t i = n; i < n + kSlack; ++i) {
    EXPECT_EQ(bits_of(cc[i]), bits_of(canary(1))) << "element " << i + 1;
    EXPECT_EQ(bits_of(sumw[i]), bits_of(canary(2))) << "element " << i + 1;
    EXPECT_EQ(degree[i], kIntCanary) << "element " << i + 1;
  }
}

TEST_P(LocalCcCases, OracleAgrees) {
  const LocalCcRow& row = GetParam();
  const std::vector<float> adj = make_adj(row);
  const auto oracle = reference::local_clustering(adj.data(), row.n, row.sumw_in);
  ASSERT_EQ(oracle.size(), row.degree.size());
  for (std::size_t i = 0; i < oracle.size(); ++i) {
    EXPECT_EQ(oracle[i].degree, row.degree[i]) << "node " << i + 1;
    EXPECT_TRUE(same_sumw(oracle[i].sumw, row.sumw[i])) << "node " << i + 1;
    EXPECT_TRUE(same_value(oracle[i].cc, row.cc[i])) << "node " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LocalCcCases, ::testing::ValuesIn(kLocalCcRows),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// n <= 0: not one element of any output is written (the arrays are still
// valid, so a stray write shows as a changed canary).
TEST(LocalCcCalls, NonPositiveOrderWritesNothing) {
  const std::vector<float> adj(4, 1.0f);
  for (const std::int32_t n : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    std::vector<float> cc(4, canary(1)), sumw(4, canary(2));
    std::vector<std::int32_t> degree(4, kIntCanary);
    library().localcc(adj.data(), &n, cc.data(), sumw.data(), degree.data());
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(bits_of(cc[i]), bits_of(canary(1))) << "n = " << n;
      EXPECT_EQ(bits_of(sumw[i]), bits_of(canary(2))) << "n = " << n;
      EXPECT_EQ(degree[i], kIntCanary) << "n = " << n;
    }
  }
}

}  // namespace
}  // namespace velk::test
