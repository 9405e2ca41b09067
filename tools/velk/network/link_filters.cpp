/*
 * Declares and checks the link filter options, reads the regulator names, and removes the links
 * that fail from a matrix or from kept lists. The matrix path zeroes both cells of a failing link,
 * so each stage sees what the earlier ones left, and the outcome records the count after each
 * stage. For p- and q-values it leaves a code per link in a second set of cells, which are read
 * back once the filtering is over. The list path runs the stages that need no other correlations,
 * in the same order. Options are to be checked before the filters run, since the filters take
 * their ranges as given.
 */
#include "link_filters.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <unordered_map>

#include "errors.h"
#include "option_checks.h"
#include "text_input.h"
#include "upper_rows.h"

namespace velk::cli {
namespace {

// A string of blanks alone gives an empty string, which the caller takes as a line to skip. The
// carriage return counts as blank, so files with Windows line ends read the same. Blanks inside
// the text stay: for two blanks, ab, a blank and a carriage return, first is 2, the last kept
// place is 3, and the length is 2.
std::string trim(const std::string& s) {
  const char* space = " \t\r";
  const std::size_t first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace

// The callbacks and bound fields refer to o itself, so o has to outlive the parsing of the command
// line.
void add_link_filter_options(CLI::App& app, LinkFilterOptions& o) {
  // Bound as text, so that the run record shows the option as it was typed.
  app.add_option_function<std::string>(
         "--sign",
         [&o](const std::string& text) {
           // The map's at throws for an unknown key; the membership check on this option limits
           // the text to the three keys, so a new sign has to be added in both places.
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
         "correlation, on m - 3, the larger p-value counting, cut over all pairs where the "
         "estimated F1 is largest, or by Benjamini-Hochberg at --select-fdr; the pairs that close "
         "a triangle of kept links are tested too, unless --max-p or --fdr ran; last, a kept "
         "link goes when two or three of its 8 strongest third variables together explain it at "
         "the level, 0.05 or --select-fdr, Fisher's z on m - 5 and m - 6)")
      ->check(CLI::IsMember({"none", "auto"}))
      ->default_str("none");
  app.add_option("--select-fdr", o.select_fdr,
                 "Cut --select auto by Benjamini-Hochberg at this level over all pairs, in (0, 1] "
                 "(each test then runs at it too); without, the cut of the largest estimated F1, "
                 "each test at 0.05")
      ->check(finite_number());
  // Zero is outside the accepted range because top_k == 0 already stands for the option left out;
  // --observations follows the same rule.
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

void check_link_filter_options(const LinkFilterOptions& o, bool correlation_input) {
  // NaN marks an option that was not given and skips its range check. Zero is allowed here but not
  // for the p- and q-value limits below.
  if (!std::isnan(o.min_abs) && !(o.min_abs >= 0.0 && o.min_abs <= 1.0)) {
    throw UsageError("--min-abs must be in [0, 1]");
  }
  if (!std::isnan(o.max_p) && !(o.max_p > 0.0 && o.max_p <= 1.0)) {
    throw UsageError("--max-p must be in (0, 1]");
  }
  if (!std::isnan(o.fdr) && !(o.fdr > 0.0 && o.fdr <= 1.0)) {
    throw UsageError("--fdr must be in (0, 1]");
  }
  if (!std::isnan(o.select_fdr) && !(o.select_fdr > 0.0 && o.select_fdr <= 1.0)) {
    throw UsageError("--select-fdr must be in (0, 1]");
  }
  // A table brings its own number of observations, so a typed one could contradict it and is
  // refused.
  if (o.observations != 0 && !correlation_input) {
    throw UsageError("--observations applies to correlation matrix input only");
  }
  // A missing count is reported before one that is too small, so the tests against 3 and 5 further
  // down can take zero as already dealt with.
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
  // The t test has m - 2 degrees of freedom, so m = 3 is the smallest count that leaves one.
  if (o.observations != 0 && o.observations < 3 && o.significance()) {
    throw UsageError("--observations must be at least 3 for --max-p and --fdr");
  }
  // Selection tests partial correlations on m - 4 degrees of freedom, so m = 5 leaves one, where m
  // = 4 would leave none.
  if (o.observations != 0 && o.observations < 5 && o.select) {
    throw UsageError("--observations must be at least 5 for --select auto");
  }
}

std::uint64_t significance_observations(const LinkFilterOptions& o,
                                        std::uint64_t table_observations) {
  // A typed count wins over the table's. After check_link_filter_options a typed count exists for
  // correlation input alone and already meets the minimum, so the errors below concern a table
  // with too few rows of data, hence InputError and not UsageError.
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

std::vector<char> read_regulators(const std::string& path, const std::vector<std::string>& names) {
  LineReader lines(path);  // plain or gzip text, or standard input as "-"
  std::unordered_map<std::string, std::size_t> index;
  // With a repeated name, emplace keeps the first index, so a regulator of that name marks the
  // first variable only.
  for (std::size_t v = 0; v < names.size(); ++v) index.emplace(names[v], v);
  std::vector<char> regulator(names.size(), 0);
  std::vector<std::string> missing;
  std::size_t listed = 0;
  std::string_view text;
  while (lines.next(text)) {
    // Without a '#', find gives npos and substr takes the whole line. A line that is all comment
    // becomes empty and is skipped below without being counted.
    std::string line(text.substr(0, text.find('#')));
    const std::string name = trim(line);
    if (name.empty()) continue;
    check_name(name, lines.name(), lines.number(), 1, "regulator name");
    // Repeated names count each time, here and in the missing list alike, so the two sizes can be
    // compared: three lines naming one unknown variable give 3 and 3, and the file is refused.
    ++listed;
    const auto it = index.find(name);
    if (it == index.end()) {
      missing.push_back(name);
    } else {
      regulator[it->second] = 1;
    }
  }
  // This test comes first, as an empty file would also satisfy the next one with 0 == 0 and get a
  // misleading message.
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

namespace {

// The cell holds the bits of a 32-bit code, not a number. They are copied with memcpy because a
// plain read would convert the float's value, and a pointer cast would break the aliasing rules.
std::uint32_t code_at(const float* cells, std::size_t n, std::size_t i, std::size_t j) {
  std::uint32_t code = 0;
  std::memcpy(&code, cells + i * n + j, sizeof code);
  return code;
}

}  // namespace

void SignificanceColumns::values(std::size_t i, std::size_t j, double& p, double& q) const {
  // p is worked out first because the decoding of q takes it as well as the code. The code sits at
  // i * n + j with i < j, the same place where apply_link_filters stores it, so swapped indices
  // would read a cell that holds no code.
  p = significance::two_sided_p(significance::exact_correlation(pairs, i, j), observations);
  q = codes.q(code_at(code_cells, pairs.n, i, j), p);
}

// Works in two passes over the same bands: the first counts the links of each band to fix where
// its values begin, the second fills them in. Bands can then run in any order and still give
// edge-list order.
LinkSignificance SignificanceColumns::in_order(const MatrixBuffer& adj,
                                               const significance::TaskRunner& run) const {
  const std::int64_t n = adj.order();
  const std::vector<host::RowBand> bands = host::row_bands(n);
  const auto each_band = [&](const std::function<void(std::size_t)>& task) {
    if (run) {
      run(bands.size(), task);
    } else {
      for (std::size_t b = 0; b < bands.size(); ++b) task(b);
    }
  };
  // Each band's links go to their places in edge-list order.
  std::vector<std::uint64_t> first(bands.size() + 1, 0);
  each_band([&](std::size_t b) {
    // Each task writes its own slot, one place up, so that the running sum turns counts into
    // starts: counts 3, 0, 2 become 0, 3, 3, 5, and the third band starts at 3.
    first[b + 1] = host::count_upper_links(adj.data(), n, bands[b].i0, bands[b].i1);
  });
  for (std::size_t b = 0; b < bands.size(); ++b) first[b + 1] += first[b];
  LinkSignificance sig;
  // The last sum is the total number of links. Both arrays get their full size before the second
  // pass, so no task can move them while others write.
  sig.p.resize(first.back());
  sig.q.resize(first.back());
  each_band([&](std::size_t b) {
    std::uint64_t at = first[b];
    const auto end = static_cast<std::size_t>(bands[b].i1);
    for (auto i = static_cast<std::size_t>(bands[b].i0); i < end; ++i) {
      for (std::size_t j = i + 1; j < static_cast<std::size_t>(n); ++j) {
        // The test for a link has to agree with count_upper_links in the first pass, or a band
        // would run past its places into the next one's.
        if (adj.at(j, i) == 0.0f) continue;
        values(i, j, sig.p[at], sig.q[at]);
        ++at;
      }
    }
  });
  return sig;
}

// The stages run in a fixed order: sign, min-abs, max-p, fdr, select, top-k, regulators. The order
// shapes the result, as top-k ranks just the links still there, and a regulator filter placed
// before it would leave other links to rank.
FilterOutcome apply_link_filters(const LinkFilterOptions& o, const significance::PairSource& pairs,
                                 std::uint64_t observations, const std::vector<char>& regulator,
                                 MatrixBuffer& adj, float* code_cells) {
  const auto n = static_cast<std::size_t>(adj.order());
  const auto run = [&pairs](std::size_t count, const std::function<void(std::size_t)>& task) {
    if (pairs.run) {
      pairs.run(count, task);
    } else {
      for (std::size_t k = 0; k < count; ++k) task(k);
    }
  };
  // Each filter reads the links by bands of rows shared among the threads,
  // down the columns of the mirror cells (adj is symmetric), and zeroes both
  // cells of each link that fails; a link's cells are its band's alone.
  const std::vector<host::RowBand> bands = host::row_bands(adj.order());
  float* cells = adj.data();
  // Counts afresh from the cells, for the fdr stage, whose links are removed inside a callback and
  // not by the filter helper.
  const auto count_left = [&] {
    std::vector<std::uint64_t> left(bands.size(), 0);
    run(bands.size(), [&](std::size_t b) {
      left[b] = host::count_upper_links(cells, adj.order(), bands[b].i0, bands[b].i1);
    });
    return std::accumulate(left.begin(), left.end(), std::uint64_t{0});
  };
  FilterOutcome outcome;
  // Runs one test over the links left and records the stage's count. With n = 10, link (2, 5)
  // lives in cells 25 and 52 and belongs to the band that holds row 2, so no other task touches
  // either cell. Each task counts in a local variable and stores it once at its end.
  const auto filter = [&](const char* stage, const auto& passes) {
    std::vector<std::uint64_t> kept(bands.size(), 0);
    run(bands.size(), [&](std::size_t b) {
      std::uint64_t mine = 0;
      for (auto i = static_cast<std::size_t>(bands[b].i0);
           i < static_cast<std::size_t>(bands[b].i1); ++i) {
        float* column = cells + i * n;
        for (std::size_t j = i + 1; j < n; ++j) {
          if (column[j] == 0.0f) continue;
          if (passes(i, j, column[j])) {
            ++mine;
          } else {
            column[j] = 0.0f;
            cells[j * n + i] = 0.0f;
          }
        }
      }
      kept[b] = mine;
    });
    outcome.links.push_back({stage, std::accumulate(kept.begin(), kept.end(), std::uint64_t{0})});
  };

  if (o.sign != LinkSign::kBoth) {
    const bool positive = o.sign == LinkSign::kPositive;
    filter("sign",
           [&](std::size_t, std::size_t, float r) { return positive ? r > 0.0f : r < 0.0f; });
  }
  if (!std::isnan(o.min_abs)) {
    filter("min-abs", [&](std::size_t, std::size_t, float r) {
      // The comparison is made in double, so the limit is not rounded to float first; a cell of
      // -0.5 passes a limit of 0.5, equality included.
      return static_cast<double>(std::fabs(r)) >= o.min_abs;
    });
  }
  std::unique_ptr<float[]> own_cells;
  if (o.significance()) {
    if (!std::isnan(o.max_p)) {
      filter("max-p", [&](std::size_t i, std::size_t j, float) {
        // The p-value comes from the pair's correlation in double, not from the float in the cell,
        // so that it agrees with the p-value written out later.
        const double r = significance::exact_correlation(pairs, i, j);
        return significance::two_sided_p(r, observations) <= o.max_p;
      });
    }
    // Without code cells of the caller's, the codes wait in a matrix of
    // this call's own until the arrays are made.
    if (code_cells == nullptr) {
      // The cells are left uninitialised, which holds up because codes are read for remaining
      // links alone: later stages may drop links, but with significance on they bring in no new
      // pair.
      own_cells.reset(new float[n * n]);
      code_cells = own_cells.get();
    }
    const bool fdr = !std::isnan(o.fdr);
    // With --max-p alone the level is 0 and the callback drops nothing; the pass then serves to
    // give each remaining link its q-value code.
    const double level = fdr ? o.fdr : 0.0;
    SignificanceColumns columns;
    columns.pairs = pairs;
    // The columns can outlive this call, so their copy of the pairs does not keep the task runner;
    // in_order takes one as an argument instead.
    columns.pairs.run = nullptr;
    columns.observations = observations;
    columns.code_cells = code_cells;
    // A link whose q-value exceeds the level has no code: it goes.
    columns.codes = significance::link_q_values(
        pairs, observations, cells, level, significance::link_q_value_budget(n),
        [&](std::size_t i, std::size_t j, std::uint32_t code) {
          if (fdr && code == significance::QValueCodes::kNone) {
            // Both mirror cells go to zero, as in the filter helper, or the matrix would lose the
            // symmetry that later stages count on.
            cells[j * n + i] = 0.0f;
            cells[i * n + j] = 0.0f;
            return;
          }
          std::memcpy(code_cells + i * n + j, &code, sizeof code);
        });
    if (fdr) {
      outcome.links.push_back({"fdr", count_left()});
      outcome.fdr_abs_r_threshold = columns.codes.abs_r_threshold;
      outcome.fdr_pairs_kept = columns.codes.pairs_within;
    }
    outcome.columns = std::move(columns);
  }
  // The selection and top-k work on the links left, gathered row by row.
  if (o.select || o.top_k != 0) {
    std::vector<selection::Link> links;
    std::vector<float> values;
    selection::gather_links(cells, n, links, values);
    // Selection and top-k share these marks, so a link dropped by the first is already marked when
    // the second starts.
    std::vector<char> keep(links.size(), 1);
    if (o.select) {
      // The pairs that close a triangle of kept links join the test when the
      // filters before it judge a pair by its correlation alone (--sign,
      // --min-abs); after --max-p or --fdr only their links are tested.
      selection::PairAdmit admit;
      if (!o.significance()) {
        const LinkSign sign = o.sign;
        const double min_abs = o.min_abs;
        admit = [&pairs, n, sign, min_abs](std::size_t a, std::size_t b) {
          // The value comes from the full correlations, because a candidate pair may have been
          // removed by the pruning and then has a zero cell in adj. The sign and limit tests
          // repeat those of the filters above, so an added link meets the same conditions.
          const float r = pairs.cor[b * n + a];
          if (sign == LinkSign::kPositive && !(r > 0.0f)) return false;
          if (sign == LinkSign::kNegative && !(r < 0.0f)) return false;
          return std::isnan(min_abs) || static_cast<double>(std::fabs(r)) >= min_abs;
        };
      }
      // Links from this index on are the ones the selection appended. An unset level is passed on
      // as 0.
      const std::size_t given = links.size();
      outcome.select = selection::select_links(pairs.cor, n, observations,
                                               std::isnan(o.select_fdr) ? 0.0 : o.select_fdr, links,
                                               keep, pairs.run, admit);
      // The added links need their cells in adj before the loop below reads their values from
      // there, and top-k needs values to be as long as links.
      selection::set_added_links(pairs.cor, cells, n, links, given, keep);
      values.resize(links.size());
      for (std::size_t l = given; l < links.size(); ++l) {
        values[l] = adj.at(links[l].i, links[l].j);
      }
      outcome.links.push_back({"select", outcome.select->kept});
    }
    if (o.top_k != 0) {
      outcome.links.push_back({"top-k", selection::top_k_links(n, o.top_k, links, values, keep)});
    }
    // The matrix is brought in line once, after both stages have set their marks; until then it
    // still holds links already marked to go.
    selection::remove_links(cells, n, links, keep);
  }
  if (!o.regulators.empty()) {
    filter("regulators", [&](std::size_t i, std::size_t j, float) {
      // One marked end is enough. The vector must hold a mark for each variable whenever the
      // option names a file.
      return regulator[i] != 0 || regulator[j] != 0;
    });
  }
  // Own cells exist when a significance option ran and the caller gave no code cells. The arrays
  // are made after the last filter, so they line up with the links to be written. The columns are
  // then dropped, as they point into memory that is freed on return.
  if (own_cells != nullptr) {
    outcome.significance = outcome.columns->in_order(adj, pairs.run);
    outcome.columns.reset();
  }
  return outcome;
}

FilterOutcome apply_kept_filters(const LinkFilterOptions& o, const std::vector<char>& regulator,
                                 host::KeptNetwork& kept) {
  FilterOutcome outcome;
  // Each link's ends (from 0), in the lists' order.
  const auto each_link = [&kept](const auto& fn) {
    // Row i owns the entries from offsets[i] up to but not including offsets[i + 1]: offsets 0, 2,
    // 3 give row 0 the links 0 and 1, and row 1 the link 2. Targets are stored from 1 and passed
    // on from 0.
    for (std::size_t i = 0; i < static_cast<std::size_t>(kept.n); ++i) {
      for (std::uint64_t e = kept.offsets[i]; e < kept.offsets[i + 1]; ++e) {
        fn(e, i, static_cast<std::size_t>(kept.to[e]) - 1);
      }
    }
  };
  const auto filter = [&](const char* stage, const auto& passes) {
    // The marks are completed before keep_links changes the lists, so the walk never sees offsets
    // or weights that are shifting under it.
    std::vector<char> keep(kept.links(), 0);
    each_link([&](std::uint64_t e, std::size_t i, std::size_t j) {
      keep[e] = passes(i, j, kept.weight[e]) ? 1 : 0;
    });
    host::keep_links(kept, keep);
    // The count is taken after the removal, so it is what this stage left.
    outcome.links.push_back({stage, kept.links()});
  };
  if (o.sign != LinkSign::kBoth) {
    const bool positive = o.sign == LinkSign::kPositive;
    filter("sign",
           [&](std::size_t, std::size_t, float r) { return positive ? r > 0.0f : r < 0.0f; });
  }
  if (!std::isnan(o.min_abs)) {
    filter("min-abs", [&](std::size_t, std::size_t, float r) {
      return static_cast<double>(std::fabs(r)) >= o.min_abs;
    });
  }
  if (o.top_k != 0) {
    // The links are gathered in list order, which lets kept.weight serve as their values without a
    // copy and lets the marks go straight to keep_links.
    std::vector<selection::Link> links;
    links.reserve(kept.links());
    each_link([&](std::uint64_t, std::size_t i, std::size_t j) {
      links.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
    });
    std::vector<char> keep(links.size(), 1);
    outcome.links.push_back({"top-k", selection::top_k_links(static_cast<std::size_t>(kept.n),
                                                             o.top_k, links, kept.weight, keep)});
    host::keep_links(kept, keep);
  }
  if (!o.regulators.empty()) {
    filter("regulators", [&](std::size_t i, std::size_t j, float) {
      return regulator[i] != 0 || regulator[j] != 0;
    });
  }
  return outcome;
}

}  // namespace velk::cli
