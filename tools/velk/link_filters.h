// Filters applied to the links that survive the pruning: sign, |r|, p-value,
// Benjamini-Hochberg q-value and regulators. They run on the host's pruned
// matrix after the pruning, so they never change what the pruning removes.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "matrix_buffer.h"
#include "run_record.h"
#include "selection.h"
#include "significance.h"

namespace CLI {
class App;
}

namespace velk::cli {

// Which signs of correlation --sign keeps.
enum class LinkSign { kBoth, kPositive, kNegative };

struct LinkFilterOptions {
  LinkSign sign = LinkSign::kBoth;
  double min_abs = std::numeric_limits<double>::quiet_NaN();  // NaN: not given
  double max_p = std::numeric_limits<double>::quiet_NaN();
  double fdr = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t observations = 0;  // for a correlation matrix input; 0: not given
  std::string regulators;
  bool select = false;       // --select auto
  double select_fdr = 0.05;  // --select-fdr
  std::uint64_t top_k = 0;   // --top-k; 0: not given

  bool significance() const { return !std::isnan(max_p) || !std::isnan(fdr); }
  // Whether the run needs the number of observations behind the correlations.
  bool tests() const { return significance() || select; }
};

// Adds --sign, --min-abs, --max-p, --fdr, --select, --select-fdr, --top-k,
// --observations and --regulators.
void add_link_filter_options(CLI::App& app, LinkFilterOptions& options);

// Checks the ranges and combinations the parser cannot; throws UsageError.
void check_link_filter_options(const LinkFilterOptions& options, bool correlation_input);

// Observations behind the correlations: the table's, or --observations for a
// correlation matrix. Throws InputError when a significance option needs more
// than the table has.
std::uint64_t significance_observations(const LinkFilterOptions& options,
                                        std::uint64_t table_observations);

// Reads --regulators (one name per line, '#' starts a comment) and marks the
// variables it names. Warns about names not among the variables (the first
// ten); throws InputError when the file cannot be read, names nothing, or
// names no variable.
std::vector<char> read_regulators(const std::string& path, const std::vector<std::string>& names);

// p- and q-values of the links written, in edge-list order.
struct LinkSignificance {
  std::vector<double> p;
  std::vector<double> q;
};

struct FilterOutcome {
  std::vector<StageLinks> links;  // after each filter given, in order
  std::optional<double> fdr_abs_r_threshold;
  std::uint64_t fdr_pairs_kept = 0;
  std::optional<LinkSignificance> significance;    // with --max-p or --fdr
  std::optional<selection::SelectOutcome> select;  // with --select auto
};

// Zeroes both cells of every link of adj that fails a filter. `pairs` gives
// the correlations in double (for p-values); `regulator` is empty or marks
// the regulators. Memory: the pairs' bins and at most n^2 / 2 bytes of
// p-values at a time, plus about 40 bytes per surviving link.
FilterOutcome apply_link_filters(const LinkFilterOptions& options,
                                 const significance::PairSource& pairs, std::uint64_t observations,
                                 const std::vector<char>& regulator, MatrixBuffer& adj);

}  // namespace velk::cli
