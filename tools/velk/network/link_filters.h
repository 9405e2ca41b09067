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

#include "blocked_prune.h"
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
  bool select = false;                                           // --select auto
  double select_fdr = std::numeric_limits<double>::quiet_NaN();  // --select-fdr (NaN: not given)
  std::uint64_t top_k = 0;                                       // --top-k; 0: not given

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

// The p- and q-values of the links left, found link by link as they are
// written, with no array per link: p from the pair's exact correlation, q
// from the code of its q-value (significance::QValueCodes) that the filters
// left in the pair's cell below the diagonal of `code_cells`.
struct SignificanceColumns {
  significance::PairSource pairs;  // its correlations must outlive the columns
  std::uint64_t observations = 0;
  significance::QValueCodes codes;
  const float* code_cells = nullptr;

  // p- and q-value of link (i, j), i < j: the bits LinkSignificance holds.
  void values(std::size_t i, std::size_t j, double& p, double& q) const;
  // All of them, in edge-list order, for the links of adj (16 bytes a link),
  // in bands of rows on `run` (empty: on the calling thread).
  LinkSignificance in_order(const MatrixBuffer& adj,
                            const significance::TaskRunner& run = {}) const;
};

struct FilterOutcome {
  std::vector<StageLinks> links;  // after each filter given, in order
  std::optional<double> fdr_abs_r_threshold;
  std::uint64_t fdr_pairs_kept = 0;
  // With --max-p or --fdr: `columns` when apply_link_filters was given code
  // cells, else `significance`.
  std::optional<LinkSignificance> significance;
  std::optional<SignificanceColumns> columns;
  std::optional<selection::SelectOutcome> select;  // with --select auto
};

// Zeroes both cells of every link of adj that fails a filter. `pairs` gives
// the correlations in double (for p-values); `regulator` is empty or marks
// the regulators. With --max-p or --fdr, `code_cells` (a matrix of order n
// whose cells below the diagonal the filters may overwrite; the tool passes
// its correlation matrix, of which they read only the cells above) gets the
// code of each link's q-value, and the outcome the columns that read them;
// without it the p- and q-values come as arrays (16 bytes a link).
// Memory: the bins of the pairs and at most significance::link_q_value_budget(n)
// bytes for the q-value passes; nothing per link.
FilterOutcome apply_link_filters(const LinkFilterOptions& options,
                                 const significance::PairSource& pairs, std::uint64_t observations,
                                 const std::vector<char>& regulator, MatrixBuffer& adj,
                                 float* code_cells = nullptr);

// The filters of apply_link_filters that judge a link by itself or among
// the links left (--sign, --min-abs, --top-k, --regulators), on the kept
// network of a pruning by blocks: the same stages in the same order, so the
// links left are those the full path leaves. The others need every pair's
// correlation and are not applied here. 13 bytes per link for --top-k.
FilterOutcome apply_kept_filters(const LinkFilterOptions& options,
                                 const std::vector<char>& regulator, host::KeptNetwork& kept);

}  // namespace velk::cli
