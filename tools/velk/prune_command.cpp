/*
 * Carries out the prune command from parsed options to finished outputs. run_prune checks the
 * options, the output paths and the memory plan first, so that a bad request stops before the
 * values are read; it then obtains the correlations, prunes a copy of them and writes the results.
 * The correlation matrix and the pruned copy pass through the later steps together until the
 * correlations are released, once any node statistics have been taken. Failures travel as
 * exceptions, and StageTimes collects the durations for the summary.
 */
#include "prune_command.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "output_file.h"
#include "parallel.h"
#include "prune_plan.h"
#include "velk.h"

namespace velk::cli {
namespace {

// steady_clock never goes back, so a change of the system time cannot distort the duration of a
// stage.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Shows at most ten names, which keeps a warning short when many variables are dropped: twelve
// names give the first ten, then ", ... (2 more)".
std::string list_names(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 10;
  std::string out;
  for (std::size_t k = 0; k < names.size() && k < kShown; ++k) {
    if (k > 0) out += ", ";
    out += names[k];
  }
  if (names.size() > kShown) out += ", ... (" + std::to_string(names.size() - kShown) + " more)";
  return out;
}

// Refuses an empty file name, as an unset shell variable gives.
const CLI::Validator kFileName(
    [](std::string& name) {
      return name.empty() ? std::string("a file name is needed, not an empty one") : std::string();
    },
    "", "file name");

Separator separator_of(const std::string& s) {
  if (s == "tab") return Separator::kTab;
  if (s == "comma") return Separator::kComma;
  return Separator::kAuto;
}

}  // namespace

// An empty result means no edge list. With no output option at all the links go to "-", standard
// output; naming only --nodes or --matrix turns them off unless --edges is given too.
std::string edges_target(const PruneOptions& o) {
  if (!o.edges.empty()) return o.edges;
  return o.nodes.empty() && o.matrix.empty() ? "-" : "";
}

// Binds the options to fields of `o` by reference, so `o` must outlive the parsing of `app`.
// capture_default_str takes a field's value at the time of this call, so defaults have to be in
// `o` beforehand to appear in the help.
void add_prune_options(CLI::App& app, PruneOptions& o) {
  app.add_option("INPUT", o.input,
                 "Table of measurements: a header line of observation names, then one line per "
                 "variable (its name, then its values), separated by tabs or commas")
      ->required();
  app.add_option("--sep", o.separator,
                 "Field separator (auto: tab if the header has one, else comma)")
      ->check(CLI::IsMember({"auto", "tab", "comma"}))
      ->capture_default_str();
  app.add_flag("--transpose", o.transpose,
               "The input has one line per observation and one column per variable");
  app.add_option("--input-kind", o.input_kind,
                 "expression: measurements to correlate; correlation: a square, named, symmetric "
                 "correlation matrix")
      ->check(CLI::IsMember({"expression", "correlation"}))
      ->capture_default_str();
  app.add_option("--method", o.method, "Correlation of the measurements (ties get average ranks)")
      ->check(CLI::IsMember({"pearson", "spearman"}))
      ->capture_default_str();
  app.add_flag(
      "--drop-constant", o.drop_constant,
      "Drop variables with the same value everywhere (with a warning) instead of stopping");
  app.add_flag("--drop-incomplete", o.drop_incomplete,
               "Drop variables with missing values (empty, NA, NaN) instead of stopping");
  app.add_option("--rule", o.rule, "Tolerance rule: mean, min or max of a triplet's three ratios")
      ->check(CLI::IsMember({"mean", "min", "max"}))
      ->capture_default_str();
  app.add_option("--threads", o.threads,
                 "Threads for correlation and pruning: a number, or all cores this process may use")
      ->capture_default_str();
  auto* progress = app.add_flag("--progress", o.progress,
                                "Show progress on stderr even when it is not a terminal");
  app.add_flag("--quiet", o.quiet, "No progress and no summary on stderr")->excludes(progress);
  app.add_option("--edges", o.edges,
                 "Surviving links as TSV (source, target, correlation); - is standard output "
                 "(default: standard output unless --nodes or --matrix is given)")
      ->check(kFileName);
  app.add_option("--nodes", o.nodes,
                 "Per-variable TSV: name, degree (neighbours), sumw (sum over ordered pairs of "
                 "the variable's neighbours of their link: twice the links among them, or twice "
                 "their correlations with --cc weighted), cc = sumw / (degree (degree - 1)) "
                 "(default: none)")
      ->check(kFileName);
  app.add_option("--cc", o.cc,
                 "Clustering for --nodes: binary (0/1 pattern of surviving links) or weighted "
                 "(pruned correlations)")
      ->check(CLI::IsMember({"binary", "weighted"}))
      ->capture_default_str();
  app.add_option(
         "--matrix", o.matrix,
         "Pruned matrix as NumPy .npy (float32, Fortran order, zero diagonal; default: none)")
      ->check(kFileName);
}

std::int32_t rule_code(const std::string& rule) {
  if (rule == "mean") return VELK_RULE_MEAN;
  if (rule == "min") return VELK_RULE_MIN;
  if (rule == "max") return VELK_RULE_MAX;
  throw UsageError("unknown tolerance rule '" + rule + "': use mean, min or max");
}

// Accepts "all" or a whole decimal number from 1 to kMaxThreads. from_chars takes no minus sign or
// leading blank for an unsigned value and reports overflow through ec, so "-2" and " 4" fail
// there; "8x" parses as 8 but leaves ptr before the x, which the comparison with end catches.
unsigned thread_count(const std::string& threads) {
  if (threads == "all") return usable_cores();
  unsigned value = 0;
  const char* end = threads.data() + threads.size();
  const auto [ptr, ec] = std::from_chars(threads.data(), end, value);
  if (ec != std::errc() || ptr != end || value == 0) {
    throw UsageError("--threads: expected a positive number or 'all', got '" + threads + "'");
  }
  if (value > kMaxThreads) {
    throw UsageError("--threads: at most " + std::to_string(kMaxThreads) + ", got " + threads);
  }
  return value;
}

void check_prune_options(const PruneOptions& o) {
  thread_count(o.threads);
  if (o.input_kind == "correlation") {
    if (o.transpose) throw UsageError("--transpose applies to expression tables only");
    // Compares the value, not whether the option was given, so an explicit "--method pearson"
    // passes with a correlation matrix. The --cc test below treats "binary" the same way.
    if (o.method != "pearson") throw UsageError("--method applies to expression tables only");
    if (o.drop_constant || o.drop_incomplete) {
      throw UsageError("--drop-constant and --drop-incomplete apply to expression tables only");
    }
  }
  if (o.cc != "binary" && o.nodes.empty()) throw UsageError("--cc needs --nodes");
}

// The outputs a run writes, with the options that name them.
std::vector<NamedPath> output_paths(const PruneOptions& o) {
  std::vector<NamedPath> outputs;
  const std::string edges = edges_target(o);
  if (!edges.empty()) outputs.push_back({"--edges", edges});
  if (!o.nodes.empty()) outputs.push_back({"--nodes", o.nodes});
  if (!o.matrix.empty()) outputs.push_back({"--matrix", o.matrix});
  return outputs;
}

void check_output_paths(const PruneOptions& o) {
  const std::vector<NamedPath> outputs = output_paths(o);
  // Comes before check_writable, which creates and removes a temporary file beside a regular
  // target.
  check_distinct_files({{"INPUT", o.input}}, outputs);
  for (const NamedPath& out : outputs) check_writable(out.path);
}

// Refuses, before any value is read, a run whose peak would not fit in the
// memory the process may allocate.
void check_run_memory(const PruneOptions& o, unsigned threads) {
  MemoryPlanRequest request;
  request.shape = estimate_shape(
      o.input, o.separator == "tab" ? '\t' : (o.separator == "comma" ? ',' : '\0'), o.transpose);
  request.correlation_input = o.input_kind == "correlation";
  request.threads = threads;
  request.nodes = !o.nodes.empty();
  request.edges = !edges_target(o).empty();
  // Made before the edge flag is cleared below: this plan is the one checked at the end, and the
  // second serves only the hint.
  const std::vector<MemoryStage> plan = memory_plan(request);
  // Each matrix takes 4 bytes a value, so 20,000 variables need 8 * 20,000^2 bytes = 3.2 GB for
  // the two.
  std::string hint =
      "pruning holds two n x n matrices (8n^2 bytes) whatever the options: prune fewer variables";
  if (request.edges) {
    request.edges = false;
    const std::uint64_t without = memory_peak(memory_plan(request));
    // Leaving out the edge list is suggested only if that lowers the peak; when another stage sets
    // the peak, the general hint stays.
    if (without < memory_peak(plan)) {
      hint =
          "the edge list takes 12 bytes per pair: without --edges (name only --nodes or "
          "--matrix) the run needs about " +
          bytes_shown(without);
    }
  }
  check_memory_plan(plan, request.shape.variables, hint);
}

// Both kinds of input end as variable names and a correlation matrix. A correlation table returns
// early, leaving observations and times.correlate untouched; an expression table goes through the
// dropping of variables and the check on observations before it is correlated.
PreparedInput prepare_input(const PruneOptions& o, unsigned threads, StageTimes& times) {
  check_output_paths(o);
  check_run_memory(o, threads);
  ReadOptions read;
  read.separator = separator_of(o.separator);
  read.transpose = o.transpose;
  read.drop_incomplete = o.drop_incomplete;
  PreparedInput prepared;
  auto start = std::chrono::steady_clock::now();
  if (o.input_kind == "correlation") {
    CorrelationTable table = read_correlation_table(o.input, read);
    // The diagonal is set to exactly 1, the correlation of a variable with itself, whatever the
    // file holds.
    for (std::size_t v = 0; v < table.variables.size(); ++v) table.cor.at(v, v) = 1.0f;
    prepared.variables = std::move(table.variables);
    prepared.cor = std::move(table.cor);
    times.read = seconds_since(start);
    return prepared;
  }
  ExpressionTable table = read_expression_table(o.input, read);
  if (!table.dropped_incomplete.empty()) {
    warn("dropped " + std::to_string(table.dropped_incomplete.size()) +
         " variable(s) with missing values: " + list_names(table.dropped_incomplete));
  }
  const std::vector<std::string> constant =
      remove_constant_variables(table, o.drop_constant, o.input);
  if (!constant.empty()) {
    warn("dropped " + std::to_string(constant.size()) +
         " variable(s) with the same value in every observation: " + list_names(constant));
  }
  // Checked before correlating, since with one observation every variable has zero variance and
  // the coefficient would be 0/0.
  if (table.observations.size() < 2) {
    throw InputError(o.input + ": correlations need at least two observations, the table has " +
                     std::to_string(table.observations.size()));
  }
  times.read = seconds_since(start);
  start = std::chrono::steady_clock::now();
  prepared.cor = correlate_in_place(
      table, o.method == "spearman" ? Method::kSpearman : Method::kPearson, threads);
  times.correlate = seconds_since(start);
  prepared.observations = table.observations.size();
  prepared.variables = std::move(table.variables);
  return prepared;
}

// Copies the correlations so that pruning can change one matrix while the other keeps the full
// values. The diagonal becomes 0 because a variable has no link to itself.
MatrixBuffer initial_adjacency(const MatrixBuffer& cor) {
  MatrixBuffer adj(cor.order());
  std::memcpy(adj.data(), cor.data(), cor.size() * sizeof(float));
  for (std::size_t v = 0; v < static_cast<std::size_t>(cor.order()); ++v) adj.at(v, v) = 0.0f;
  return adj;
}

// Writes the outputs without committing them; the caller must pass the result to commit_outputs.
// `cor` is released on the way and its values cannot be used afterwards. `variables` and `adj` are
// captured by reference, so they must outlive any use of the writers handed to the set.
std::unique_ptr<PendingOutputs> prepare_outputs(const PruneOptions& o,
                                                const std::vector<std::string>& variables,
                                                MatrixBuffer& cor, const MatrixBuffer& adj,
                                                StageTimes& times) {
  const auto start = std::chrono::steady_clock::now();
  auto pending = std::make_unique<PendingOutputs>();
  // The statistics live in the heap object, not in this stack frame, so the reference captured by
  // the writer stays good after the pointer is returned.
  NodeStats& stats = pending->stats;
  if (!o.nodes.empty()) {
    stats = node_stats(
        adj, o.cc == "weighted" ? ClusteringWeights::kWeighted : ClusteringWeights::kBinary, cor);
  }
  // Must follow node_stats, which is given the correlations; the writers below use only adj, the
  // names and the statistics.
  cor.release();
  OutputSet& set = pending->set;
  if (!o.nodes.empty()) {
    set.add(o.nodes, [&variables, &stats](OutputFile& f) { write_nodes(variables, stats, f); });
  }
  if (!o.matrix.empty()) set.add(o.matrix, [&adj](OutputFile& f) { write_npy(adj, f); });
  const std::string edges = edges_target(o);
  if (!edges.empty()) {
    set.add(edges, [&adj, &variables](OutputFile& f) { write_edges(adj, variables, f); });
  }
  set.open_and_write();
  // Assigned here but added to in commit_outputs, so the two must run in this order or the commit
  // time is lost.
  times.write = seconds_since(start);
  return pending;
}

void commit_outputs(PendingOutputs& pending, StageTimes& times) {
  const auto start = std::chrono::steady_clock::now();
  pending.set.commit();
  times.write += seconds_since(start);
}

void write_outputs(const PruneOptions& o, const std::vector<std::string>& variables,
                   MatrixBuffer& cor, const MatrixBuffer& adj, StageTimes& times) {
  // The object returned by prepare_outputs lives until the end of this full expression, so the set
  // and the statistics exist throughout the commit.
  commit_outputs(*prepare_outputs(o, variables, cor, adj, times), times);
}

void print_summary(const PruneOptions& o, const RunFacts& f, const StageTimes& t) {
  if (o.quiet) return;
  // Both ratios fall back to 0 rather than divide by zero. With 1000 links before and 125 after,
  // kept prints as 12.50%.
  const double rate = t.prune > 0.0 ? static_cast<double>(f.triplets) / t.prune : 0.0;
  const double kept = f.links_before > 0 ? 100.0 * static_cast<double>(f.links_after) /
                                               static_cast<double>(f.links_before)
                                         : 0.0;
  std::string where = std::to_string(f.threads) + " thread(s)";
  if (f.ranks > 1) where = std::to_string(f.ranks) + " ranks x " + where;
  const char* p = f.program;
  std::fprintf(stderr, "%s: %zu variables", p, f.variables);
  // Zero observations marks a correlation matrix as the input, which has no count or method to
  // show.
  if (f.observations > 0) {
    std::fprintf(stderr, " x %zu observations (%s)", f.observations, o.method.c_str());
  } else {
    std::fprintf(stderr, " (correlation matrix)");
  }
  std::fprintf(stderr, ", rule %s, %s\n", o.rule.c_str(), where.c_str());
  std::fprintf(stderr, "%s: links: %llu before pruning, %llu after (%.2f%% kept)\n", p,
               static_cast<unsigned long long>(f.links_before),
               static_cast<unsigned long long>(f.links_after), kept);
  std::fprintf(stderr,
               "%s: time: read %.3f s, correlation %.3f s, pruning %.3f s, output %.3f s; "
               "%.4g triplets in %.3f s = %.4g triplets/s\n",
               p, t.read, t.correlate, t.prune, t.write, static_cast<double>(f.triplets), t.prune,
               rate);
}

int run_prune(const PruneOptions& o) {
  check_prune_options(o);
  const unsigned threads = thread_count(o.threads);
  StageTimes times;
  PreparedInput input = prepare_input(o, threads, times);
  MatrixBuffer adj = initial_adjacency(input.cor);
  const std::int64_t n = input.cor.order();
  RunFacts facts;
  facts.variables = input.variables.size();
  facts.observations = input.observations;
  // Counted now because pruning changes adj; links_after is counted on the same matrix once
  // pruning is done.
  facts.links_before = count_links(adj);
  facts.threads = threads;
  const NodeRange range = all_first_nodes(n);
  facts.triplets = triplets_between(n, range.first, range.last);

  const auto start = std::chrono::steady_clock::now();
  {
    // The inner block destroys the progress object before the pruning time is taken and before the
    // summary goes to stderr.
    Progress progress(choose_progress_mode(o.quiet, o.progress));
    progress.start("velk: pruning", facts.triplets);
    prune_range(input.cor, adj, range, rule_code(o.rule), threads, progress);
  }
  times.prune = seconds_since(start);
  facts.links_after = count_links(adj);
  write_outputs(o, input.variables, input.cor, adj, times);
  // Printed after the commit, so the output time includes that step and a failed write gives no
  // summary.
  print_summary(o, facts, times);
  return kExitOk;
}

}  // namespace velk::cli
