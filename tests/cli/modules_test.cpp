// Modules (--modules) and labels (--annotation): the engine's module
// detection against a direct modularity and adjusted Rand computation, the
// page's module summaries, the annotation reader, the kept warnings, and the
// tool's outputs with both.
#include "modules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "annotation.h"
#include "cli/random_table.h"
#include "cli/run_tool.h"
#include "errors.h"
#include "matrix_buffer.h"
#include "network_modules.h"

namespace velk::cli {
namespace {

using host::adjusted_rand_index;
using host::find_modules;
using host::ModuleResult;

// Fills every cell, the diagonal included, so a test starts from a network without links and adds
// its own with link().
MatrixBuffer zeros(std::int32_t n) {
  MatrixBuffer m(n);
  for (std::size_t c = 0; c < m.size(); ++c) m.data()[c] = 0.0f;
  return m;
}

// Writes both (i, j) and (j, i), so the matrix stays symmetric whichever triangle a reader takes;
// reference_modularity, for one, reads only j > i.
void link(MatrixBuffer& m, std::size_t i, std::size_t j, float r) {
  m.at(i, j) = r;
  m.at(j, i) = r;
}

// The seed has a fixed default, so tests that compare whole partitions get a repeatable answer
// without naming one.
ModuleResult modules_of(const MatrixBuffer& adj, double resolution = 1.0, std::uint64_t seed = 1) {
  return find_modules(adj.data(), adj.order(), {resolution, seed});
}

// Modularity written out: sum over groups of L_c / m - gamma (d_c / 2m)^2,
// with L_c the |weight| inside group c, d_c the strengths of its members and
// m the total |weight|; module 0 counts each variable as a group of its own.
double reference_modularity(const MatrixBuffer& adj, const std::vector<std::int32_t>& module,
                            double gamma) {
  const auto n = static_cast<std::size_t>(adj.order());
  std::vector<long> group(n);
  for (std::size_t v = 0; v < n; ++v) {
    // A positive module keeps its number, and variable v of module 0 gets -1 - v: variable 0
    // becomes -1, variable 4 becomes -5. These ids are negative and distinct, so they meet neither
    // a module number nor each other.
    group[v] = module[v] > 0 ? module[v] : -1 - static_cast<long>(v);
  }
  long double total = 0.0L;
  std::map<long, long double> inside, degree;
  for (std::size_t i = 0; i < n; ++i) {
    // Only the upper triangle is read, so each link counts once in `total`, while it adds its
    // weight to two degrees; the degrees therefore sum to 2m.
    for (std::size_t j = i + 1; j < n; ++j) {
      const long double w = std::fabs(static_cast<long double>(adj.at(i, j)));
      // This skips zero cells only. A NaN is not equal to zero and would spread into every sum, so
      // the matrix given here must hold no NaN.
      if (w == 0.0L) continue;
      total += w;
      degree[group[i]] += w;
      degree[group[j]] += w;
      if (group[i] == group[j]) inside[group[i]] += w;
    }
  }
  long double q = 0.0L;
  // Only groups with a link have an entry in `degree`. Without any link the loop does not run and
  // the result is 0, not a division by zero.
  for (const auto& [g, d] : degree) {
    const long double share = d / (2.0L * total);
    // Looking up inside[g] gives 0 for a group without inner links. With two separate links of
    // weight 1, each a module of its own, and gamma 1: total is 2, each d is 2, each share 0.5, so
    // q = 2 * (0.5 - 0.25) = 0.5.
    q += inside[g] / total - static_cast<long double>(gamma) * share * share;
  }
  return static_cast<double>(q);
}

// The adjusted Rand index from its contingency table (Hubert and Arabie),
// labels <= 0 each a group of their own.
double reference_adjusted_rand(const std::vector<std::int32_t>& a,
                               const std::vector<std::int32_t>& b) {
  // Labels 0 and -1 mean the same here: the id comes from the position, so two variables that both
  // carry 0 do not form a pair.
  auto own = [](const std::vector<std::int32_t>& labels, std::size_t v) {
    return labels[v] > 0 ? static_cast<long>(labels[v]) : -1 - static_cast<long>(v);
  };
  std::map<std::pair<long, long>, double> cells;
  std::map<long, double> rows, columns;
  for (std::size_t v = 0; v < a.size(); ++v) {
    // The loop runs over the positions of `a` and reads `b` at the same ones, so both must have
    // the same length.
    ++cells[{own(a, v), own(b, v)}];
    ++rows[own(a, v)];
    ++columns[own(b, v)];
  }
  // The number of unordered pairs among k items: 3 gives 3 and 1 gives 0, so variables on their
  // own add nothing to the sums.
  auto pairs = [](double k) { return k * (k - 1.0) / 2.0; };
  double index = 0.0, sum_rows = 0.0, sum_columns = 0.0;
  for (const auto& [key, k] : cells) index += pairs(k);
  for (const auto& [key, k] : rows) sum_rows += pairs(k);
  for (const auto& [key, k] : columns) sum_columns += pairs(k);
  // `expected` is the agreement that chance alone gives with these group sizes, and `most` the
  // upper end of the scale. For {1,1,2,2} against itself, index, rows and columns are all 2,
  // expected is 4 / 6 and most is 2, so the result is 1.
  const double expected = sum_rows * sum_columns / pairs(static_cast<double>(a.size()));
  const double most = (sum_rows + sum_columns) / 2.0;
  return (index - expected) / (most - expected);
}

// n variables in `groups` planted blocks (v mod groups), linked inside a
// block with probability `inside` and across with `across`, weights of
// either sign; variables from `isolated` on have no link.
MatrixBuffer planted_network(std::int32_t n, std::size_t groups, double inside, double across,
                             std::uint32_t seed, std::size_t isolated) {
  // The standard fixes the engine's sequence but not how the distribution maps it to doubles, so
  // the same seed can give another network with another standard library.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  MatrixBuffer adj = zeros(n);
  const auto order = static_cast<std::size_t>(n);
  // The cap at `isolated` leaves the variables from there on without a link: 84 of 90 leaves the
  // last six alone, and passing n leaves none.
  for (std::size_t i = 0; i < std::min(order, isolated); ++i) {
    for (std::size_t j = i + 1; j < std::min(order, isolated); ++j) {
      const bool same = i % groups == j % groups;
      // Each pair takes one draw and each link two more, so changing a probability shifts all the
      // draws after it and gives a different network, not the same one with links added.
      if (unit(rng) < (same ? inside : across)) {
        // The weight lies between 0.2 and 0.9, so a drawn link never ends up as a zero cell.
        // Drawing it in its own statement also fixes the order of this draw and the one for the
        // sign.
        const float w = static_cast<float>(0.2 + 0.7 * unit(rng));
        link(adj, i, j, unit(rng) < 0.3 ? -w : w);
      }
    }
  }
  return adj;
}

// Skips its tests, with the reason, where the detection cannot run. The summary test further down
// uses plain TEST because it supplies its own module numbers and never calls find_modules.
class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!host::modules_available()) {
      GTEST_SKIP() << "no module detection here: " << host::modules_problem()
                   << " (Debian: apt-get install libigraph-dev)";
    }
  }
};

TEST_F(Modules, TwoCliquesAndIsolatedVariablesAreNumberedBySize) {
  // Variables 0..3 and 7..12 form cliques joined by one weak link (3, 7);
  // 4, 5 and 6 have no link. The larger clique is module 1.
  MatrixBuffer adj = zeros(14);
  for (std::size_t a = 0; a < 4; ++a) {
    for (std::size_t b = a + 1; b < 4; ++b) link(adj, a, b, 0.8f);
  }
  for (std::size_t a = 7; a < 13; ++a) {
    for (std::size_t b = a + 1; b < 13; ++b) link(adj, a, b, -0.9f);
  }
  link(adj, 3, 7, 0.1f);
  const ModuleResult found = modules_of(adj);
  // Variable 13 has no link either, since the second loop stops at 12, so the last entry is 0. The
  // clique that holds variable 0 is still number 2: size decides the numbers, not the first
  // member.
  const std::vector<std::int32_t> expected = {2, 2, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0};
  EXPECT_EQ(found.module, expected);
  EXPECT_EQ(found.count, 2);
  EXPECT_NEAR(found.modularity, reference_modularity(adj, found.module, 1.0), 1e-9);
}

TEST_F(Modules, DegenerateNetworksAndBadResolutions) {
  // No variable, one, and several without a link: every variable in no module.
  for (const std::int32_t n : {0, 1, 5}) {
    const ModuleResult found = modules_of(zeros(n));
    EXPECT_EQ(found.module, std::vector<std::int32_t>(static_cast<std::size_t>(n), 0));
    EXPECT_EQ(found.count, 0);
  }
  // One link: one module of two.
  MatrixBuffer pair = zeros(3);
  link(pair, 0, 2, -0.5f);
  // The link is negative and still makes a module; variable 1 between its two ends stays at 0.
  EXPECT_EQ(modules_of(pair).module, (std::vector<std::int32_t>{1, 0, 1}));
  // NaN cells are not links.
  link(pair, 0, 1, std::nanf(""));
  EXPECT_EQ(modules_of(pair).module, (std::vector<std::int32_t>{1, 0, 1}));
  // The resolution must be positive and finite, so zero, a negative value, NaN and infinity must
  // each be refused, even for a network that is otherwise fine.
  for (const double resolution : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    EXPECT_THROW(modules_of(pair, resolution), std::invalid_argument) << resolution;
  }
}

TEST_F(Modules, ModularityAgreesWithADirectComputationAndPlantedBlocksAreFound) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const MatrixBuffer adj = planted_network(90, 4, 0.6, 0.02, seed, 84);
    // The reference has to use the same resolution as the search, because it scales the degree
    // term of the modularity.
    for (const double resolution : {0.5, 1.0, 2.0}) {
      const ModuleResult found = modules_of(adj, resolution);
      EXPECT_NEAR(found.modularity, reference_modularity(adj, found.module, resolution), 1e-9)
          << resolution;
    }
    // Dense blocks with few links across: the blocks are the modules.
    const ModuleResult found = modules_of(adj);
    // Variables 84 to 89 keep label 0, which the index treats as alone, just as it treats module 0
    // in the result.
    std::vector<std::int32_t> planted(90, 0);
    for (std::size_t v = 0; v < 84; ++v) planted[v] = static_cast<std::int32_t>(v % 4) + 1;
    // Each block holds 21 variables, so size does not say which block gets which number. The
    // adjusted Rand index ignores the numbering, where comparing the two vectors would not.
    EXPECT_DOUBLE_EQ(reference_adjusted_rand(planted, found.module), 1.0);
    EXPECT_EQ(found.count, 4);
  }
}

TEST_F(Modules, TheSameNetworkAndSeedGiveTheSameModulesWhateverRanBefore) {
  const MatrixBuffer adj = planted_network(120, 5, 0.3, 0.08, 7, 120);
  const ModuleResult first = modules_of(adj, 1.0, 42);
  // Other seeds and other networks in between leave no trace.
  (void)modules_of(adj, 1.0, 43);
  (void)modules_of(planted_network(50, 2, 0.5, 0.1, 9, 50), 1.3, 5);
  const ModuleResult again = modules_of(adj, 1.0, 42);
  EXPECT_EQ(again.module, first.module);
  // Exact equality is meant here: the same network and seed must give the same bits, not merely a
  // close value.
  EXPECT_EQ(again.modularity, first.modularity);
  // Only |r| counts: flipping every sign changes nothing.
  MatrixBuffer flipped(adj.order());
  // An empty cell turns into -0.0, which still compares equal to zero and so must not become a
  // link.
  for (std::size_t c = 0; c < flipped.size(); ++c) flipped.data()[c] = -adj.data()[c];
  EXPECT_EQ(modules_of(flipped, 1.0, 42).module, first.module);
  // A larger resolution gives smaller modules.
  EXPECT_GE(modules_of(adj, 4.0, 42).count, first.count);
}

TEST_F(Modules, AdjustedRandIndexAgreesWithItsContingencyTable) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    // The lengths run from 5 to 138 in steps of 7.
    const std::size_t n = 5 + static_cast<std::size_t>(round) * 7;
    // The labels go from -1 up to a limit between 1 and 6, so the rounds cover one to six real
    // groups and both ways of marking a variable as alone.
    std::uniform_int_distribution<std::int32_t> label(-1, 1 + round % 6);
    std::vector<std::int32_t> a(n), b(n);
    for (std::size_t v = 0; v < n; ++v) {
      a[v] = label(rng);
      // About a third of the labels are copied from `a`. Independent labels would keep the index
      // near 0; the copies make the two groupings partly agree.
      b[v] = rng() % 3 == 0 ? a[v] : label(rng);
    }
    SCOPED_TRACE(round);
    EXPECT_NEAR(adjusted_rand_index(a, b), reference_adjusted_rand(a, b), 1e-12);
  }
  // Renaming the groups changes nothing; module 0 means alone.
  EXPECT_DOUBLE_EQ(adjusted_rand_index({1, 1, 2, 2, 3}, {7, 7, 4, 4, 9}), 1.0);
  EXPECT_DOUBLE_EQ(adjusted_rand_index({1, 1, 0, 0}, {5, 5, 2, 3}), 1.0);
  // In `a` the last two variables are alone, in `b` they are together. One pair agrees, the rows
  // give 1 and the columns 2, expected is 2 / 6 and most 1.5, so the index is 4 / 7, about 0.57.
  EXPECT_LT(adjusted_rand_index({1, 1, 0, 0}, {5, 5, 2, 2}), 1.0);
  EXPECT_THROW(adjusted_rand_index({1, 2}, {1}), std::invalid_argument);
}

TEST(ModuleSummaries, SizesHubsLinksInsideAndBetweenModules) {
  // Module 1: 0, 1, 2 (links 0-1 0.5, 0-2 -0.7, 1-2 0.3); module 2: 3, 4
  // (3-4 0.9); 5 in no module. Across: 2-3 0.2, 2-4 0.4, 1-5 0.6.
  MatrixBuffer adj = zeros(6);
  link(adj, 0, 1, 0.5f);
  link(adj, 0, 2, -0.7f);
  link(adj, 1, 2, 0.3f);
  link(adj, 3, 4, 0.9f);
  link(adj, 2, 3, 0.2f);
  link(adj, 2, 4, 0.4f);
  link(adj, 1, 5, 0.6f);
  const std::vector<std::int32_t> module = {1, 1, 1, 2, 2, 0};
  // These are the link counts of the network above: variable 2, for instance, has links to 0, 1, 3
  // and 4. Anyone who changes a link must change them too.
  const std::vector<std::int32_t> degree = {2, 3, 4, 2, 2, 1};
  const std::vector<ModuleSummary> s = summarise_modules(adj, module, 2, degree, 2, 3);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].number, 1);
  EXPECT_EQ(s[0].size, 3u);
  // Module 1 has three members but only two hubs are asked for: variables 2 and 1 with degrees 4
  // and 3, while variable 0 with degree 2 is left out.
  EXPECT_EQ(s[0].hubs, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(s[0].links_inside, 3u);
  // The mean is over absolute values, 0.5; the signed mean would be about 0.03. The tolerance
  // allows for the cells being floats.
  EXPECT_NEAR(s[0].mean_abs_r_inside, (0.5 + 0.7 + 0.3) / 3.0, 1e-7);
  EXPECT_EQ(s[0].links_outside, 3u);  // 2-3, 2-4 and 1-5
  // Both links to module 2 fall into one entry. Link 1-5 counts as outside but gives no neighbour,
  // since variable 5 is in no module.
  EXPECT_EQ(s[0].neighbours, (std::vector<std::pair<std::int32_t, std::uint64_t>>{{2, 2}}));
  EXPECT_EQ(s[1].size, 2u);
  EXPECT_EQ(s[1].hubs, (std::vector<std::size_t>{3, 4}));  // equal degrees: input order
  EXPECT_EQ(s[1].links_inside, 1u);
  EXPECT_NEAR(s[1].mean_abs_r_inside, 0.9, 1e-7);
  // Links 2-3 and 2-4 are counted again from this side: a link between two modules is outside for
  // both.
  EXPECT_EQ(s[1].links_outside, 2u);
  // A module without a link inside (possible for a caller's numbering) has no mean.
  const std::vector<ModuleSummary> apart =
      summarise_modules(adj, {1, 2, 3, 3, 0, 0}, 3, degree, 1, 1);
  // In this numbering module 1 is variable 0 alone, so there is no inner link to average and the
  // mean is NaN, not 0.
  EXPECT_TRUE(std::isnan(apart[0].mean_abs_r_inside));
  EXPECT_EQ(apart[2].links_inside, 1u);
}

// --- the annotation reader ---

class Annotation : public ::testing::Test {
 protected:
  // Each call overwrites the same file, so one test can read several texts in turn.
  std::vector<std::string> read(const std::string& text) {
    write_text(path_, text);
    return read_annotation(path_, names_);
  }
  std::string error_of(const std::string& text) {
    try {
      read(text);
    } catch (const InputError& e) {
      return e.what();
    }
    // Returned as ordinary text so that a case which was wrongly accepted shows up in the
    // comparison. Exceptions other than InputError are not caught and fail the test.
    return "no error";
  }
  // Warnings are kept beyond a single test, so those of an earlier one must be dropped before this
  // one counts its own.
  void SetUp() override { forget_warnings(); }

  test::TempDir dir_;
  // Members are initialised in the order they are declared, so dir_ has to stay above path_.
  std::string path_ = dir_.file("a.tsv");
  std::vector<std::string> names_ = {"p1", "p2", "p3"};

  static void write_text(const std::string& path, const std::string& text) {
    test::write_text(path, text);
  }
};

TEST_F(Annotation, LabelsByIdWithOrWithoutAHeaderInTabsOrCommas) {
  // The result has one entry for each variable, in the order of names_; p2 is not in the files and
  // gets an empty label.
  const std::vector<std::string> p1_p3 = {"TP53", "", "tumour protein, \"p63\""};
  EXPECT_EQ(read("p1\tTP53\np3\ttumour protein, \"p63\"\n"), p1_p3);
  EXPECT_EQ(read("probe\tsymbol\np1\tTP53\n# a comment\n\np3\ttumour protein, \"p63\"\n"), p1_p3);
  // With commas, quoted fields are unwrapped and doubled quotes become one, while the tab files
  // above keep their quotes as plain characters. The rows come in reverse here and the line ends
  // are CRLF, yet the result is the same.
  EXPECT_EQ(read("p3,\"tumour protein, \"\"p63\"\"\"\r\n\"p1\",TP53\r\n"), p1_p3);
  // The header row must not be reported as an unknown id.
  EXPECT_TRUE(warnings_given().empty());
}

TEST_F(Annotation, UnknownIdsAreCountedInOneWarning) {
  EXPECT_EQ(read("id\tlabel\np2\tB\nx9\tZ\nx8\tY\n"), (std::vector<std::string>{"", "B", ""}));
  const std::vector<std::string> w = warnings_given();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("2 annotated id(s) are not variables of the input"), std::string::npos)
      << w[0];
  EXPECT_NE(w[0].find("\"x9\", \"x8\""), std::string::npos) << w[0];
}

TEST_F(Annotation, MalformedRowsStopAtTheirLine) {
  const std::string f = path_;
  // The place is line and field, both from 1, so a bad label is at field 2. The last case is about
  // the file as a whole and has no line.
  const std::pair<const char*, std::string> cases[] = {
      {"p1\tA\np2\n", f + ":2:1: expected two fields (id, label) separated by a tab"},
      {"p1\tA\np2\tB\tC\n", f + ":2:1: expected two fields (id, label) separated by a tab"},
      {"p1,A\np2;B\n", f + ":2:1: expected two fields (id, label) separated by a comma"},
      {"p1\tA\np2\t \n", f + ":2:2: empty label for \"p2\""},
      {"p1\tA\n\tB\n", f + ":2:1: empty id"},
      {"p1\tA\np3\tC\np1\tB\n", f + ":3:1: \"p1\" is labelled twice (first at line 1)"},
      {"p1\tA\np2\tb\x01z\n", f + ":2:2: label \"b\\x01z\" holds the control character"},
      {"x1\tA\nx2\tB\n", f + ": the annotation labels none of the 3 variables of the input"},
  };
  for (const auto& [text, message] : cases) {
    const std::string error = error_of(text);
    // Only the start is compared, so an expected text may stop before the end of the message, as
    // the control character case does.
    EXPECT_EQ(error.substr(0, message.size()), message) << text;
  }
}

TEST(KeptWarnings, EveryWarningIsKeptInOrderFromAnyThread) {
  forget_warnings();
  warn("first");
  warn("second");
  EXPECT_EQ(warnings_given(), (std::vector<std::string>{"first", "second"}));
  forget_warnings();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int k = 0; k < 40; ++k) {
        // Built by appending: GCC 12 warns wrongly about "t" + std::to_string(t).
        std::string what = std::to_string(t);
        what += ' ';
        what += std::to_string(k);
        warn(what);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> kept = warnings_given();
  // The order between threads is not fixed, so the test checks the count, 6 times 40, and that all
  // the texts differ: none lost and none kept twice.
  EXPECT_EQ(kept.size(), 240u);
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()).size(), 240u);
  forget_warnings();
  EXPECT_TRUE(warnings_given().empty());
}

}  // namespace
}  // namespace velk::cli

// --- the tool ---

namespace velk::test {
namespace {

const std::string kVelk = VELK_TOOL_PATH;

// Returns the values below the header `name`, one for each data row that reaches that column.
// Empty fields are kept, so an empty label still counts as an entry.
std::vector<std::string> column(const std::string& tsv, const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  std::size_t pos = 0;
  while (pos < tsv.size()) {
    // Without a final newline find() gives npos, and the minimum turns that into the end of the
    // text; `pos` then moves past the end and the loop stops.
    const std::size_t end = std::min(tsv.find('\n', pos), tsv.size());
    std::vector<std::string> fields;
    std::size_t from = pos;
    while (true) {
      const std::size_t tab = tsv.find('\t', from);
      // A tab beyond `end` belongs to a later line, so the rest of this line is its last field.
      if (tab == std::string::npos || tab > end) {
        fields.push_back(tsv.substr(from, end - from));
        break;
      }
      fields.push_back(tsv.substr(from, tab - from));
      from = tab + 1;
    }
    rows.push_back(fields);
    pos = end + 1;
  }
  std::vector<std::string> out;
  if (rows.empty()) return out;
  // For a name that is not in the header `at` is the header's width, so rows of that width give no
  // value and the result is empty. The callers' check for 160 entries catches this.
  const auto at = std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin();
  for (std::size_t r = 1; r < rows.size(); ++r) {
    if (static_cast<std::size_t>(at) < rows[r].size())
      out.push_back(rows[r][static_cast<std::size_t>(at)]);
  }
  return out;
}

class VelkModules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!host::modules_available()) {
      GTEST_SKIP() << "no module detection here: " << host::modules_problem();
    }
    // The tests below count on the 160 variables of this table. Where the tests are skipped, SetUp
    // has already returned and nothing is written.
    write_text(dir_.file("t.tsv"), random_table(160, 14, 5, 4));
  }
  TempDir dir_;
};

TEST_F(VelkModules, ModulesAreTheSameOnEveryThreadCountAndInEveryOutput) {
  std::string nodes;
  for (const char* threads : {"1", "2", "7"}) {
    SCOPED_TRACE(threads);
    const ToolResult run =
        run_tool(kVelk, {"prune", dir_.file("t.tsv"), "--quiet", "--fdr", "0.05", "--modules",
                         "--threads", threads, "--nodes", dir_.file("n.tsv"), "--graphml",
                         dir_.file("g.graphml"), "--report", dir_.file("r.json")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string text = read_text(dir_.file("n.tsv"));
    // The first run sets the text the others must match. The GraphML and the record are
    // overwritten by each run, so the checks after the loop see those of the last one, with 7
    // threads.
    if (nodes.empty()) nodes = text;
    EXPECT_EQ(text, nodes);
  }
  EXPECT_EQ(nodes.substr(0, nodes.find('\n')), "name\tdegree\tsumw\tcc\tmodule");
  const std::vector<std::string> module = column(nodes, "module");
  const std::vector<std::string> degree = column(nodes, "degree");
  ASSERT_EQ(module.size(), 160u);
  std::set<std::string> numbers;
  for (std::size_t v = 0; v < module.size(); ++v) {
    numbers.insert(module[v]);
    if (degree[v] == "0") {
      EXPECT_EQ(module[v], "0") << v;  // no link: in no module
    }
  }
  // At least three different values means at least two modules even when 0 is one of them.
  EXPECT_GE(numbers.size(), 3u);
  // The GraphML carries the same number on every node.
  const std::string graphml = read_text(dir_.file("g.graphml"));
  EXPECT_NE(
      graphml.find("<key id=\"module\" for=\"node\" attr.name=\"module\" attr.type=\"int\"/>"),
      std::string::npos);
  std::size_t at = 0;
  for (std::size_t v = 0; v < module.size(); ++v) {
    at = graphml.find("<data key=\"module\">", at);
    ASSERT_NE(at, std::string::npos) << v;
    // 19 is the length of the tag just found, so `at` now points to the number. The search goes on
    // from there, which also requires the nodes to come in the order of the table.
    at += 19;
    EXPECT_EQ(graphml.substr(at, graphml.find('<', at) - at), module[v]) << v;
  }
  // The record says how they were found.
  const std::string record = read_text(dir_.file("r.json"));
  for (const char* field :
       {"\"modules\": {", "\"resolution\": 1.0", "\"seed\": 1,", "\"module-seed\": \"1\"",
        "\"module-resolution\": \"1\"", "\"modules\": \"true\"", "\"warnings\": []"}) {
    EXPECT_NE(record.find(field), std::string::npos) << field << "\n" << record;
  }
}

TEST_F(VelkModules, SeedAndResolutionChooseTheModulesAndTheRecordSaysWhich) {
  auto modules_with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"prune",     dir_.file("t.tsv"), "--quiet",
                                     "--modules", "--nodes",          dir_.file("n.tsv"),
                                     "--report",  dir_.file("r.json")};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolResult run = run_tool(kVelk, args);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns one.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return column(read_text(dir_.file("n.tsv")), "module");
  };
  const auto base = modules_with({});
  EXPECT_EQ(modules_with({"--module-seed", "1", "--module-resolution", "1"}), base);
  const auto fine = modules_with({"--module-resolution", "3", "--module-seed", "9"});
  // Each call of modules_with overwrites the record, so this reads the one for resolution 3 and
  // seed 9; another call placed in between would change what is checked.
  const std::string record = read_text(dir_.file("r.json"));
  EXPECT_NE(record.find("\"resolution\": 3.0"), std::string::npos) << record;
  EXPECT_NE(record.find("\"seed\": 9,"), std::string::npos) << record;
  auto count = [](const std::vector<std::string>& m) {
    return std::set<std::string>(m.begin(), m.end()).size();
  };
  // A higher resolution weighs the degree term more, as gamma does in reference_modularity, which
  // favours smaller and therefore more modules.
  EXPECT_GT(count(fine), count(base));
}

TEST_F(VelkModules, AnnotationLabelsTheNodeTableAndTheGraphml) {
  write_text(dir_.file("a.tsv"), "probe\tsymbol\nv2\tGENE<2>\nv5\tFIVE\nnot_a_probe\tX\n");
  const ToolResult run =
      run_tool(kVelk, {"prune", dir_.file("t.tsv"), "--quiet", "--annotation", dir_.file("a.tsv"),
                       "--modules", "--nodes", dir_.file("n.tsv"), "--graphml",
                       dir_.file("g.graphml"), "--report", dir_.file("r.json")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string nodes = read_text(dir_.file("n.tsv"));
  EXPECT_EQ(nodes.substr(0, nodes.find('\n')), "name\tdegree\tsumw\tcc\tmodule\tlabel");
  const std::vector<std::string> label = column(nodes, "label");
  ASSERT_EQ(label.size(), 160u);
  // The variables are named from v1, so v2 is at index 1 and v5 at index 4.
  EXPECT_EQ(label[1], "GENE<2>");
  EXPECT_EQ(label[4], "FIVE");
  EXPECT_EQ(std::count(label.begin(), label.end(), ""), 158);
  const std::string graphml = read_text(dir_.file("g.graphml"));
  // The node table keeps the label as written, while in XML the angle brackets have to be escaped.
  EXPECT_NE(graphml.find("<data key=\"label\">GENE&lt;2&gt;</data>"), std::string::npos);
  // The unknown id is a warning on stderr and in the record.
  const std::string warning = "1 annotated id(s) are not variables of the input and were ignored";
  EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
  EXPECT_NE(read_text(dir_.file("r.json")).find(warning), std::string::npos);
}

TEST_F(VelkModules, OptionsThatCannotBeRunAreRefused) {
  // The second row has three fields. The case with --edges must nevertheless end in the option
  // error, and only the case with --nodes in the error about this row.
  write_text(dir_.file("a.tsv"), "v1\tA\nv2\tB\tC\n");
  const std::string t = dir_.file("t.tsv");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  // Exit code 2 stands for options that do not fit together or are out of range, 1 for an
  // annotation that cannot be read.
  const Case cases[] = {
      {{"--modules", "--edges", "e.tsv"},
       2,
       "--modules needs --nodes, --graphml, --html or --report, which show them"},
      {{"--module-seed", "3", "--nodes", dir_.file("n.tsv")},
       2,
       "--module-resolution and --module-seed need --modules"},
      {{"--modules", "--module-resolution", "0", "--nodes", dir_.file("n.tsv")},
       2,
       "--module-resolution"},
      {{"--annotation", dir_.file("a.tsv"), "--edges", dir_.file("e.tsv")},
       2,
       "--annotation needs --nodes, --graphml or --html"},
      {{"--annotation", dir_.file("a.tsv"), "--nodes", dir_.file("n.tsv")},
       1,
       dir_.file("a.tsv") + ":2:1: expected two fields"},
      {{"--annotation", dir_.file("missing.tsv"), "--nodes", dir_.file("n.tsv")}, 1, "missing.tsv"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"prune", t, "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult run = run_tool(kVelk, args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // All the cases share one directory, so a node table left behind by any refused run would show
    // up here.
    EXPECT_FALSE(exists(dir_.file("n.tsv")));
  }
}

}  // namespace
}  // namespace velk::test
