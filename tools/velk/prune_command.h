// `velk prune`: options, and the stages shared by the single-process and the
// MPI tools (read and correlate, prune, write, summarise).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "correlation.h"
#include "matrix_buffer.h"
#include "network_outputs.h"
#include "output_file.h"
#include "progress.h"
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
};

// Where the edge list goes: --edges, else standard output ("-") when neither
// --nodes nor --matrix is named, else nowhere ("").
std::string edges_target(const PruneOptions& options);

// Adds the options of `velk prune` to a (sub)command.
void add_prune_options(CLI::App& app, PruneOptions& options);

// Checks what the parser cannot (option combinations); throws UsageError.
void check_prune_options(const PruneOptions& options);

// Rule code for velk_ (VELK_RULE_MEAN, _MIN or _MAX); throws UsageError for
// any other name.
std::int32_t rule_code(const std::string& rule);

// Threads to use for --threads (a count or "all", at most kMaxThreads).
inline constexpr unsigned kMaxThreads = 4096;
unsigned thread_count(const std::string& threads);

// Seconds spent per stage, for the summary.
struct StageTimes {
  double read = 0.0;
  double correlate = 0.0;
  double prune = 0.0;
  double write = 0.0;
};

// The correlation matrix ready for pruning, with the names of its variables.
struct PreparedInput {
  std::vector<std::string> variables;
  std::size_t observations = 0;  // 0 for a correlation matrix input
  MatrixBuffer cor;              // symmetric, diagonal 1 (not read by pruning)
};

// Refuses outputs that name an input or each other (UsageError) or cannot be
// created (InputError); prepare_input() begins with it.
void check_output_paths(const PruneOptions& options);

// Reads the input (checking first that the outputs can be created) and
// computes its correlation matrix; warns about dropped variables.
PreparedInput prepare_input(const PruneOptions& options, unsigned threads, StageTimes& times);

// The matrix to prune: a copy of cor with a zero diagonal (no self-links).
MatrixBuffer initial_adjacency(const MatrixBuffer& cor);

// The outputs of a run, written but not yet in place.
struct PendingOutputs {
  NodeStats stats;
  OutputSet set;
};

// Writes the requested outputs of the pruned adj to temporaries (`cor` is no
// longer needed and its storage is reused); they stay valid while variables
// and adj do. commit_outputs() then puts the files in place and writes the
// streams (standard output and the like).
std::unique_ptr<PendingOutputs> prepare_outputs(const PruneOptions& options,
                                                const std::vector<std::string>& variables,
                                                MatrixBuffer& cor, const MatrixBuffer& adj,
                                                StageTimes& times);
void commit_outputs(PendingOutputs& pending, StageTimes& times);

// prepare_outputs() and commit_outputs() in one go.
void write_outputs(const PruneOptions& options, const std::vector<std::string>& variables,
                   MatrixBuffer& cor, const MatrixBuffer& adj, StageTimes& times);

struct RunFacts {
  std::size_t variables = 0;
  std::size_t observations = 0;
  std::uint64_t links_before = 0;
  std::uint64_t links_after = 0;
  std::uint64_t triplets = 0;
  unsigned threads = 0;
  int ranks = 1;
  const char* program = "velk";  // prefix of the summary lines
};

// The closing summary on stderr.
void print_summary(const PruneOptions& options, const RunFacts& facts, const StageTimes& times);

// The whole of `velk prune` in one process; returns the exit code.
int run_prune(const PruneOptions& options);

}  // namespace velk::cli
