// `velk prune`: options, and the stages shared by the single-process and the
// MPI tools (read and correlate, prune, write, summarise).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "correlation.h"
#include "link_filters.h"
#include "matrix_buffer.h"
#include "network_outputs.h"
#include "progress.h"
#include "run_record.h"
#include "table.h"

namespace CLI {
class App;
}

namespace velk::cli {

enum class InputKind { kExpression, kCorrelation };

struct PruneOptions {
  std::string input;
  std::string separator = "auto";
  bool transpose = false;
  std::string input_kind = "expression";
  std::string method = "pearson";
  bool drop_constant = false;
  bool drop_incomplete = false;
  std::string rule = "mean";
  std::string threads = "all";
  bool progress = false;
  bool quiet = false;
  std::string edges;  // empty: standard output when no other output is named
  std::string nodes;
  std::string cc = "binary";
  std::string matrix;
  LinkFilterOptions filters;
  std::string graphml;
  std::string report;
  // Set by the program after parsing, for --report.
  std::vector<std::string> command_line;
  std::vector<std::pair<std::string, std::string>> option_values;
  std::string html;
};

// Where the edge list goes: --edges, else standard output ("-") when none of
// --nodes, --matrix and --html is named, else nowhere ("").
std::string edges_target(const PruneOptions& options);

// Adds the options of `velk prune` to a (sub)command.
void add_prune_options(CLI::App& app, PruneOptions& options);

// Checks what the parser cannot (option combinations); throws UsageError.
void check_prune_options(const PruneOptions& options);

// Rule code for velk_ (VELK_RULE_MEAN, _MIN or _MAX); throws UsageError for
// any other name.
std::int32_t rule_code(const std::string& rule);

// Threads to use for --threads (a count or "all").
unsigned thread_count(const std::string& threads);

// Seconds spent per stage, for the summary.
struct StageTimes {
  double read = 0.0;
  double correlate = 0.0;
  double prune = 0.0;
  double write = 0.0;
  double filter = 0.0;  // the link filters, p- and q-values included
};

// The correlation matrix ready for pruning, with the names of its variables.
struct PreparedInput {
  std::vector<std::string> variables;
  std::size_t observations = 0;         // 0 for a correlation matrix input
  MatrixBuffer cor;                     // symmetric, diagonal 1 (not read by pruning)
  std::uint64_t test_observations = 0;  // behind the p-values (--observations for a matrix)
  std::vector<DroppedVariable> dropped;
  // Kept for p-values: the rows whose dot products cor rounds (expression input).
  std::vector<double> standardised;
  std::vector<char> regulator;  // with --regulators: marks the regulators
};

// Reads the input (checking first that the outputs can be created) and
// computes its correlation matrix; warns about dropped variables.
PreparedInput prepare_input(const PruneOptions& options, unsigned threads, StageTimes& times);

// The matrix to prune: a copy of cor with a zero diagonal (no self-links).
MatrixBuffer initial_adjacency(const MatrixBuffer& cor);

struct RunFacts;

// Writes the requested outputs of the pruned adj (the --html page describes
// the run by `facts`); `cor` is no longer needed and its storage is reused.
// `filters` (when given) supplies the p_value and q_value columns and
// `regulator` (when not empty) the is_regulator column.
void write_outputs(const PruneOptions& options, const std::vector<std::string>& variables,
                   MatrixBuffer& cor, const MatrixBuffer& adj, const RunFacts& facts,
                   StageTimes& times, const FilterOutcome* filters = nullptr,
                   const std::vector<char>& regulator = {});

struct RunFacts {
  std::size_t variables = 0;
  std::size_t observations = 0;
  std::uint64_t links_before = 0;
  std::uint64_t links_after = 0;
  std::uint64_t triplets = 0;
  unsigned threads = 0;
  int ranks = 1;
  const char* program = "velk";  // prefix of the summary lines
  FilterOutcome filters;
};

// The closing summary on stderr.
void print_summary(const PruneOptions& options, const RunFacts& facts, const StageTimes& times);

// The end of a run once adj is pruned: the link filters, the outputs, the
// summary and the run record.
void finish_run(const PruneOptions& options, PreparedInput& input, MatrixBuffer& adj,
                RunFacts& facts, StageTimes& times);

// The whole of `velk prune` in one process; returns the exit code.
int run_prune(const PruneOptions& options);

}  // namespace velk::cli
