// The network room on its own: the link filters against a direct statement
// of each (sign, |r|, p-value by the incomplete beta function, the
// Benjamini-Hochberg q-value by a full sort, regulators), the regulator file,
// and the GraphML read back by libxml2's parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cli/run_tool.h"
#include "errors.h"
#include "graphml.h"
#include "link_filters.h"
#include "matrix_buffer.h"
#include "network_outputs.h"
#include "output_file.h"

#if VELK_HAVE_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif

namespace velk::test {
namespace {

using cli::InputError;
using cli::LinkFilterOptions;
using cli::LinkSign;
using cli::MatrixBuffer;

// ---------------------------------------------------------------------------
// Link filters

// Correlations of n random variables on m observations, in groups so that
// some are strong: in double (the exact ones) and rounded to float.
struct Correlations {
  std::size_t n = 0;
  std::uint64_t m = 0;
  // Cell (i, j) sits at j * n + i. The reference p- and q-values come from these doubles, and the
  // filters reach them through PairSource::exact.
  std::vector<double> exact;  // n x n
  // The same correlations rounded to float, which the filters get as their matrix and from which
  // the pruned network is copied.
  MatrixBuffer cor;
};

// Draws n variables, scales each to mean 0 and length 1, and takes the dot product of two as their
// Pearson correlation. The seed fixes the data, so a failure repeats. It needs m of at least 2, or
// a centred variable has length 0 and the scaling divides by it.
Correlations random_correlations(std::size_t n, std::uint64_t m, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<std::vector<double>> x(n, std::vector<double>(m));
  std::vector<double> base(m);
  for (std::size_t v = 0; v < n; ++v) {
    // Each group of five shares one base signal, redrawn at its first variable. That variable has
    // weight 0, so it is pure noise and the fixture has weak pairs as well.
    if (v % 5 == 0) {
      for (double& b : base) b = normal(rng);
    }
    // Within a group the weight grows and its sign alternates: variables 0 to 4 get 0, -0.4, 0.8,
    // -1.2 and 1.6. Variables 3 and 4 then have an expected correlation of about -0.65, so both
    // signs occur among the strong links.
    const double weight = static_cast<double>(v % 5) * 0.4 * (v % 2 == 0 ? 1.0 : -1.0);
    for (std::size_t o = 0; o < m; ++o) x[v][o] = weight * base[o] + normal(rng);
  }
  Correlations c;
  c.n = n;
  c.m = m;
  c.exact.assign(n * n, 1.0);
  c.cor = MatrixBuffer(static_cast<std::int32_t>(n));
  for (std::size_t v = 0; v < n; ++v) {
    // Sums run in long double so that their rounding error stays far below the tolerances the
    // tests allow.
    long double mean = 0.0L;
    for (const double y : x[v]) mean += y;
    mean /= static_cast<long double>(m);
    long double norm = 0.0L;
    for (double& y : x[v]) {
      y = static_cast<double>(y - mean);
      norm += static_cast<long double>(y) * y;
    }
    // The norm must be complete before any value is divided by it, hence a second pass over the
    // variable.
    for (double& y : x[v]) y = static_cast<double>(y / std::sqrt(norm));
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      long double dot = 0.0L;
      for (std::size_t o = 0; o < m; ++o) dot += static_cast<long double>(x[i][o]) * x[j][o];
      // Rounding can carry a dot product just past 1, which would make 1 - r * r negative in the
      // p-value; the clamp prevents that. The diagonal is set to 1 outright.
      const double r = i == j ? 1.0 : std::clamp(static_cast<double>(dot), -1.0, 1.0);
      // Both (i, j) and (j, i) are computed, from the same products in the same order, so the two
      // cells hold the same bits.
      c.exact[j * n + i] = r;
      c.cor.at(i, j) = static_cast<float>(r);
    }
  }
  return c;
}

// The two-sided p-value of r on m observations by the regularised incomplete
// beta function: P(|T| >= t) = I_{df / (df + t^2)}(df / 2, 1 / 2).
double reference_p(double r, std::uint64_t m) {
  // The subtraction is unsigned, so m has to be at least 3 for a positive number of degrees of
  // freedom.
  const double df = static_cast<double>(m - 2);
  // A perfect correlation would divide by zero in the next step; its t is infinite and its p-value
  // 0.
  if (std::fabs(r) >= 1.0) return 0.0;
  // For r = 0.5 on 30 observations df is 28 and t2 is 0.25 * 28 / 0.75 = 9.33, so the beta
  // function is taken at 28 / 37.33 = 0.75, which is 1 - r * r.
  const double t2 = r * r * df / (1.0 - r * r);
  return boost::math::ibeta(df / 2.0, 0.5, df / (df + t2));
}

// Benjamini-Hochberg q-values of every pair (i < j, column-major index) by a
// full sort of the pairs by |r|, pairs of equal |r| sharing their last rank.
std::vector<double> reference_q(const Correlations& c) {
  struct Pair {
    double abs_r, p;
    // Where the pair's q-value goes in the n x n result, since sorting loses the pair's position.
    std::size_t cell;
  };
  std::vector<Pair> pairs;
  // All pairs enter the ranking, also those the pruned network has dropped: 60 variables give 60 *
  // 59 / 2 = 1770 tests, whatever links remain.
  for (std::size_t j = 1; j < c.n; ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      const double r = c.exact[j * c.n + i];
      pairs.push_back({std::fabs(r), reference_p(r, c.m), j * c.n + i});
    }
  }
  // With the same m for every pair, a larger |r| means a smaller p-value, so this order is the
  // ascending order of p. Sorting by |r| still separates pairs whose p-values have underflowed to
  // the same number.
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return a.abs_r > b.abs_r; });
  const auto count = static_cast<double>(pairs.size());
  // Only cells with i < j receive a q-value. The diagonal and the cells below it stay NaN, so a
  // lookup with swapped indices fails each comparison.
  std::vector<double> q(c.n * c.n, std::nan(""));
  // Starting at 1 caps the q-values, because count * p / rank can exceed 1.
  double smallest = 1.0;
  // From the weakest pair to the strongest, carrying the smallest value so far, which keeps q from
  // falling as p rises. With p-values 0.01, 0.04 and 0.04, the last two tied, the ranks are 1, 3
  // and 3 and the q-values 0.03, 0.04 and 0.04.
  for (std::size_t k = pairs.size(); k-- > 0;) {
    std::size_t last = k;  // the last rank of the pairs tied with k
    while (last + 1 < pairs.size() && pairs[last + 1].abs_r == pairs[k].abs_r) ++last;
    smallest = std::min(smallest, count * pairs[k].p / static_cast<double>(last + 1));
    q[pairs[k].cell] = smallest;
  }
  return q;
}

// Every task on its own thread, so that the sanitizers see them race if they can.
// Seven threads taking the tasks from one counter, as the tool's queue does
// (a thread per task would start thousands at once for the filters' passes).
void on_threads(std::size_t count, const std::function<void(std::size_t)>& task) {
  // Each fetch hands out one index, so no task runs twice. A thread stops at its first index at or
  // past count, which also covers a count of 0.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 7; ++t) {
    threads.emplace_back([&] {
      for (std::size_t k = next++; k < count; k = next++) task(k);
    });
  }
  // The threads hold references to the counter and the task, so they have to end before this
  // function returns. The caller may then read what the tasks wrote.
  for (std::thread& t : threads) t.join();
}

// The pruned network: the correlations with about a third of the pairs removed.
MatrixBuffer pruned(const Correlations& c, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  MatrixBuffer adj(static_cast<std::int32_t>(c.n));
  for (std::size_t j = 0; j < c.n; ++j) {
    // A zero cell means no link, so the diagonal is cleared although the correlation there is 1.
    adj.at(j, j) = 0.0f;
    for (std::size_t i = 0; i < j; ++i) {
      // One draw decides each pair, and the value goes to both cells below. A draw per cell could
      // leave a link in one triangle only.
      const float r = rng() % 3 == 0 ? 0.0f : c.cor.at(i, j);
      adj.at(i, j) = r;
      adj.at(j, i) = r;
    }
  }
  return adj;
}

struct FilterCase {
  // Names the case in the trace of a failed assertion.
  const char* why;
  LinkFilterOptions options;
  // The stages the outcome must report, in the order the filters run. Its length also sizes the
  // array of expected counts.
  std::vector<std::string> stages;
};

// NaN for min_abs, max_p or fdr leaves that filter off, as kBoth does for the sign; 0 would be a
// real level.
LinkFilterOptions options_of(LinkSign sign, double min_abs, double max_p, double fdr,
                             bool regulators) {
  LinkFilterOptions o;
  o.sign = sign;
  o.min_abs = min_abs;
  o.max_p = max_p;
  o.fdr = fdr;
  // The filter runs when a file was named; the marks come with the call.
  if (regulators) o.regulators = "regulators.txt";
  return o;
}

// Each case works out link by link what should survive, then runs the filters on one thread and on
// seven. It compares the stage counts, the network, and the p- and q-values, and finally the two
// runs with each other bit by bit.
TEST(ApplyLinkFilters, KeepExactlyTheLinksADirectReferenceKeeps) {
  const double none = std::numeric_limits<double>::quiet_NaN();
  const FilterCase cases[] = {
      {"positive", options_of(LinkSign::kPositive, none, none, none, false), {"sign"}},
      {"negative", options_of(LinkSign::kNegative, none, none, none, false), {"sign"}},
      {"min-abs", options_of(LinkSign::kBoth, 0.3, none, none, false), {"min-abs"}},
      {"max-p", options_of(LinkSign::kBoth, none, 1e-3, none, false), {"max-p"}},
      {"fdr", options_of(LinkSign::kBoth, none, none, 0.05, false), {"fdr"}},
      {"regulators", options_of(LinkSign::kBoth, none, none, none, true), {"regulators"}},
      {"every filter",
       options_of(LinkSign::kNegative, 0.2, 0.05, 0.01, true),
       {"sign", "min-abs", "max-p", "fdr", "regulators"}},
  };
  const Correlations c = random_correlations(60, 30, 11);
  const std::vector<double> q_all = reference_q(c);
  std::vector<char> regulator(c.n, 0);
  // Variables 0, 9, 18 and so on up to 54, seven of the 60; a link passes when either end is
  // marked.
  for (std::size_t v = 0; v < c.n; v += 9) regulator[v] = 1;
  const MatrixBuffer original = pruned(c, 12);
  for (const FilterCase& fc : cases) {
    SCOPED_TRACE(fc.why);
    const LinkFilterOptions& o = fc.options;
    // What each filter keeps, written out link by link; a pair whose p- or
    // q-value lies within rounding of the level is not judged.
    std::vector<char> keep(c.n * c.n, 0);
    std::vector<std::uint64_t> after(fc.stages.size(), 0);
    bool borderline = false;
    for (std::size_t j = 1; j < c.n; ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        const float r = original.at(i, j);
        // A pair that was pruned away is no link: it counts at no stage and its keep stays 0.
        if (r == 0.0f) continue;
        const double p = reference_p(c.exact[j * c.n + i], c.m);
        const double q = q_all[j * c.n + i];
        // One verdict per filter, in the order of the stages; the same order is used for the flags
        // in given. Sign and min-abs look at the float in the network, while p and q come from the
        // double correlation.
        const bool passes[] = {
            o.sign == LinkSign::kBoth || (o.sign == LinkSign::kPositive ? r > 0.0f : r < 0.0f),
            std::isnan(o.min_abs) || std::fabs(static_cast<double>(r)) >= o.min_abs,
            std::isnan(o.max_p) || p <= o.max_p,
            std::isnan(o.fdr) || q <= o.fdr,
            o.regulators.empty() || regulator[i] != 0 || regulator[j] != 0,
        };
        if ((!std::isnan(o.max_p) && std::fabs(p - o.max_p) < 1e-9 * o.max_p) ||
            (!std::isnan(o.fdr) && std::fabs(q - o.fdr) < 1e-9 * o.fdr)) {
          borderline = true;
        }
        const bool given[] = {o.sign != LinkSign::kBoth, !std::isnan(o.min_abs),
                              !std::isnan(o.max_p), !std::isnan(o.fdr), !o.regulators.empty()};
        // Counts are cumulative: a link counts at a stage only if it passed this and every earlier
        // active filter. With every filter on, r = -0.25 passes sign and min-abs but has p of
        // about 0.18 on 30 observations, so it adds to the first two counts and to no later one.
        bool alive = true;
        std::size_t stage = 0;
        for (std::size_t f = 0; f < 5; ++f) {
          // A filter that is off reports no stage, so it must not advance the stage index either.
          if (!given[f]) continue;
          alive = alive && passes[f];
          if (alive) ++after[stage];
          ++stage;
        }
        keep[j * c.n + i] = alive ? 1 : 0;
      }
    }
    ASSERT_FALSE(borderline) << "pick another seed";
    std::optional<MatrixBuffer> first;
    std::optional<cli::LinkSignificance> first_sig;
    for (const bool threads : {false, true}) {
      SCOPED_TRACE(threads ? "on threads" : "on one thread");
      // The filters clear links in place, so each run starts from a new copy of the pruned
      // network.
      MatrixBuffer adj(static_cast<std::int32_t>(c.n));
      std::memcpy(adj.data(), original.data(), original.size() * sizeof(float));
      significance::PairSource pairs;
      pairs.cor = c.cor.data();
      pairs.n = c.n;
      // The callback refers to c, which outlives the calls.
      pairs.exact = [&c](std::size_t i, std::size_t j) { return c.exact[j * c.n + i]; };
      // Without a runner the filters do their work on the calling thread.
      if (threads) pairs.run = on_threads;
      const cli::FilterOutcome outcome = cli::apply_link_filters(
          o, pairs, c.m, o.regulators.empty() ? std::vector<char>{} : regulator, adj);
      ASSERT_EQ(outcome.links.size(), fc.stages.size());
      for (std::size_t s = 0; s < fc.stages.size(); ++s) {
        EXPECT_EQ(outcome.links[s].stage, fc.stages[s]);
        EXPECT_EQ(outcome.links[s].links, after[s]) << fc.stages[s];
      }
      // Both triangles are checked, since clearing a link in only one of them would leave the
      // matrix asymmetric. The kept links are counted on the way, for the length of the p- and
      // q-value arrays.
      std::size_t kept = 0;
      for (std::size_t j = 0; j < c.n; ++j) {
        for (std::size_t i = 0; i < j; ++i) {
          const float expected = keep[j * c.n + i] ? original.at(i, j) : 0.0f;
          ASSERT_EQ(adj.at(i, j), expected) << i << ", " << j;
          ASSERT_EQ(adj.at(j, i), expected) << j << ", " << i;
          kept += keep[j * c.n + i] != 0 ? 1u : 0u;
        }
      }
      // The filter keeps some links of the fixture and removes others.
      EXPECT_GT(kept, 0u);
      EXPECT_LT(kept, cli::count_links(original));
      // p- and q-values of the links left, in edge-list order (row by row).
      ASSERT_EQ(outcome.significance.has_value(), o.significance());
      if (outcome.significance) {
        const cli::LinkSignificance& sig = *outcome.significance;
        ASSERT_EQ(sig.p.size(), kept);
        ASSERT_EQ(sig.q.size(), kept);
        // Position in the edge list. The loops below run i outside and j inside, the other way
        // round from the loops above, because the arrays follow the rows of the upper triangle.
        std::size_t link = 0;
        for (std::size_t i = 0; i < c.n; ++i) {
          for (std::size_t j = i + 1; j < c.n; ++j) {
            if (!keep[j * c.n + i]) continue;
            const double p = reference_p(c.exact[j * c.n + i], c.m);
            // The tolerance is relative because p-values span many orders of magnitude; the tiny
            // absolute part keeps it above zero when p itself is 0.
            EXPECT_NEAR(sig.p[link], p, 1e-10 * p + 1e-300) << i << ", " << j;
            EXPECT_NEAR(sig.q[link], q_all[j * c.n + i], 1e-10 * q_all[j * c.n + i]);
            ++link;
          }
        }
        // Against the reference a small error is allowed, but between the two runs the values have
        // to be equal, so the split over threads may not change even the last digit.
        if (first_sig) {
          EXPECT_EQ(sig.p, first_sig->p);
          EXPECT_EQ(sig.q, first_sig->q);
        }
        first_sig = sig;
      }
      if (first) {
        EXPECT_EQ(std::memcmp(adj.data(), first->data(), adj.size() * sizeof(float)), 0);
      } else {
        // The first run's network is moved away only after its last check; the second run is
        // compared with it.
        first = std::move(adj);
      }
    }
  }
}

// Runs the same filters twice, once returning p- and q-values in arrays and once keeping codes in
// a matrix the caller hands over. Networks, values and the threshold on |r| must then be equal.
TEST(ApplyLinkFilters, QValueCodesInTheCorrelationCellsGiveTheArraysBits) {
  const Correlations c = random_correlations(45, 20, 3);
  LinkFilterOptions o;
  o.min_abs = 0.1;
  o.fdr = 0.2;
  significance::PairSource pairs;
  pairs.cor = c.cor.data();
  pairs.n = c.n;
  pairs.exact = [&c](std::size_t i, std::size_t j) { return c.exact[j * c.n + i]; };
  const MatrixBuffer original = pruned(c, 4);
  MatrixBuffer with_arrays(static_cast<std::int32_t>(c.n));
  MatrixBuffer with_codes(static_cast<std::int32_t>(c.n));
  std::memcpy(with_arrays.data(), original.data(), original.size() * sizeof(float));
  std::memcpy(with_codes.data(), original.data(), original.size() * sizeof(float));
  // The codes go below the diagonal of a copy of the correlations, which the
  // filters read above it.
  MatrixBuffer cells(static_cast<std::int32_t>(c.n));
  // A copy, so that the fixture's own correlations stay whole.
  std::memcpy(cells.data(), c.cor.data(), c.cor.size() * sizeof(float));
  pairs.cor = cells.data();
  // This call comes first, while the copy still holds plain correlations in both triangles.
  const cli::FilterOutcome arrays = cli::apply_link_filters(o, pairs, c.m, {}, with_arrays);
  const cli::FilterOutcome codes =
      cli::apply_link_filters(o, pairs, c.m, {}, with_codes, cells.data());
  // An outcome carries its values in one form only: arrays without a cell buffer, columns with
  // one.
  ASSERT_TRUE(arrays.significance.has_value());
  EXPECT_FALSE(arrays.columns.has_value());
  ASSERT_TRUE(codes.columns.has_value());
  EXPECT_FALSE(codes.significance.has_value());
  EXPECT_EQ(std::memcmp(with_arrays.data(), with_codes.data(), original.size() * sizeof(float)), 0);
  // The filtered network tells which links to read, so it is passed after the filters have run.
  // The values are then in edge-list order like the arrays.
  const cli::LinkSignificance read = codes.columns->in_order(with_codes, on_threads);
  EXPECT_EQ(read.p, arrays.significance->p);
  EXPECT_EQ(read.q, arrays.significance->q);
  // Guards against two empty lists passing as equal.
  EXPECT_FALSE(read.p.empty());
  EXPECT_EQ(arrays.fdr_abs_r_threshold, codes.fdr_abs_r_threshold);
}

// ---------------------------------------------------------------------------
// The regulator file

std::string input_error(const std::function<void()>& read) {
  // Returns the message so that a test can compare the whole text. A call that does not throw is
  // recorded as a failure here, and the empty string then fails the caller's comparison too.
  try {
    read();
  } catch (const InputError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no InputError";
  return "";
}

TEST(ReadRegulators, MarksTheNamedVariablesAndWarnsOfTheOthers) {
  TempDir dir;
  const std::string path = dir.file("regulators.txt");
  const std::vector<std::string> names = {"TP53", "MYC", "a b", "x#y", "E2F1"};
  write_text(path,
             "# regulators of the test\n"
             "  TP53\t\n"
             "\n"
             "a b   # a name with a space, then a comment\r\n"
             "NOTAGENE\n"
             "TP53\n"
             "E2F1#\n");
  // Warnings pile up across calls, so they are cleared before the call whose warnings are counted,
  // and again afterwards for the tests that follow.
  cli::forget_warnings();
  // Blanks around a name, empty lines, a carriage return and a comment touching the name all fall
  // away, while the space inside "a b" stays. MYC and x#y are not listed and keep 0.
  EXPECT_EQ(cli::read_regulators(path, names), (std::vector<char>{1, 0, 1, 0, 1}));
  // The total of 5 counts entries, including the repeated TP53, and the repeat gives no warning of
  // its own.
  ASSERT_EQ(cli::warnings_given().size(), 1u);
  EXPECT_EQ(cli::warnings_given()[0],
            "1 of 5 regulator(s) are not variables of the input: \"NOTAGENE\"");
  cli::forget_warnings();

  // A name behind a # is a comment, so this file has lines but no entry.
  write_text(path, "# nothing but comments\n\n   \n#TP53\n");
  EXPECT_EQ(input_error([&] { cli::read_regulators(path, names); }),
            path + ": the regulator file names no regulator");
  // Some unknown names only give a warning; when no name is known at all, the call fails.
  write_text(path, "A\nB\n");
  EXPECT_EQ(input_error([&] { cli::read_regulators(path, names); }),
            path + ": none of its 2 regulator(s) is a variable of the input");
  write_text(path, "TP53\nM\x01YC\n");
  EXPECT_EQ(input_error([&] { cli::read_regulators(path, names); }),
            path +
                ":2:1: regulator name \"M\\x01YC\" holds the control character U+0001 (names go "
                "into GraphML, HTML and messages on a terminal)");
  EXPECT_THROW(cli::read_regulators(dir.file("absent.txt"), names), InputError);
  cli::forget_warnings();
}

// ---------------------------------------------------------------------------
// GraphML

#if VELK_HAVE_LIBXML2

std::string attribute(xmlNode* node, const char* name) {
  // libxml2 hands back an allocated copy with the entities decoded. It is copied once more into
  // the string and must be released with xmlFree. The marker for a missing attribute keeps it
  // apart from an empty one.
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return "(absent)";
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

std::string text_of(xmlNode* node) {
  // The content is an allocated copy as well, joined from all text below the node.
  xmlChar* value = xmlNodeGetContent(node);
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

bool named(xmlNode* node, const char* name) {
  // The node type is tested first, as text and comment nodes also sit among the children.
  return node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The <data> children of an element, key by key in their order.
std::vector<std::pair<std::string, std::string>> data_of(xmlNode* element) {
  std::vector<std::pair<std::string, std::string>> out;
  for (xmlNode* d = element->children; d != nullptr; d = d->next) {
    // Other children are skipped, and the order is kept because the test compares the entries by
    // position.
    if (named(d, "data")) out.emplace_back(attribute(d, "key"), text_of(d));
  }
  return out;
}

// Writes a small network with awkward names, labels and numbers, parses the file and compares
// every key, node and edge with the input. One and three threads must both give a file that reads
// back the same.
TEST(WriteGraphml, ReadsBackInAnXmlParserWithEveryNameAndAttribute) {
  const std::vector<std::string> names = {
      "plain", "a&b", "<tag>", "say \"hi\"", "it's", "\xC3\xA9t\xC3\xA9 \xF0\x9F\xA7\xAC"};
  const std::size_t n = names.size();
  MatrixBuffer adj(static_cast<std::int32_t>(n));
  // Cells without a link must be 0, or they would come out as further edges.
  std::fill(adj.data(), adj.data() + adj.size(), 0.0f);
  // Links (0,1) (0,5) (2,3) (3,5) (4,5), in edge-list order.
  const std::vector<std::tuple<std::size_t, std::size_t, float>> links = {
      {0, 1, 0.5f}, {0, 5, -0.75f}, {2, 3, 1.0f / 3.0f}, {3, 5, -1e-7f}, {4, 5, 0.999f}};
  for (const auto& [i, j, r] : links) {
    adj.at(i, j) = r;
    adj.at(j, i) = r;
  }
  cli::NodeStats stats;
  for (std::size_t v = 0; v < n; ++v) {
    // Made-up values, not those of the network: node 0 has two links but degree 0 here. The file
    // must repeat what it is given.
    stats.degree.push_back(static_cast<std::int32_t>(v));
    stats.sumw.push_back(0.25f * static_cast<float>(v));
    stats.cc.push_back(v == 2 ? std::numeric_limits<float>::quiet_NaN() : 0.125f);
  }
  const std::vector<char> regulator = {0, 1, 0, 0, 1, 0};
  // Entry k belongs to link k of the list above. The 4.9e-324 is the smallest positive double and
  // must not be read back as 0.
  const cli::LinkSignificance sig{{1e-300, 0.5, 4.9e-324, 1.0, 0.0625},
                                  {2e-300, 0.75, 1e-323, 1.0, 0.125}};
  const std::vector<std::int32_t> module = {1, 1, 2, 2, 0, 1};
  // A label may hold what a name may not: a control character becomes U+FFFD.
  const std::vector<std::string> label = {"kinase",    "<b>&amp;</b>", "",
                                          "tab\there", "bell\x07",     "'q'"};
  const std::vector<std::string> label_read = {"kinase",    "<b>&amp;</b>",     "",
                                               "tab\there", "bell\xEF\xBF\xBD", "'q'"};
  TempDir dir;
  const std::string path = dir.file("net.graphml");
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    {
      cli::OutputFile out(path);
      cli::write_graphml(adj, names, stats, regulator, &sig, out, threads, {1, 1, 1}, &module,
                         &label);
      cli::commit_all({&out});
    }
    const std::string text = read_text(path);
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "net.graphml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    ASSERT_NE(doc, nullptr) << "not well-formed XML";
    xmlNode* root = xmlDocGetRootElement(doc);
    ASSERT_TRUE(named(root, "graphml"));
    std::vector<std::string> keys;
    xmlNode* graph = nullptr;
    for (xmlNode* k = root->children; k != nullptr; k = k->next) {
      if (named(k, "key")) {
        // Collected as target, id and type, so one comparison covers the presence, type and order
        // of the declarations.
        keys.push_back(attribute(k, "for") + ":" + attribute(k, "id") + ":" +
                       attribute(k, "attr.type"));
      }
      if (named(k, "graph")) graph = k;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "node:name:string", "node:degree:int", "node:sumw:double", "node:cc:double",
                        "node:is_regulator:boolean", "node:module:int", "node:label:string",
                        "edge:correlation:double", "edge:weight:double", "edge:p_value:double",
                        "edge:q_value:double"}));
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(attribute(graph, "edgedefault"), "undirected");
    std::size_t node = 0, edge = 0;
    for (xmlNode* e = graph->children; e != nullptr; e = e->next) {
      if (named(e, "node")) {
        // Stops before the index runs past the inputs if the file holds too many nodes.
        ASSERT_LT(node, n);
        // The names serve as ids, which is why the edges below refer to them in source and target.
        EXPECT_EQ(attribute(e, "id"), names[node]);
        const std::vector<std::pair<std::string, std::string>> want = {
            {"name", names[node]},
            {"degree", std::to_string(node)},
            {"sumw", ""},  // compared as a number below
            {"cc", node == 2 ? "NaN" : "0.125"},
            {"is_regulator", regulator[node] ? "true" : "false"},
            {"module", std::to_string(module[node])},
            {"label", label_read[node]}};
        std::vector<std::pair<std::string, std::string>> got = data_of(e);
        ASSERT_EQ(got.size(), want.size());
        // The text of sumw is not fixed, only its value. It is compared as a number, then blanked
        // so that the other entries can be compared in one go.
        EXPECT_EQ(std::strtod(got[2].second.c_str(), nullptr), 0.25 * static_cast<double>(node));
        got[2].second = "";
        EXPECT_EQ(got, want);
        ++node;
      } else if (named(e, "edge")) {
        ASSERT_LT(edge, links.size());
        const auto& [i, j, r] = links[edge];
        EXPECT_EQ(attribute(e, "source"), names[i]);
        EXPECT_EQ(attribute(e, "target"), names[j]);
        const std::vector<std::pair<std::string, std::string>> got = data_of(e);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].first, "correlation");
        // Read as a float, the text has to give back exactly the float that was written; the
        // weight is its absolute value.
        EXPECT_EQ(std::strtof(got[0].second.c_str(), nullptr), r);
        EXPECT_EQ(got[1].first, "weight");
        EXPECT_EQ(std::strtof(got[1].second.c_str(), nullptr), std::fabs(r));
        EXPECT_EQ(got[2].first, "p_value");
        EXPECT_EQ(std::strtod(got[2].second.c_str(), nullptr), sig.p[edge]);
        EXPECT_EQ(got[3].first, "q_value");
        EXPECT_EQ(std::strtod(got[3].second.c_str(), nullptr), sig.q[edge]);
        ++edge;
      }
    }
    // The loop alone would accept a file that ends early, so the totals are checked too.
    EXPECT_EQ(node, n);
    EXPECT_EQ(edge, links.size());
    // Frees the whole tree; the strings compared above are copies.
    xmlFreeDoc(doc);
  }
}

#else

// The same test name in both builds, so a run without the parser shows the test as skipped instead
// of dropping it.
TEST(WriteGraphml, ReadsBackInAnXmlParserWithEveryNameAndAttribute) {
  GTEST_SKIP() << "built without libxml2 (Debian: libxml2-dev)";
}

#endif

}  // namespace
}  // namespace velk::test
