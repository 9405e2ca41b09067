// `velk prune`: options, and the stages shared by the single-process and the
// MPI tools (read and correlate, prune, write, summarise).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocked_prune.h"
#include "correlation_method.h"
#include "expression_input.h"
#include "html_report.h"
#include "link_filters.h"
#include "matrix_buffer.h"
#include "network_modules.h"
#include "network_outputs.h"
#include "output_file.h"
#include "progress.h"
#include "prune_rule.h"
#include "table.h"

namespace CLI {
class App;
}

namespace velk::cli {

enum class InputKind { kExpression, kCorrelation };

// The command line of `velk prune` as the parser fills it: text as typed.
struct PruneOptions {
  std::string input;
  std::string separator = "auto";
  bool transpose = false;
  std::string input_kind = "expression";
  std::string method = "pearson";
  bool drop_constant = false;
  bool drop_incomplete = false;
  bool allow_any_values = false;
  InputOptions inputs;  // single-cell inputs and preprocessing
  std::string rule = "mean";
  std::string threads = "all";
  std::string max_memory;  // empty: the limits of the process and the machine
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
  bool modules = false;
  double module_resolution = host::kModuleResolution;
  std::uint64_t module_seed = host::kModuleSeed;
  std::string annotation;
};

// What `velk prune` runs with: every choice an enum, every count a number.
// Only prune_settings makes one, so a PruneSettings always holds a valid
// combination.
struct PruneSettings {
  std::string input;
  InputKind input_kind = InputKind::kExpression;
  ReadOptions read;     // separator, transpose, drop_incomplete, allow_any_values
  InputOptions inputs;  // single-cell inputs and preprocessing
  Method method = Method::kPearson;
  bool drop_constant = false;
  Rule rule = Rule::kMean;
  std::optional<unsigned> threads;          // empty: every core this process may use
  std::optional<std::uint64_t> max_memory;  // --max-memory in bytes; empty: not given
  ProgressMode progress = ProgressMode::kOff;
  bool quiet = false;  // no summary
  // Output paths; empty: not written. edges is "-" for standard output.
  std::string edges;
  std::string nodes;
  ClusteringWeights cc = ClusteringWeights::kBinary;
  std::string matrix;
  std::string html;           // the report page; "-" is standard output
  LinkFilterOptions filters;  // checked
  std::string graphml;
  std::string report;
  std::vector<std::string> command_line;
  std::vector<std::pair<std::string, std::string>> option_values;
  bool modules = false;  // find the modules of the kept network
  host::ModuleSettings module_settings;
  std::string annotation;  // labels of the variables; empty: none
};

// Adds the options of `velk prune` to a (sub)command.
void add_prune_options(CLI::App& app, PruneOptions& options);

// The one validation step: turns the parsed text into settings and checks
// what the parser cannot (option combinations). Throws UsageError.
PruneSettings prune_settings(const PruneOptions& options);

// --threads (a positive count up to kMaxThreads, or "all": empty). Throws
// UsageError.
inline constexpr unsigned kMaxThreads = 4096;
std::optional<unsigned> parse_threads(const std::string& threads);

// --max-memory: a number of bytes with an optional unit, k, M, G or T
// (powers of 1000, as the summary shows sizes) or Ki, Mi, Gi or Ti (powers
// of 1024), each optionally followed by B ("3G", "500MB", "1.5GiB").
// Throws UsageError.
std::uint64_t parse_memory_size(const std::string& text);

// Names as the command line spells them (rule_name: prune_rule.h).
const char* method_name(Method method);
const char* separator_name(Separator separator);
const char* input_kind_name(InputKind kind);
const char* clustering_name(ClusteringWeights weights);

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
  std::string format;                   // the input's form, as the summary names it
  std::string preprocessing;            // what --normalize, --log1p, --top-variable did, or ""
  std::uint64_t test_observations = 0;  // behind the p-values (--observations for a matrix)
  std::vector<DroppedVariable> dropped;
  // Kept for p-values: the rows whose dot products cor rounds (expression input).
  std::vector<double> standardised;
  std::vector<char> regulator;      // with --regulators: marks the regulators
  std::vector<InputFacts> read;     // every file read, as it was read (for the run record)
  std::vector<std::string> labels;  // with --annotation: one per variable, "" for none
  // > 0: the run prunes by blocks of this many variables; cor is then empty
  // and `standardised` holds the table's standardised rows.
  std::int64_t block = 0;
};

// Refuses outputs that name the input or each other (UsageError) or cannot
// be created (InputError); prepare_input() begins with it.
void check_output_paths(const PruneSettings& settings);

// Reads the input (checking first that the outputs can be created and that
// the run fits in memory) and
// computes its correlation matrix; warns about dropped variables. With
// may_prune_by_blocks, a run whose two n x n matrices do not fit (in
// --max-memory, or in what the process may allocate) is given a block size
// instead and keeps the standardised table without correlating it.
PreparedInput prepare_input(const PruneSettings& settings, unsigned threads, StageTimes& times,
                            bool may_prune_by_blocks = false);

// The matrix to prune: a copy of cor with a zero diagonal (no self-links).
MatrixBuffer initial_adjacency(const MatrixBuffer& cor);

struct RunFacts;
struct RunRecord;

// The outputs of a run, written but not yet in place.
struct PendingOutputs {
  NodeStats stats;
  HtmlReport page;
  OutputSet set;
  std::optional<LinkSignificance> significance;  // made from the filters' columns for GraphML
  // The correlation matrix, while the edge list (on standard output, written
  // at commit) reads the q-value codes below its diagonal.
  MatrixBuffer codes;
};

// Writes the requested outputs of the pruned adj to temporaries (the --html
// page describes the run by `record`, and has no run facts without it; `cor` is no longer needed
// and its storage is reused, once the edge list has read the q-value codes the filters left in
// it); they stay valid while variables, adj, filters and regulator do.
// commit_outputs() then puts the files in place and writes the streams (standard output and the
// like).
std::unique_ptr<PendingOutputs> prepare_outputs(
    const PruneSettings& settings, const std::vector<std::string>& variables, MatrixBuffer& cor,
    const MatrixBuffer& adj, const RunFacts& facts, StageTimes& times,
    const FilterOutcome* filters = nullptr, const std::vector<char>& regulator = {},
    const RunRecord* record = nullptr, const std::vector<std::string>& labels = {});
void commit_outputs(PendingOutputs& pending, StageTimes& times);

// prepare_outputs() and commit_outputs() in one go.
void write_outputs(const PruneSettings& settings, const std::vector<std::string>& variables,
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
  std::string format;            // PreparedInput::format
  std::string preprocessing;     // PreparedInput::preprocessing
  FilterOutcome filters;
  std::optional<RunModules> modules;       // with --modules, of the network written
  std::int64_t block = 0;                  // > 0: pruned by blocks of this many variables
  std::vector<std::uint64_t> peak_memory;  // each rank's peak bytes; empty: this process's
};

// The closing summary on stderr.
void print_summary(const PruneSettings& settings, const RunFacts& facts, const StageTimes& times);

// The record of a run (see run_record.h), its output time still 0.
RunRecord run_record(const PruneSettings& settings, const PreparedInput& input,
                     const RunFacts& facts, const StageTimes& times);

// The end of a run once adj is pruned, in two steps: the link filters and
// the outputs, the run record among them, under temporary names
// (filter_and_prepare_outputs), then the outputs put in place and the
// summary (complete_run).
// velk-mpi confirms that every rank is done in between.
std::unique_ptr<PendingOutputs> filter_and_prepare_outputs(const PruneSettings& settings,
                                                           PreparedInput& input, MatrixBuffer& adj,
                                                           RunFacts& facts, StageTimes& times);
// The blocked path (input.block > 0): the links of the X blocks of `share`
// decided from rows correlated from input.standardised as they are needed
// (all of them with the default share), with progress shown as `progress`
// says. Adds the correlation and pruning times to `times`.
host::KeptNetwork prune_kept_by_blocks(const PruneSettings& settings, const PreparedInput& input,
                                       unsigned threads, ProgressMode progress, StageTimes& times,
                                       host::WorkShare share = {});

// The outputs of a blocked run's kept network (the edge list, node table,
// GraphML and record, after the filters that judge a link by itself or among
// the links left, and the modules), written under temporary names;
// complete_run puts them in place. The filters remove links from `kept`,
// which must outlive the outputs.
std::unique_ptr<PendingOutputs> prepare_kept_outputs(const PruneSettings& settings,
                                                     PreparedInput& input, host::KeptNetwork& kept,
                                                     RunFacts& facts, StageTimes& times,
                                                     unsigned threads);

void complete_run(const PruneSettings& settings, const PreparedInput& input,
                  PendingOutputs& pending, const RunFacts& facts, StageTimes& times);
void finish_run(const PruneSettings& settings, PreparedInput& input, MatrixBuffer& adj,
                RunFacts& facts, StageTimes& times);

// The whole of `velk prune` in one process; returns the exit code.
int run_prune(const PruneSettings& settings);

}  // namespace velk::cli
