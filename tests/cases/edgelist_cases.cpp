// Known answers of getedgelist_, called through the loaded module. The
// output arrays are longer than the list and start as canaries, so writes past
// the last entry show; cor holds canaries on and below its diagonal, which are
// never listed.
#include <gtest/gtest.h>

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
using reference::Edge;
using reference::from_bits;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int32_t kIntCanary = -777;
constexpr std::size_t kSlack = 8;

struct EdgeListRow {
  const char* name;
  std::int32_t n;
  std::vector<float> upper;  // cor(i, j) for i < j, row by row
  std::vector<Edge> expected;
};

// Rows print as their name in test output.
void PrintTo(const EdgeListRow& row, std::ostream* os) { *os << row.name; }

const EdgeListRow kEdgeListRows[] = {
    // Orders below 2 have no pair: nothing is written.
    {"OrderNegative", -2, {}, {}},
    {"OrderZero", 0, {}, {}},
    {"OrderOne", 1, {}, {}},
    {"OrderTwo", 2, {0.5f}, {{1, 2, 0.5f}}},
    // Row by row along the upper triangle.
    {"OrderThree", 3, {0.5f, -0.25f, 0.75f}, {{1, 2, 0.5f}, {1, 3, -0.25f}, {2, 3, 0.75f}}},
    {"OrderFour",
     4,
     {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f},
     {{1, 2, 1.0f}, {1, 3, 2.0f}, {1, 4, 3.0f}, {2, 3, 4.0f}, {2, 4, 5.0f}, {3, 4, 6.0f}}},
    // Values are copied bit for bit, with no test: zeros of both signs, NaNs
    // with payloads (quiet and signalling), infinities and subnormals.
    {"ZerosAndNaNs",
     3,
     {0.0f, -0.0f, from_bits(0x7FC12345u)},
     {{1, 2, 0.0f}, {1, 3, -0.0f}, {2, 3, from_bits(0x7FC12345u)}}},
    {"InfinitiesAndSubnormals",
     4,
     {kInf, -kInf, 1e-45f, -1e-40f, from_bits(0xFF812345u), 3.0e38f},
     {{1, 2, kInf},
      {1, 3, -kInf},
      {1, 4, 1e-45f},
      {2, 3, -1e-40f},
      {2, 4, from_bits(0xFF812345u)},
      {3, 4, 3.0e38f}}},
};

std::vector<float> make_cor(std::int32_t n, const std::vector<float>& upper) {
  const auto m = static_cast<std::size_t>(std::max(n, 0));
  std::vector<float> cor(m * m);
  for (std::size_t k = 0; k < cor.size(); ++k) cor[k] = canary(static_cast<std::uint32_t>(k));
  std::size_t p = 0;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = i + 1; j < m; ++j) cor[j * m + i] = upper.at(p++);
  }
  return cor;
}

struct Lists {
  std::vector<std::int32_t> from, to;
  std::vector<float> weight;
  explicit Lists(std::size_t size)
      : from(size, kIntCanary), to(size, kIntCanary), weight(size, canary(0xABCDEu)) {}
  void call(const std::vector<float>& cor, std::int32_t n) {
    library().getedgelist(cor.data(), &n, from.data(), to.data(), weight.data());
  }
};

// Entries 0..expected.size() - 1 match, and every element after them still
// holds its canary.
void expect_lists(const Lists& lists, const std::vector<Edge>& expected) {
  for (std::size_t p = 0; p < lists.from.size(); ++p) {
    if (p < expected.size()) {
      EXPECT_EQ(lists.from[p], expected[p].from) << "entry " << p + 1;
      EXPECT_EQ(lists.to[p], expected[p].to) << "entry " << p + 1;
      EXPECT_EQ(bits_of(lists.weight[p]), bits_of(expected[p].weight)) << "entry " << p + 1;
    } else {
      EXPECT_EQ(lists.from[p], kIntCanary) << "element " << p + 1 << " past the list";
      EXPECT_EQ(lists.to[p], kIntCanary) << "element " << p + 1 << " past the list";
      EXPECT_EQ(bits_of(lists.weight[p]), bits_of(canary(0xABCDEu))) << "element " << p + 1;
    }
  }
}

class EdgeListCases : public ::testing::TestWithParam<EdgeListRow> {};

TEST_P(EdgeListCases, ListsTheUpperTriangle) {
  const EdgeListRow& row = GetParam();
  const std::vector<float> cor = make_cor(row.n, row.upper);
  Lists lists(row.expected.size() + kSlack);
  lists.call(cor, row.n);
  expect_lists(lists, row.expected);
}

TEST_P(EdgeListCases, OracleAgrees) {
  const EdgeListRow& row = GetParam();
  const std::vector<float> cor = make_cor(row.n, row.upper);
  const std::vector<Edge> oracle = reference::edge_list(cor.data(), row.n);
  ASSERT_EQ(oracle.size(), row.expected.size());
  for (std::size_t p = 0; p < oracle.size(); ++p) {
    EXPECT_EQ(oracle[p].from, row.expected[p].from);
    EXPECT_EQ(oracle[p].to, row.expected[p].to);
    EXPECT_EQ(bits_of(oracle[p].weight), bits_of(row.expected[p].weight));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EdgeListCases, ::testing::ValuesIn(kEdgeListRows),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// Every call starts at position 1: a call of order 3 after one of order 4 on
// the same arrays rewrites entries 1 to 3 and leaves entries 4 to 6 as they
// were.
TEST(EdgeListCalls, ShorterCallAfterLongerOne) {
  Lists lists(6 + kSlack);
  lists.call(make_cor(4, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}), 4);
  lists.call(make_cor(3, {-1.0f, -2.0f, -3.0f}), 3);
  expect_lists(
      lists,
      {{1, 2, -1.0f}, {1, 3, -2.0f}, {2, 3, -3.0f}, {2, 3, 4.0f}, {2, 4, 5.0f}, {3, 4, 6.0f}});
}

}  // namespace
}  // namespace velk::test
