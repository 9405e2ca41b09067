/*
 * Turns the link filter options into a thinned correlation matrix. The options are registered and
 * parsed first, then checked for range and combination, while the number of observations and the
 * regulator marks are worked out separately and handed to apply_link_filters. That function lists
 * the nonzero pairs of the matrix once and gives each a keep flag, which the stages share and
 * update in a fixed order. Dropped links are zeroed in the matrix only after the last stage, so
 * every stage can still read the correlations from it.
 */
#include "link_filters.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>

#include "errors.h"
#include "option_checks.h"
#include "text_input.h"

namespace velk::cli {
namespace {

using selection::Link;

// Cuts blanks and a carriage return from both ends: " ab\t" has its first other character at 1 and
// its last at 2, so 2 - 1 + 1 = 2 characters are kept. Text of blanks alone returns early, since
// substr() from npos would throw.
std::string trim(const std::string& s) {
  const char* space = " \t\r";
  const std::size_t first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace

// The options write into o through references, also from the callbacks, so o must outlive the
// parsing. The checks here look at one typed value at a time; ranges such as (0, 1] are left to
// check_link_filter_options. default_str only sets the text shown as the default; the value itself
// is the member initialiser in LinkFilterOptions, and the two must be changed together.
void add_link_filter_options(CLI::App& app, LinkFilterOptions& o) {
  // Bound as text, so that the run record shows the option as it was typed.
  app.add_option_function<std::string>(
         "--sign",
         [&o](const std::string& text) {
           // IsMember refuses other words before this callback runs, so at() finds its key as long
           // as both lists hold the same words.
           o.sign = std::map<std::string, LinkSign>{{"positive", LinkSign::kPositive},
                                                    {"negative", LinkSign::kNegative},
                                                    {"both", LinkSign::kBoth}}
                        .at(text);
         },
         "Keep links by the sign of their correlation: positive, negative or both")
      ->check(CLI::IsMember({"positive", "negative", "both"}))
      ->default_str("both");
  // A typed NaN would read as the option left out: each is refused as typed.
  app.add_option("--min-abs", o.min_abs, "Keep links with |correlation| >= R, R in [0, 1]")
      ->check(finite_number());
  app.add_option("--max-p", o.max_p,
                 "Keep links whose two-sided p-value is <= P, P in (0, 1]. The p-value is the t "
                 "test on r sqrt((m - 2) / (1 - r^2)) with m - 2 degrees of freedom, for "
                 "Spearman too (an approximation there), from the correlation in double")
      ->check(finite_number());
  app.add_option("--fdr", o.fdr,
                 "Keep links whose Benjamini-Hochberg q-value over all n (n - 1) / 2 pairs is "
                 "<= Q, Q in (0, 1]; the summary gives the |r| this comes to")
      ->check(finite_number());
  app.add_option_function<std::string>(
         "--select", [&o](const std::string& text) { o.select = text == "auto"; },
         "Select the links the data justify: none (every link the pruning and filters keep) or "
         "auto (a link stays when it is significant given each third variable alone: its "
         "smallest partial correlation, Fisher's z on m - 4 degrees of freedom, and its "
         "correlation, on m - 3, the larger p-value counting, Benjamini-Hochberg over all pairs "
         "at --select-fdr; the pairs that close a triangle of kept links are tested too, unless "
         "--max-p or --fdr ran; last, a kept link goes when two of its 8 strongest third "
         "variables together explain it at the level, Fisher's z on m - 5)")
      ->check(CLI::IsMember({"none", "auto"}))
      ->default_str("none");
  app.add_option("--select-fdr", o.select_fdr,
                 "Benjamini-Hochberg level of --select auto over all pairs, in (0, 1]")
      ->check(finite_number())
      ->default_str("0.05");
  // The lower bound of 1 leaves 0 free to mean that the option was not given.
  app.add_option("--top-k", o.top_k,
                 "Keep each variable's K strongest links by |r| (a link stays when it is among "
                 "the K of either end)")
      ->check(whole_number(1, std::numeric_limits<std::uint32_t>::max()));
  app.add_option("--observations", o.observations,
                 "Observations behind a correlation matrix input (needed by --max-p, --fdr and "
                 "--select auto)")
      ->check(whole_number(1, std::numeric_limits<std::uint64_t>::max()));
  app.add_option("--regulators", o.regulators,
                 "File of regulator names, one per line ('#' comments; plain or gzip): keep links "
                 "with at least "
                 "one regulator end; --nodes gains an is_regulator column")
      ->check(non_empty("a file name"));
}

// NaN marks an option left out, so the first three ranges are tested only for other values.
// --select-fdr has a real default and is tested without that exception. The range tests are
// written as a negated "inside", which a NaN would fail as well.
void check_link_filter_options(const LinkFilterOptions& o, bool correlation_input) {
  if (!std::isnan(o.min_abs) && !(o.min_abs >= 0.0 && o.min_abs <= 1.0)) {
    throw UsageError("--min-abs must be in [0, 1]");
  }
  if (!std::isnan(o.max_p) && !(o.max_p > 0.0 && o.max_p <= 1.0)) {
    throw UsageError("--max-p must be in (0, 1]");
  }
  if (!std::isnan(o.fdr) && !(o.fdr > 0.0 && o.fdr <= 1.0)) {
    throw UsageError("--fdr must be in (0, 1]");
  }
  if (!(o.select_fdr > 0.0 && o.select_fdr <= 1.0)) {
    throw UsageError("--select-fdr must be in (0, 1]");
  }
  // Refusing --observations for a table here means that the tests below with a nonzero count
  // concern a correlation matrix only. A table's own count is tested in significance_observations.
  if (o.observations != 0 && !correlation_input) {
    throw UsageError("--observations applies to correlation matrix input only");
  }
  if (o.significance() && correlation_input && o.observations == 0) {
    throw UsageError(
        "--max-p and --fdr need --observations M for a correlation matrix input (the number of "
        "observations its correlations were computed from)");
  }
  if (o.select && correlation_input && o.observations == 0) {
    throw UsageError(
        "--select auto needs --observations M for a correlation matrix input (the number of "
        "observations its correlations were computed from)");
  }
  // The t test has m - 2 degrees of freedom, so 3 observations leave 1. Selection asks for 5
  // because its partial correlations use m - 4, which is 1 there and would be 0 for 4
  // observations.
  if (o.observations != 0 && o.observations < 3 && o.significance()) {
    throw UsageError("--observations must be at least 3 for --max-p and --fdr");
  }
  if (o.observations != 0 && o.observations < 5 && o.select) {
    throw UsageError("--observations must be at least 5 for --select auto");
  }
}

// A typed count wins over the table's. Its minimum is an option error raised by
// check_link_filter_options, so a count that is too small here comes from the data and is an
// InputError. Without a test option any count is returned as it is, even 0.
std::uint64_t significance_observations(const LinkFilterOptions& o,
                                        std::uint64_t table_observations) {
  const std::uint64_t m = o.observations != 0 ? o.observations : table_observations;
  if (o.significance() && m < 3) {
    throw InputError("--max-p and --fdr need at least 3 observations, the table has " +
                     std::to_string(m));
  }
  if (o.select && m < 5) {
    throw InputError("--select auto needs at least 5 observations, the table has " +
                     std::to_string(m));
  }
  return m;
}

// The result has one flag per entry of names, at the same position, so a link's end can index it
// directly.
std::vector<char> read_regulators(const std::string& path, const std::vector<std::string>& names) {
  LineReader lines(path);  // plain or gzip text, or standard input as "-"
  std::unordered_map<std::string, std::size_t> index;
  // emplace() leaves an existing key alone, so a name that occurs twice stands for its first
  // position.
  for (std::size_t v = 0; v < names.size(); ++v) index.emplace(names[v], v);
  std::vector<char> regulator(names.size(), 0);
  std::vector<std::string> missing;
  std::size_t listed = 0;
  std::string_view text;
  while (lines.next(text)) {
    // The comment is cut before trimming, so "abc # note" gives "abc". Without a '#', find()
    // returns npos and the whole line is taken.
    std::string line(text.substr(0, text.find('#')));
    const std::string name = trim(line);
    // The reader passes over blank lines but not over lines holding only a comment, which end up
    // empty here.
    if (name.empty()) continue;
    check_name(name, lines.name(), lines.number(), 1, "regulator name");
    // Repeated names count each time, in listed as in missing, so the two stay comparable: a file
    // with A, A and an unknown X warns about 1 of 3.
    ++listed;
    const auto it = index.find(name);
    if (it == index.end()) {
      missing.push_back(name);
    } else {
      regulator[it->second] = 1;
    }
  }
  // This must come before the next test, which would also hold for a file without names, as 0
  // equals 0.
  if (listed == 0) throw InputError(path + ": the regulator file names no regulator");
  if (missing.size() == listed) {
    throw InputError(path + ": none of its " + std::to_string(listed) +
                     " regulator(s) is a variable of the input");
  }
  if (!missing.empty()) {
    warn(std::to_string(missing.size()) + " of " + std::to_string(listed) +
         " regulator(s) are not variables of the input: " + list_names(missing));
  }
  return regulator;
}

// adj must be symmetric and in the variable order of pairs. regulator needs one flag per variable
// when --regulators is given and is not read otherwise; observations should come from
// significance_observations.
FilterOutcome apply_link_filters(const LinkFilterOptions& o, const significance::PairSource& pairs,
                                 std::uint64_t observations, const std::vector<char>& regulator,
                                 MatrixBuffer& adj) {
  const auto n = static_cast<std::size_t>(adj.order());
  // The surviving links in edge-list order, row by row above the diagonal,
  // read down the columns of the mirror cells (adj is symmetric): counted in
  // ranges of rows shared among the threads, then written each at its place.
  const auto run = [&pairs](std::size_t count, const std::function<void(std::size_t)>& task) {
    if (pairs.run) {
      pairs.run(count, task);
    } else {
      for (std::size_t k = 0; k < count; ++k) task(k);
    }
  };
  std::vector<std::size_t> row_first{0};
  {
    // Row i has n - 1 - i cells above the diagonal, so ranges are cut by cells, not by rows, to
    // even out the work. For n = 3000 the first range closes after 373 rows, with 1,049,249 cells
    // against the 1,048,576 wanted. The last row closes whatever is left, and n = 0 gives no
    // range.
    constexpr std::size_t kRangeCells = std::size_t{1} << 20;
    std::size_t cells = 0;
    for (std::size_t i = 0; i < n; ++i) {
      cells += n - 1 - i;
      if (cells >= kRangeCells || i + 1 == n) {
        row_first.push_back(i + 1);
        cells = 0;
      }
    }
  }
  const std::size_t ranges = row_first.size() - 1;
  // Counts are stored one place to the right, so the running sum turns them into starting places:
  // counts 5, 0 and 7 are held as 0, 5, 0, 7 and become 0, 5, 5, 12. The last entry is the total.
  // Each task writes its own entry, so no lock is needed.
  std::vector<std::size_t> range_links(ranges + 1, 0);
  run(ranges, [&](std::size_t range) {
    std::size_t found = 0;
    for (std::size_t i = row_first[range]; i < row_first[range + 1]; ++i) {
      const float* column = adj.data() + i * n;
      for (std::size_t j = i + 1; j < n; ++j) found += column[j] != 0.0f ? 1u : 0u;
    }
    range_links[range + 1] = found;
  });
  for (std::size_t range = 0; range < ranges; ++range) {
    range_links[range + 1] += range_links[range];
  }
  std::vector<Link> links(range_links[ranges]);
  // This pass must visit the same rows with the same test as the count, on an unchanged matrix, or
  // a range would write into its neighbour's places. The order of links does not depend on the
  // number of threads.
  run(ranges, [&](std::size_t range) {
    std::size_t at = range_links[range];
    for (std::size_t i = row_first[range]; i < row_first[range + 1]; ++i) {
      const float* column = adj.data() + i * n;
      for (std::size_t j = i + 1; j < n; ++j) {
        if (column[j] != 0.0f)
          links[at++] = {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)};
      }
    }
  });

  FilterOutcome outcome;
  // Links are flagged rather than erased, so a link's number stays valid for the p- and q-value
  // arrays throughout.
  std::vector<char> keep(links.size(), 1);
  // A stage tests only links still kept. That matters for p and q, where dropped links hold a 0
  // that would pass any upper limit.
  auto filter = [&](const char* stage, auto&& passes) {
    std::uint64_t kept = 0;
    for (std::size_t l = 0; l < links.size(); ++l) {
      if (keep[l] && !passes(l)) keep[l] = 0;
      kept += keep[l] ? 1u : 0u;
    }
    outcome.links.push_back({stage, kept});
  };
  auto value = [&](std::size_t l) { return adj.at(links[l].i, links[l].j); };

  if (o.sign != LinkSign::kBoth) {
    const bool positive = o.sign == LinkSign::kPositive;
    filter("sign", [&](std::size_t l) { return positive ? value(l) > 0.0f : value(l) < 0.0f; });
  }
  if (!std::isnan(o.min_abs)) {
    // The stored float is compared in double with the number as typed: 0.7 stored as a float is
    // about 0.69999999, which is below a typed 0.7.
    filter("min-abs",
           [&](std::size_t l) { return static_cast<double>(std::fabs(value(l))) >= o.min_abs; });
  }
  if (o.significance()) {
    LinkSignificance sig;
    std::vector<double> abs_r(links.size());
    sig.p.assign(links.size(), 0.0);
    // p-values in pieces shared among the threads.
    constexpr std::size_t kPiece = 4096;
    const auto one_piece = [&](std::size_t piece) {
      const std::size_t end = std::min(links.size(), (piece + 1) * kPiece);
      for (std::size_t l = piece * kPiece; l < end; ++l) {
        if (!keep[l]) continue;
        // The p-value uses the correlation recomputed in double, not the rounded float in adj.
        const double r = significance::exact_correlation(pairs, links[l].i, links[l].j);
        abs_r[l] = std::fabs(r);
        sig.p[l] = significance::two_sided_p(r, observations);
      }
    };
    // The division rounds up: 10,000 links make 3 pieces, the last from 8192 to 9999, and no links
    // make none.
    run((links.size() + kPiece - 1) / kPiece, one_piece);
    if (!std::isnan(o.max_p)) {
      filter("max-p", [&](std::size_t l) { return sig.p[l] <= o.max_p; });
    }
    // The links' p-values go with their |r|, so that the q-value pass does
    // not compute them again.
    // When every link is still kept (the usual case), the links' own arrays
    // are passed as they are: no copy of 16 bytes per link.
    const auto kept = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), 1));
    std::vector<double> wanted;
    std::vector<double> kept_p;
    if (kept == links.size()) {
      wanted = std::move(abs_r);
    } else {
      wanted.reserve(kept);
      kept_p.reserve(kept);
      for (std::size_t l = 0; l < links.size(); ++l) {
        if (!keep[l]) continue;
        wanted.push_back(abs_r[l]);
        kept_p.push_back(sig.p[l]);
      }
      abs_r = {};
    }
    // When nothing was dropped this refers to sig.p itself, which therefore must not be moved away
    // before the call below has returned.
    const std::vector<double>& wanted_p = kept == links.size() ? sig.p : kept_p;
    // With --max-p alone the level is 0: q-values are still computed for the links, but the
    // threshold and pair count are not reported.
    const double level = std::isnan(o.fdr) ? 0.0 : o.fdr;
    const std::size_t budget = significance::q_value_budget(n);
    significance::QValues q =
        significance::benjamini_hochberg(pairs, observations, wanted, level, budget, wanted_p);
    wanted = {};
    if (kept == links.size()) {
      sig.q = std::move(q.q);
    } else {
      // Spreads the packed q-values back to link numbers: flags 1, 0, 1 with q-values 0.01, 0.04
      // give 0.01, 0, 0.04. The flags must not change between packing and this loop, or the values
      // would land on other links.
      sig.q.assign(links.size(), 0.0);
      for (std::size_t l = 0, w = 0; l < links.size(); ++l) {
        if (keep[l]) sig.q[l] = q.q[w++];
      }
    }
    if (!std::isnan(o.fdr)) {
      filter("fdr", [&](std::size_t l) { return sig.q[l] <= o.fdr; });
      outcome.fdr_abs_r_threshold = q.abs_r_threshold;
      outcome.fdr_pairs_kept = q.pairs_within;
    }
    outcome.significance = std::move(sig);
  }
  if (o.select) {
    // The pairs that close a triangle of kept links join the test when the
    // filters before it judge a pair by its correlation alone (--sign,
    // --min-abs); after --max-p or --fdr only their links are tested.
    selection::PairAdmit admit;
    if (!o.significance()) {
      const LinkSign sign = o.sign;
      const double min_abs = o.min_abs;
      // These tests must agree with the sign and min-abs stages above, so that a pair joining
      // later meets the same conditions. The value comes from pairs.cor because a pair that is not
      // a link is 0 in adj.
      admit = [&pairs, n, sign, min_abs](std::size_t a, std::size_t b) {
        const float r = pairs.cor[b * n + a];
        if (sign == LinkSign::kPositive && !(r > 0.0f)) return false;
        if (sign == LinkSign::kNegative && !(r < 0.0f)) return false;
        return std::isnan(min_abs) || static_cast<double>(std::fabs(r)) >= min_abs;
      };
    }
    // Taken before the selection, which can append pairs to links; numbers from here on are the
    // added ones.
    const std::size_t given = links.size();
    outcome.select = selection::select_links(pairs.cor, n, observations, o.select_fdr, links, keep,
                                             pairs.run, admit);
    // Added links need their correlation in adj before --top-k, which reads its values there.
    selection::set_added_links(pairs.cor, adj.data(), n, links, given, keep);
    outcome.links.push_back({"select", outcome.select->kept});
  }
  if (o.top_k != 0) {
    std::vector<float> values(links.size());
    for (std::size_t l = 0; l < links.size(); ++l) values[l] = value(l);
    outcome.links.push_back({"top-k", selection::top_k_links(n, o.top_k, links, values, keep)});
  }
  // Runs after --top-k, so the K strongest links are chosen without regard to regulators, and a
  // variable can end with fewer than K.
  if (!o.regulators.empty()) {
    filter("regulators",
           [&](std::size_t l) { return regulator[links[l].i] != 0 || regulator[links[l].j] != 0; });
  }

  const auto kept = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), 1));
  // Packs p and q down to the kept links, so that their k-th entry belongs to the k-th link
  // written. Indexing by l relies on the selection adding no pairs when p-values were computed,
  // which the empty admit above ensures.
  if (outcome.significance && kept < links.size()) {
    LinkSignificance written;
    written.p.reserve(kept);
    written.q.reserve(kept);
    for (std::size_t l = 0; l < links.size(); ++l) {
      if (!keep[l]) continue;
      written.p.push_back(outcome.significance->p[l]);
      written.q.push_back(outcome.significance->q[l]);
    }
    outcome.significance = std::move(written);
  }
  // Both mirror cells are cleared, which keeps adj symmetric.
  for (std::size_t l = 0; l < links.size(); ++l) {
    if (keep[l]) continue;
    adj.at(links[l].i, links[l].j) = 0.0f;
    adj.at(links[l].j, links[l].i) = 0.0f;
  }
  return outcome;
}

}  // namespace velk::cli
