// Known answers of velk_, called through the loaded module. Each row gives
// the correlations above the diagonal and the links the call must remove.
// Every cell of adj starts as a distinct canary; afterwards the cells of
// removed links hold +0.0 (all bits zero) and every other cell its canary.
// The diagonal and the cells below it of cor hold canaries too: they are
// never read, so they cannot matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host_library.h"
#include "reference/bits.h"
#include "reference/reference.h"

namespace velk::test {
namespace {

using reference::bits_of;
using reference::canary;

using Links = std::vector<std::pair<std::int32_t, std::int32_t>>;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::int32_t kMaxEntry = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMinEntry = std::numeric_limits<std::int32_t>::min();

struct PruneRow {
  const char* name;
  std::int32_t n;
  std::vector<float> upper;  // cor(i, j) for i < j, row by row: (1,2), (1,3), ..., (n-1,n)
  std::vector<std::int32_t> xlist;
  std::int32_t rule;
  Links removed;                     // links i < j, row by row
  std::optional<std::int32_t> nx{};  // the list length passed; xlist.size() by default
};

// Rows print as their name in test output.
void PrintTo(const PruneRow& row, std::ostream* os) { *os << row.name; }

// cor(1,2), cor(1,3), cor(2,3) = 0.05, 0.8, 0.7: tolerances 8.906 (mean),
// 1.3407 (min), 23.805 (max).
const std::vector<float> kWeak = {0.05f, 0.8f, 0.7f};
// Four nodes: cor(1,2) = 0.9, (1,3) = 0.8, (1,4) = 0.1, (2,3) = 0.85,
// (2,4) = 0.2, (3,4) = 0.6.
const std::vector<float> kFour = {0.9f, 0.8f, 0.1f, 0.85f, 0.2f, 0.6f};
const Links kAll3 = {{1, 2}, {1, 3}, {2, 3}};

// Ties: in each triplet one side of one strict test equals the other exactly
// (a power of two times the float tolerance, found as a fixed point of
// u -> t(u) * p), while the test's other half holds. A strict comparison keeps
// the link; "<=" would remove it. Mean tolerance 0.755923688, max 0.904349864.
constexpr float kTieMean = 0.188980922f;  // = 0.25 * t(kTieMean, 0.25, 0.375)
constexpr float kTieMax = 0.452174932f;   // = 0.5 * t(kTieMax, 0.75, 0.5)

const PruneRow kPruneRows[] = {
    // A full triplet under each rule: only the weak link x-y falls under mean
    // and min; the max tolerance is large enough to condemn all three.
    {"WeakLinkMean", 3, kWeak, {1}, 1, {{1, 2}}},
    {"WeakLinkMin", 3, kWeak, {1}, 2, {{1, 2}}},
    {"WeakLinkMax", 3, kWeak, {1}, 3, kAll3},
    // Unknown rules give a NaN tolerance, which removes nothing.
    {"UnknownRule0", 3, kWeak, {1}, 0, {}},
    {"UnknownRule4", 3, kWeak, {1}, 4, {}},
    {"UnknownRule9", 3, kWeak, {1}, 9, {}},
    {"UnknownRuleMinus1", 3, kWeak, {1}, -1, {}},
    {"UnknownRuleMin", 3, kWeak, {1}, kMinEntry, {}},
    // Entries n - 1 and n are the smallest node of no triplet.
    {"EntryNMinus1", 3, kWeak, {2}, 3, {}},
    {"EntryN", 3, kWeak, {3}, 3, {}},
    // Entries naming no node are skipped; 2^31 - 1 must not overflow x + 1.
    {"EntryZero", 3, kWeak, {0}, 3, {}},
    {"EntryNegative", 3, kWeak, {-1}, 3, {}},
    {"EntryInt32Min", 3, kWeak, {kMinEntry}, 3, {}},
    {"EntryInt32Max", 3, kWeak, {kMaxEntry}, 3, {}},
    {"OutOfRangeAroundValid", 3, kWeak, {kMaxEntry, 0, 1, -5, kMinEntry}, 3, kAll3},
    {"RepeatedEntry", 3, kWeak, {1, 1, 1}, 1, {{1, 2}}},
    // The list length, not the array, decides what is read.
    {"CountZero", 3, kWeak, {1}, 3, {}, 0},
    {"CountNegative", 3, kWeak, {1}, 3, {}, -1},
    {"CountShorterThanList", 3, kWeak, {2, 1}, 3, {}, 1},
    // Orders below 3 hold no triplet.
    {"OrderTwo", 2, {0.05f}, {1}, 3, {}},
    {"OrderOne", 1, {}, {1}, 3, {}},
    {"OrderZero", 0, {}, {1}, 3, {}},
    {"OrderNegative", -3, {}, {1}, 3, {}},
    // Four nodes, all triplets: the weak links 1-4 and 2-4 fall; max adds 3-4.
    {"FourNodesMean", 4, kFour, {1, 2}, 1, {{1, 4}, {2, 4}}},
    {"FourNodesMin", 4, kFour, {1, 2}, 2, {{1, 4}, {2, 4}}},
    {"FourNodesMax", 4, kFour, {1, 2}, 3, {{1, 4}, {2, 4}, {3, 4}}},
    // Only the triplet (2, 3, 4): link 1-4 survives.
    {"FourNodesSecondMean", 4, kFour, {2}, 1, {{2, 4}}},
    {"FourNodesSecondMin", 4, kFour, {2}, 2, {{2, 4}}},
    {"FourNodesSecondMax", 4, kFour, {2}, 3, {{2, 4}, {3, 4}}},
    // Order and repeats of the list change nothing.
    {"FourNodesUnsortedRepeated", 4, kFour, {2, 1, 2, 1, 4}, 3, {{1, 4}, {2, 4}, {3, 4}}},
    // Strong triplet, tolerance 0.558: every link beats the others scaled.
    {"StrongTriplet", 3, {0.9f, 0.8f, 0.7f}, {1}, 1, {}},
    // cor(1,2) = 0: |0| < |b t| for the finite min tolerance. The mean is +inf,
    // and |0 * inf| is NaN, so only x-y can fall.
    {"ZeroCorrelationMin", 3, {0.0f, 0.5f, 0.5f}, {1}, 2, {{1, 2}}},
    {"ZeroCorrelationMean", 3, {0.0f, 0.5f, 0.5f}, {1}, 1, {{1, 2}}},
    // Two zeros, t = 1: the tests |0| < |0 * 1| are ties at zero.
    {"TieAtZero", 3, {0.0f, 0.0f, 0.5f}, {1}, 2, {}},
    // cor(1,3) = 1: min tolerance 1.0607 condemns 2-3; the mean is +inf and
    // condemns every link (no product is 0 * inf).
    {"UnitCorrelationMin", 3, {0.5f, 1.0f, 0.2f}, {1}, 2, {{2, 3}}},
    {"UnitCorrelationMean", 3, {0.5f, 1.0f, 0.2f}, {1}, 1, kAll3},
    // |cor(1,2)| > 1: the min tolerance 1.0271 comes from qxy alone.
    {"AboveOneMin", 3, {1.5f, 0.2f, 0.3f}, {1}, 2, {{1, 3}}},
    {"AboveOneMean", 3, {1.5f, 0.2f, 0.3f}, {1}, 1, {}},
    // Tests compare absolute values: a signed test would remove 1-2.
    {"NegativeCorrelation", 3, {-0.5f, 0.3f, 0.2f}, {1}, 2, {{2, 3}}},
    // NaN and infinite correlations make every tolerance NaN.
    {"NaNCorrelation", 3, {kNaN, 0.8f, 0.7f}, {1}, 3, {}},
    {"InfiniteCorrelation", 3, {0.05f, kInf, 0.7f}, {1}, 3, {}},
    // One row per strict comparison that ties.
    {"TieAvsBt", 3, {kTieMean, 0.25f, 0.375f}, {1}, 1, {}},
    {"TieAvsCt", 3, {kTieMax, 0.75f, 0.5f}, {1}, 3, {}},
    {"TieBvsAt", 3, {0.25f, kTieMean, 0.375f}, {1}, 1, {}},
    {"TieBvsCt", 3, {0.75f, kTieMax, 0.5f}, {1}, 3, {}},
    {"TieCvsAt", 3, {0.25f, 0.375f, kTieMean}, {1}, 1, {}},
    {"TieCvsBt", 3, {0.75f, 0.5f, kTieMax}, {1}, 3, {}},
};

std::size_t cells(std::int32_t n) {
  const auto m = static_cast<std::size_t>(std::max(n, 0));
  return m * m;
}

std::size_t offset(std::int32_t i, std::int32_t j, std::int32_t n) {
  return static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(n) +
         static_cast<std::size_t>(i - 1);
}

// cor with the row's upper triangle and canaries everywhere else. A few cells
// of slack past the end catch writes beyond the matrix.
constexpr std::size_t kSlack = 8;
std::vector<float> make_cor(const PruneRow& row) {
  std::vector<float> cor(cells(row.n) + kSlack);
  for (std::size_t k = 0; k < cor.size(); ++k) cor[k] = canary(static_cast<std::uint32_t>(k));
  std::size_t p = 0;
  for (std::int32_t i = 1; i < row.n; ++i) {
    for (std::int32_t j = i + 1; j <= row.n; ++j) cor[offset(i, j, row.n)] = row.upper.at(p++);
  }
  return cor;
}

bool is_removed(const Links& links, std::int32_t i, std::int32_t j) {
  const auto link = std::minmax(i, j);
  return std::find(links.begin(), links.end(), std::pair(link.first, link.second)) != links.end();
}

class PruneCases : public ::testing::TestWithParam<PruneRow> {};

TEST_P(PruneCases, RemovesExactlyTheExpectedLinks) {
  const PruneRow& row = GetParam();
  const std::vector<float> cor = make_cor(row);
  std::vector<float> adj(cells(row.n) + kSlack);
  for (std::size_t k = 0; k < adj.size(); ++k)
    adj[k] = canary(0x80000u + static_cast<std::uint32_t>(k));
  const std::vector<float> before = adj;
  const std::int32_t nx = row.nx.value_or(static_cast<std::int32_t>(row.xlist.size()));

  library().velk(cor.data(), adj.data(), &row.n, row.xlist.data(), &nx, &row.rule);

  for (std::size_t k = 0; k < adj.size(); ++k) {
    bool removed = false;
    if (k < cells(row.n)) {
      const auto n = static_cast<std::size_t>(row.n);
      removed = is_removed(row.removed, static_cast<std::int32_t>(k % n + 1),
                           static_cast<std::int32_t>(k / n + 1));
    }
    const std::uint32_t expected = removed ? reference::kPositiveZeroBits : bits_of(before[k]);
    EXPECT_EQ(bits_of(adj[k]), expected) << "element " << k << (removed ? " (removed)" : "");
  }
}

// The oracle reaches the same verdicts. Links the row keeps may be near ties
// for the oracle (the tie rows are exact ties by construction).
TEST_P(PruneCases, OracleAgrees) {
  const PruneRow& row = GetParam();
  const std::vector<float> cor = make_cor(row);
  const std::int32_t nx = row.nx.value_or(static_cast<std::int32_t>(row.xlist.size()));
  const std::span<const std::int32_t> list(row.xlist.data(),
                                           static_cast<std::size_t>(std::max(nx, 0)));
  const reference::PruneVerdict verdict = reference::prune(cor.data(), row.n, list, row.rule);
  EXPECT_EQ(verdict.removed_links(), row.removed);
}

// The tie rows above test what they claim: with the library's own tolerance
// the two sides of the stated comparison are exactly equal.
TEST(PruneTies, TieRowsAreExactTies) {
  struct Tie {
    float r[3];
    std::int32_t rule;
    int lhs, rhs;  // |r[lhs]| == |r[rhs] * t|
  };
  const Tie ties[] = {{{kTieMean, 0.25f, 0.375f}, 1, 0, 1}, {{kTieMax, 0.75f, 0.5f}, 3, 0, 2},
                      {{0.25f, kTieMean, 0.375f}, 1, 1, 0}, {{0.75f, kTieMax, 0.5f}, 3, 1, 2},
                      {{0.25f, 0.375f, kTieMean}, 1, 2, 0}, {{0.75f, 0.5f, kTieMax}, 3, 2, 1}};
  for (const Tie& tie : ties) {
    const float t = library().tolerance(&tie.r[0], &tie.r[1], &tie.r[2], &tie.rule);
    EXPECT_EQ(static_cast<double>(tie.r[tie.lhs]),
              static_cast<double>(tie.r[tie.rhs]) * static_cast<double>(t))
        << "tie " << tie.lhs << " vs " << tie.rhs;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PruneCases, ::testing::ValuesIn(kPruneRows),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

}  // namespace
}  // namespace velk::test
