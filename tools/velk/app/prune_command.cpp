/*
 * Turns the parsed command line of a prune run into checked settings, reads and correlates the
 * input, prunes the correlation network and writes the results. Control passes from
 * add_prune_options through prune_settings to run_prune, where prepare_input decides between
 * holding whole n x n matrices and pruning by blocks of variables. Both paths then filter, find
 * modules, build the run record and write the outputs in that order, because each stage reads what
 * the one before left in RunFacts and StageTimes. Output files are written first under a
 * PendingOutputs object and take their names only in complete_run, which then prints the summary.
 */
#include "prune_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "annotation.h"
#include "blocked_prune.h"
#include "correlation.h"
#include "errors.h"
#include "graphml.h"
#include "html_report.h"
#include "names.h"
#include "option_checks.h"
#include "output_file.h"
#include "parallel.h"
#include "prune_plan.h"
#include "run_description.h"
#include "run_record.h"
#include "text_input.h"
#include "velk.h"

namespace velk::cli {
namespace {

// The steady clock never goes backwards, so a change of the system time during a run cannot
// distort a stage's duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The spelling of each value of an option, in the order --help lists them.
template <typename Enum>
struct Spelling {
  const char* text;
  Enum value;
};

// Each of these tables serves three uses: the parser's list of allowed words, the conversion in
// value_of and the way back in text_of. A value added to a table is therefore accepted, parsed and
// printed without further edits here.
constexpr Spelling<Separator> kSeparators[] = {{"auto", Separator::kAuto},
                                               {"tab", Separator::kTab},
                                               {"comma", Separator::kComma},
                                               {"semicolon", Separator::kSemicolon},
                                               {"space", Separator::kSpace}};
constexpr Spelling<InputKind> kInputKinds[] = {{"expression", InputKind::kExpression},
                                               {"correlation", InputKind::kCorrelation}};
constexpr Spelling<Method> kMethods[] = {{"pearson", Method::kPearson},
                                         {"spearman", Method::kSpearman}};
constexpr Spelling<Rule> kRules[] = {
    {"mean", Rule::kMean}, {"min", Rule::kMin}, {"max", Rule::kMax}};
constexpr Spelling<ClusteringWeights> kClusterings[] = {{"binary", ClusteringWeights::kBinary},
                                                        {"weighted", ClusteringWeights::kWeighted}};

// The array size N is deduced from the table, so the list handed to the parser's membership check
// always has the table's length and order.
template <typename Enum, std::size_t N>
std::vector<std::string> spellings(const Spelling<Enum> (&table)[N]) {
  std::vector<std::string> out;
  for (const Spelling<Enum>& s : table) out.emplace_back(s.text);
  return out;
}

// The value spelt `text`; anything else is a UsageError (the parser's check
// normally stops it first).
template <typename Enum, std::size_t N>
Enum value_of(const Spelling<Enum> (&table)[N], const std::string& text, const char* option) {
  for (const Spelling<Enum>& s : table) {
    if (text == s.text) return s.value;
  }
  // Builds the list for the message from the same table. For --rule and the text "median" the
  // error reads "--rule: unknown value 'median' (use mean, min, max)".
  std::string allowed;
  for (const Spelling<Enum>& s : table)
    allowed += std::string(allowed.empty() ? "" : ", ") + s.text;
  throw UsageError(std::string(option) + ": unknown value '" + text + "' (use " + allowed + ")");
}

// The reverse of value_of. The result points into the constant table or at the literal "?", so
// callers may keep it without copying. "?" marks a value that has no entry in the table.
template <typename Enum, std::size_t N>
const char* text_of(const Spelling<Enum> (&table)[N], Enum value) {
  for (const Spelling<Enum>& s : table) {
    if (s.value == value) return s.text;
  }
  return "?";
}

// Where the edge list goes: --edges, else standard output ("-") when none of
// --nodes, --matrix and --html is named, else nowhere ("").
std::string edges_target(const PruneOptions& o) {
  if (!o.edges.empty()) return o.edges;
  // --graphml counts as a named output here, but --report does not: a run with only --report still
  // sends its edge list to standard output. prune_settings relies on this when it looks for two
  // outputs sharing that stream.
  return o.nodes.empty() && o.matrix.empty() && o.html.empty() && o.graphml.empty() ? "-" : "";
}

// Two outputs spelt alike would overwrite each other (check_output_paths
// also catches different spellings of one file, once the files are at hand).
void check_distinct_outputs(const PruneSettings& s) {
  const std::pair<const char*, const std::string*> outputs[] = {
      {"--edges", &s.edges}, {"--nodes", &s.nodes},     {"--matrix", &s.matrix},
      {"--html", &s.html},   {"--graphml", &s.graphml}, {"--report", &s.report}};
  for (std::size_t a = 0; a < std::size(outputs); ++a) {
    for (std::size_t b = a + 1; b < std::size(outputs); ++b) {
      // Testing only the first path for emptiness is enough, since an equal second path is then
      // non-empty too. The comparison is of the plain text, so two outputs both spelt "-" also
      // count as a clash over standard output.
      if (!outputs[a].second->empty() && *outputs[a].second == *outputs[b].second) {
        throw UsageError(std::string(outputs[a].first) + " and " + outputs[b].first +
                         " name the same file");
      }
    }
  }
}

// The outputs a run writes, with the options that name them.
std::vector<NamedPath> output_paths(const PruneSettings& s) {
  // Only outputs with a path are listed. An edge list bound for standard output appears with the
  // path "-", as edges_target spelt it.
  std::vector<NamedPath> outputs;
  const std::pair<const char*, const std::string*> named[] = {
      {"--edges", &s.edges}, {"--nodes", &s.nodes},     {"--matrix", &s.matrix},
      {"--html", &s.html},   {"--graphml", &s.graphml}, {"--report", &s.report}};
  for (const auto& [option, path] : named) {
    if (!path->empty()) outputs.push_back({option, *path});
  }
  return outputs;
}

// A name as cell and sample names are written: a run of 12 or more of the
// letters A, C, G and T (a cell barcode, as in "AAACCTGAGAAACCAT-1" or
// "s1_AAACCTGAGAAACCAT"), or "cell", "sample" or "barcode" (any case) and a
// number, with at most one separator between them ("cell12", "Sample_3").
bool looks_like_observation(std::string_view name) {
  // Counts the current unbroken run of upper-case A, C, G and T; other characters set it back to
  // 0. For "AAACCTGAGAAACCAT-1" the run reaches 12 at the twelfth letter and the function returns
  // before it sees "-1".
  std::size_t run = 0;
  for (const char c : name) {
    run = (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? run + 1 : 0;
    if (run >= 12) return true;
  }
  std::string lower;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes outside ASCII can have where char is signed.
  for (const char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view word : {"cell", "sample", "barcode"}) {
    // No two of the words share a first letter, so at most one can match and its answer is final.
    // "cell12" leaves "12" and matches; "cell" leaves nothing, "cell_line" leaves "line" and
    // "cell__3" leaves "_3", and none of these match.
    if (lower.substr(0, word.size()) != word) continue;
    std::string_view rest = std::string_view(lower).substr(word.size());
    if (!rest.empty() && (rest[0] == '_' || rest[0] == '-' || rest[0] == '.'))
      rest.remove_prefix(1);
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
  }
  return false;
}

// More than half of `names` look like cell or sample names.
bool mostly_observation_names(const std::vector<std::string>& names) {
  const auto count = static_cast<std::size_t>(std::count_if(
      names.begin(), names.end(), [](const std::string& n) { return looks_like_observation(n); }));
  // Doubling the count avoids a division. The test is strict: 3 of 6 names gives 6 > 6, which is
  // false, and an empty list gives 0 > 0, also false.
  return 2 * count > names.size();
}

// A table written one line per observation (as samples x genes) is read the
// wrong way round without --transpose. Warns when it has more than ten times
// as many columns as lines and most line names look like cell or sample
// names while most column names do not: ordinary tables, genes down and
// cells across, never match both.
void warn_if_turned(const ExpressionTable& table, const std::string& file) {
  // Lines dropped for missing values were still lines of the file, so they count towards its
  // shape. Constant variables must still be in the table at this point, or the line count would
  // come out too low.
  const std::size_t lines = table.variables.size() + table.dropped_incomplete.size();
  // With 50 lines, 500 columns still pass as ordinary and 501 go on to the name tests. The cheap
  // size test comes first, so the names of ordinary tables are not scanned.
  if (table.observations.size() <= 10 * lines || !mostly_observation_names(table.variables) ||
      mostly_observation_names(table.observations)) {
    return;
  }
  // The search cannot run off the end: more than half of the variable names matched just above, so
  // at least one matches again here.
  const std::string example =
      *std::find_if(table.variables.begin(), table.variables.end(),
                    [](const std::string& n) { return looks_like_observation(n); });
  warn(file + ": " + std::to_string(lines) + " lines of " +
       std::to_string(table.observations.size()) + " values, named like cells or samples (" +
       shown(example) +
       "): if each line is an observation, --transpose reads the table that way round");
}

// Dropping may leave nothing to correlate: that is no network to report.
void refuse_too_few_left(const ExpressionTable& table, std::size_t constant,
                         const std::string& file) {
  const std::size_t incomplete = table.dropped_incomplete.size();
  // Returns when two variables remain, and also when nothing was dropped. A table that was too
  // small from the start is not this function's case, since its message blames the dropping.
  if (table.variables.size() >= 2 || constant + incomplete == 0) return;
  const std::string why = "(" + std::to_string(constant) + " constant, " +
                          std::to_string(incomplete) + " with missing values)";
  if (table.variables.empty()) {
    throw InputError(file + ": every variable was dropped " + why + ": nothing to prune");
  }
  throw InputError(file + ": only 1 variable is left after dropping " +
                   std::to_string(constant + incomplete) + " " + why +
                   ": a network needs at least 2");
}

}  // namespace

// The parser keeps references to the fields of `o`, so `o` must outlive the parsing. Its fields
// must hold their defaults before this call, because capture_default_str copies the current values
// into the help text. Most choices stay strings here and become typed values in prune_settings.
void add_prune_options(CLI::App& app, PruneOptions& o) {
  app.add_option("INPUT", o.input,
                 "Table of measurements (- is standard input; gzip is recognised): a header line "
                 "of observation names, then one line per variable (its name, then its values); "
                 "or a 10x Genomics directory, a Matrix Market .mtx[.gz] file, an AnnData .h5ad "
                 "file. Memory: 8 bytes per value of a table; sparse inputs 12 bytes per stored "
                 "value (28 while a .mtx is read) plus 8 per value of the variables kept")
      ->required();
  app.add_option("--sep", o.separator,
                 "Field separator (space: runs of spaces and tabs, as R's write.table writes; "
                 "auto: the first of tab, comma, semicolon, space that fits the header and the "
                 "first data line). Numbers take a decimal point: a table with decimal "
                 "commas is refused with a hint")
      ->check(CLI::IsMember(spellings(kSeparators)))
      ->capture_default_str();
  app.add_flag("--transpose", o.transpose,
               "The input has one line per observation and one column per variable");
  app.add_option("--input-kind", o.input_kind,
                 "expression: measurements to correlate; correlation: a square, named, symmetric "
                 "correlation matrix")
      ->check(CLI::IsMember(spellings(kInputKinds)))
      ->capture_default_str();
  app.add_option("--method", o.method, "Correlation of the measurements (ties get average ranks)")
      ->check(CLI::IsMember(spellings(kMethods)))
      ->capture_default_str();
  app.add_flag(
      "--drop-constant", o.drop_constant,
      "Drop variables with the same value everywhere (with a warning) instead of stopping");
  app.add_flag("--drop-incomplete", o.drop_incomplete,
               "Drop variables with missing values (empty, NA, NaN) instead of stopping");
  app.add_flag("--allow-any-values", o.allow_any_values,
               "A --input-kind correlation matrix may hold values outside [-1, 1]");
  add_input_options(app, o.inputs);
  app.add_option("--rule", o.rule, "Tolerance rule: mean, min or max of a triplet's three ratios")
      ->check(CLI::IsMember(spellings(kRules)))
      ->capture_default_str();
  app.add_option("--threads", o.threads,
                 "Threads for correlation and pruning: a number, or all cores this process may use")
      ->capture_default_str();
  app.add_option("--max-memory", o.max_memory,
                 "Memory the run (in velk-mpi: each rank) may take (3G, 500M, 1.5GiB; "
                 "default: what the process and the machine allow). A run whose two n x n "
                 "matrices do not fit prunes by blocks of variables instead, holding the "
                 "standardised table, two blocks of correlation rows and the kept links (those "
                 "beyond the budget wait in a file in TMPDIR while the rows are held); that "
                 "path writes --edges, --nodes, --graphml, --modules and --report, after --sign, "
                 "--min-abs, --top-k and --regulators, with the same bytes")
      ->check(non_empty("a size"));
  // The flag's pointer is kept so that --quiet can exclude it: the parser then refuses a command
  // line that has both.
  auto* progress = app.add_flag("--progress", o.progress,
                                "Show progress on stderr even when it is not a terminal");
  app.add_flag("--quiet", o.quiet, "No progress and no summary on stderr")->excludes(progress);
  app.add_option("--edges", o.edges,
                 "Surviving links as TSV (source, target, correlation); - is standard output "
                 "(default: standard output unless --nodes, --matrix, --html or --graphml is "
                 "given); with --max-p or --fdr, p_value and q_value columns follow")
      ->check(non_empty("a file name"));
  app.add_option("--nodes", o.nodes,
                 "Per-variable TSV: name, degree (neighbours), sumw (sum over ordered pairs of "
                 "the variable's neighbours of their link: twice the links among them, or twice "
                 "their correlations with --cc weighted), cc = sumw / (degree (degree - 1)), "
                 "then is_regulator, module and label with --regulators, --modules and "
                 "--annotation (default: none)")
      ->check(non_empty("a file name"));
  app.add_option("--cc", o.cc,
                 "Clustering for --nodes: binary (0/1 pattern of surviving links) or weighted "
                 "(pruned correlations)")
      ->check(CLI::IsMember(spellings(kClusterings)))
      ->capture_default_str();
  app.add_option(
         "--matrix", o.matrix,
         "Pruned matrix as NumPy .npy (float32, Fortran order, zero diagonal; default: none)")
      ->check(non_empty("a file name"));
  app.add_option("--html", o.html,
                 "A report to open in a browser: one self-contained HTML page with the run's "
                 "facts and plots (default: none)")
      ->check(non_empty("a file name"));
  add_link_filter_options(app, o.filters);
  app.add_option("--graphml", o.graphml,
                 "The network as GraphML (nodes named by their variables, with degree, sumw, cc, "
                 "is_regulator, module, label; edges with correlation, weight = |correlation|, "
                 "p_value, q_value), for networkx, igraph and Cytoscape as they are")
      ->check(non_empty("a file name"));
  app.add_option("--report", o.report,
                 "JSON record of the run: version, command line, input size and SHA-256, "
                 "options, links per stage, |r| threshold of --fdr, times, threads, kernel, "
                 "modules, warnings")
      ->check(non_empty("a file name"));
  // The flag exists in every build, and the help text says when the build lacks igraph.
  // prune_settings passes a request for modules to check_modules_available.
  app.add_flag("--modules", o.modules,
               std::string("Find modules of the kept network (Leiden on |r|, fixed seed): a module "
                           "column in --nodes, a module attribute in --graphml, a list and "
                           "colours on the page (0: in no module)") +
                   (host::modules_built() ? "" : " [not in this build: it lacks igraph]"));
  // The check refuses zero and negative numbers at parsing, so prune_settings does not test the
  // range again.
  app.add_option("--module-resolution", o.module_resolution,
                 "Resolution of --modules' modularity (larger: smaller modules)")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--module-seed", o.module_seed,
                 "Seed of --modules' random choices (the same seed gives the same modules)")
      ->capture_default_str();
  app.add_option("--annotation", o.annotation,
                 "Labels of the variables: a table of id and label (symbol or description), "
                 "tab- or comma-separated, plain or gzip, for the page and a label column in "
                 "--nodes and --graphml")
      ->check(non_empty("a file name"));
}

// These wrappers give other code the option spellings without exposing the tables. The summary and
// the run record therefore show words the command line accepts.
const char* rule_name(Rule rule) { return text_of(kRules, rule); }
const char* method_name(Method method) { return text_of(kMethods, method); }
const char* separator_name(Separator separator) { return text_of(kSeparators, separator); }
const char* input_kind_name(InputKind kind) { return text_of(kInputKinds, kind); }
const char* clustering_name(ClusteringWeights weights) { return text_of(kClusterings, weights); }

// An empty result stands for "all", which run_prune turns into the number of usable cores. A
// returned number lies between 1 and kMaxThreads.
std::optional<unsigned> parse_threads(const std::string& threads) {
  if (threads == "all") return std::nullopt;
  unsigned value = 0;
  const char* end = threads.data() + threads.size();
  const auto [ptr, ec] = std::from_chars(threads.data(), end, value);
  // from_chars skips no spaces and accepts no sign for an unsigned type, so " 4" and "-2" fail.
  // "8x" parses as 8 but leaves `ptr` short of the end, and a number too large for unsigned sets
  // `ec`; both are refused, as is 0.
  if (ec != std::errc() || ptr != end || value == 0) {
    throw UsageError("--threads: expected a positive number or 'all', got '" + threads + "'");
  }
  if (value > kMaxThreads) {
    throw UsageError("--threads: at most " + std::to_string(kMaxThreads) + ", got " + threads);
  }
  return value;
}

// Reads a number, then a unit with an optional final B. "1.5GiB" gives the value 1.5 and the unit
// "GiB", which becomes "Gi" with a factor of 2^30, so the result is 1610612736 bytes. Units
// without an i are decimal: "500M" is 500,000,000.
std::uint64_t parse_memory_size(const std::string& text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  std::string unit(ptr, end);
  if (!unit.empty() && unit.back() == 'B') unit.pop_back();
  // Zero means that no unit matched, which the check below refuses. Units are case-sensitive apart
  // from k and K, so "3g" is an error. A bare number matches the empty unit and is taken as bytes.
  double scale = 0.0;
  const std::pair<const char*, double> units[] = {
      {"", 1.0},   {"k", 1e3},     {"K", 1e3},     {"M", 1e6},     {"G", 1e9},
      {"T", 1e12}, {"Ki", 1024.0}, {"Mi", 0x1p20}, {"Gi", 0x1p30}, {"Ti", 0x1p40}};
  for (const auto& [name, factor] : units) {
    if (unit == name) scale = factor;
  }
  const double bytes = value * scale;
  // Writing !(bytes >= 1.0) instead of bytes < 1.0 also refuses NaN, which from_chars can read
  // from text. The bound of 2^63 refuses infinity and keeps the conversion to an integer within
  // range. The size is tested after scaling, so "0.5k" passes as 500 bytes while "0.5" fails.
  if (ec != std::errc() || ptr == text.data() || scale == 0.0 || !(bytes >= 1.0) ||
      bytes >= 0x1p63) {
    throw UsageError("--max-memory: expected a size such as 3G, 500M or 1.5GiB, got '" + text +
                     "'");
  }
  // The conversion drops a fraction of a byte.
  return static_cast<std::uint64_t>(bytes);
}

// Converts the option strings first and checks their combinations afterwards, so the checks work
// on typed values. Options that would have no effect on the chosen input or outputs are mostly
// refused with a UsageError instead of being ignored. No input table is read here; that is left to
// prepare_input.
PruneSettings prune_settings(const PruneOptions& o) {
  PruneSettings s;
  s.input = o.input;
  s.input_kind = value_of(kInputKinds, o.input_kind, "--input-kind");
  s.read.separator = value_of(kSeparators, o.separator, "--sep");
  s.read.transpose = o.transpose;
  s.read.drop_incomplete = o.drop_incomplete;
  s.read.allow_any_values = o.allow_any_values;
  s.inputs = o.inputs;
  s.method = value_of(kMethods, o.method, "--method");
  s.drop_constant = o.drop_constant;
  s.rule = value_of(kRules, o.rule, "--rule");
  s.threads = parse_threads(o.threads);
  // Without --max-memory the setting stays empty, which prune_kept_by_blocks takes as no budget of
  // the user's.
  if (!o.max_memory.empty()) s.max_memory = parse_memory_size(o.max_memory);
  s.progress = choose_progress_mode(o.quiet, o.progress);
  s.quiet = o.quiet;
  // From here on s.edges holds the resolved target: a path, "-" for standard output or empty for
  // no edge list. Only o.edges still tells whether the user named it.
  s.edges = edges_target(o);
  s.nodes = o.nodes;
  s.cc = value_of(kClusterings, o.cc, "--cc");
  s.matrix = o.matrix;
  s.html = o.html;
  s.filters = o.filters;
  s.graphml = o.graphml;
  s.report = o.report;
  s.command_line = o.command_line;
  s.option_values = o.option_values;
  check_link_filter_options(s.filters, s.input_kind == InputKind::kCorrelation);
  if (s.input_kind == InputKind::kCorrelation) {
    if (s.read.transpose) throw UsageError("--transpose applies to expression tables only");
    // An explicit --method pearson is the same as the default and cannot be told apart from it, so
    // it passes with a correlation matrix; only another method is refused.
    if (s.method != Method::kPearson) {
      throw UsageError("--method applies to expression tables only");
    }
    if (s.drop_constant || s.read.drop_incomplete) {
      throw UsageError("--drop-constant and --drop-incomplete apply to expression tables only");
    }
    const InputOptions& in = o.inputs;
    if (!in.features.empty() || !in.barcodes.empty() || !in.layer.empty() ||
        in.normalize != Normalization::kNone || in.log1p || in.top_variable > 0) {
      throw UsageError(
          "--features, --barcodes, --layer, --normalize, --log1p and --top-variable apply to "
          "expression inputs only");
    }
  } else if (o.allow_any_values) {
    throw UsageError("--allow-any-values applies to --input-kind correlation only");
  }
  // Catches the case where the edge list went to standard output by default. It must come before
  // check_distinct_outputs, which would otherwise complain about an --edges option the user never
  // gave. An explicit "--edges -" beside "--report -" is left to that check.
  if (o.edges.empty() && s.edges == "-" && s.report == "-") {
    throw UsageError(
        "--report -: standard output takes the edge list when no --edges, --nodes, --matrix, "
        "--html or --graphml is named; give --report a file name, or name where the edges go "
        "(e.g. --edges edges.tsv)");
  }
  check_distinct_outputs(s);
  // Only a value other than the default shows that --cc was given, so an explicit --cc binary
  // passes without either output.
  if (s.cc != ClusteringWeights::kBinary && s.nodes.empty() && s.graphml.empty()) {
    throw UsageError("--cc needs --nodes or --graphml");
  }
  s.modules = o.modules;
  s.module_settings = {o.module_resolution, o.module_seed};
  // Both options are compared with their defaults for want of a record of whether they were given.
  // Naming a default value without --modules is therefore accepted.
  if (!s.modules &&
      (o.module_resolution != host::kModuleResolution || o.module_seed != host::kModuleSeed)) {
    throw UsageError("--module-resolution and --module-seed need --modules");
  }
  if (s.modules && s.nodes.empty() && s.graphml.empty() && s.html.empty() && s.report.empty()) {
    throw UsageError("--modules needs --nodes, --graphml, --html or --report, which show them");
  }
  check_modules_available(s.modules);
  s.annotation = o.annotation;
  // --report is not in this list, unlike in the one for --modules: the run record carries module
  // counts but no labels.
  if (!s.annotation.empty() && s.nodes.empty() && s.graphml.empty() && s.html.empty()) {
    throw UsageError("--annotation needs --nodes, --graphml or --html, which show the labels");
  }
  return s;
}

// Called first in prepare_input, so a clash of paths is looked for before the table is read and
// the time for correlation and pruning is spent. The regulator and annotation files count as
// inputs too, which keeps an output from replacing them.
void check_output_paths(const PruneSettings& s) {
  const std::vector<NamedPath> outputs = output_paths(s);
  // Every file the run reads.
  std::vector<NamedPath> inputs = s.input_kind == InputKind::kExpression
                                      ? expression_input_files(s.input, s.inputs)
                                      : std::vector<NamedPath>{{"INPUT", s.input}};
  if (!s.filters.regulators.empty()) inputs.push_back({"--regulators", s.filters.regulators});
  if (!s.annotation.empty()) inputs.push_back({"--annotation", s.annotation});
  check_distinct_files(inputs, outputs);
  for (const NamedPath& out : outputs) check_writable(out.path);
}

// Returns everything the later stages need from the input. A correlation matrix takes the early
// return and leaves the observation count and block size unset. An expression table ends either
// with a full correlation matrix or, when `block` is positive, with standardised rows only, and
// the caller must look at the block size before using the matrix.
PreparedInput prepare_input(const PruneSettings& s, unsigned threads, StageTimes& times,
                            bool may_prune_by_blocks) {
  check_output_paths(s);
  std::int64_t block = 0;
  // A false result puts the memory decision off until the shape of the input is known: in the
  // callback of load_expression, or in check_read_memory once the table is held.
  const bool checked = check_run_memory(s, threads, may_prune_by_blocks, block);
  take_inputs_read();  // what this run reads is recorded from here
  // True only for the two outputs that are built from the run record, which describes the input
  // files.
  hash_inputs(!s.report.empty() || !s.html.empty());
  PreparedInput prepared;
  auto start = std::chrono::steady_clock::now();
  if (s.input_kind == InputKind::kCorrelation) {
    CorrelationTable table;
    try {
      table = read_correlation_table(s.input, s.read);
    } catch (const std::bad_alloc&) {
      out_of_memory_reading(s.input);
    }
    if (!checked) {
      // The matrix holds floats, hence 4 bytes per entry. The observation count is passed as 0
      // because a correlation matrix has none.
      check_read_memory(s, threads, table.variables.size(), 0, std::uint64_t{4} * table.cor.size());
    }
    // The diagonal is set to exactly 1 whatever the file held there. initial_adjacency later
    // clears the diagonal of its own copy, so this does not create links from a variable to
    // itself.
    for (std::size_t v = 0; v < table.variables.size(); ++v) table.cor.at(v, v) = 1.0f;
    prepared.variables = std::move(table.variables);
    prepared.cor = std::move(table.cor);
    // The matrix does not tell how many observations lie behind it, so 0 is passed and only the
    // filter options can supply the number.
    prepared.test_observations = significance_observations(s.filters, 0);
    if (!s.filters.regulators.empty()) {
      prepared.regulator = read_regulators(s.filters.regulators, prepared.variables);
    }
    if (!s.annotation.empty()) prepared.labels = read_annotation(s.annotation, prepared.variables);
    prepared.format = "correlation matrix";
    // This second call collects the list that the first one emptied. It comes after the regulator
    // and annotation readers, so that files they register are not missed.
    prepared.read = take_inputs_read();
    times.read = seconds_since(start);
    return prepared;
  }
  bool planned = checked;
  ExpressionInput loaded;
  try {
    // The loader can call back with the planned shape before the data is fully in memory. The path
    // is then chosen from the number of variables to be kept, not from the size of the file, and
    // this choice replaces an earlier value of `block`. `planned` records that it happened.
    loaded = load_expression(s.input, s.read, s.inputs, threads, [&](const ExpressionPlan& plan) {
      MemoryPlanRequest request = memory_request(s, threads);
      request.read_peak = plan.expression_peak;
      request.shape.variables = plan.kept;
      request.shape.observations = plan.observations;
      request.kept = plan.kept;
      block = choose_path(request, s, may_prune_by_blocks);
      planned = true;
    });
  } catch (const std::bad_alloc&) {
    out_of_memory_reading(s.input);
  }
  ExpressionTable& table = loaded.table;
  // Reached when neither the first check nor the callback made a decision. The table is already in
  // memory, so its real cost is used: 8 bytes for each double allocated, taken from capacity()
  // because a vector may hold more room than it uses.
  if (!planned) {
    block = check_read_memory(s, threads, table.variables.size(), table.observations.size(),
                              std::uint64_t{8} * table.values.capacity(), may_prune_by_blocks);
  }
  prepared.format = std::move(loaded.format);
  prepared.preprocessing = std::move(loaded.preprocessing);
  if (!prepared.preprocessing.empty()) {
    char took[48];
    // snprintf cuts the text to the buffer, so an extreme duration cannot overrun it. A usual
    // addition looks like " (1.250 s of the read)".
    std::snprintf(took, sizeof took, " (%.3f s of the read)", loaded.preprocessing_seconds);
    prepared.preprocessing += took;
  }
  // (--top-variable has kept only some of the lines by now.)
  if (prepared.format == "text table" && !s.read.transpose && s.inputs.top_variable == 0) {
    warn_if_turned(table, s.input);
  }
  // This has to happen before any correlation: a row with a single value has zero variance, and
  // its correlation is undefined. The names returned feed the warning and the record of dropped
  // variables below.
  const std::vector<std::string> constant =
      remove_constant_variables(table, s.drop_constant, s.input);
  // Placed ahead of the two warnings, so a run that stops here gives one error with both counts
  // and not the same facts twice.
  refuse_too_few_left(table, constant.size(), s.input);
  if (!table.dropped_incomplete.empty()) {
    warn("dropped " + std::to_string(table.dropped_incomplete.size()) +
         " variable(s) with missing values: " + list_names(table.dropped_incomplete));
  }
  if (!constant.empty()) {
    warn("dropped " + std::to_string(constant.size()) +
         " variable(s) with the same value in every observation: " + list_names(constant));
  }
  for (const std::string& name : table.dropped_incomplete) {
    prepared.dropped.push_back({name, "missing values"});
  }
  for (const std::string& name : constant) prepared.dropped.push_back({name, "constant"});
  prepared.test_observations = significance_observations(s.filters, table.observations.size());
  // Regulators and labels are matched against the names that remain after all dropping. Reading
  // them earlier would shift their entries against the final variables.
  if (!s.filters.regulators.empty()) {
    prepared.regulator = read_regulators(s.filters.regulators, table.variables);
  }
  if (!s.annotation.empty()) prepared.labels = read_annotation(s.annotation, table.variables);
  prepared.read = take_inputs_read();
  times.read = seconds_since(start);
  start = std::chrono::steady_clock::now();
  if (block > 0) {
    // Pruning by blocks correlates rows as it needs them.
    prepared.block = block;
    // The table's values are moved, not copied, and standardised where they lie. From here on
    // `table` is good only for its names and observation labels.
    prepared.standardised = std::move(table.values);
    standardise_rows(prepared.standardised.data(), table.variables.size(),
                     table.observations.size(), s.method, threads);
  } else if (s.filters.significance()) {
    // The standardised rows stay for the p-values of the links.
    const std::size_t n = table.variables.size();
    const std::size_t m = table.observations.size();
    prepared.standardised = std::move(table.values);
    standardise_rows(prepared.standardised.data(), n, m, s.method, threads);
    prepared.cor = correlate_standardised(prepared.standardised.data(), n, m, threads);
  } else {
    // With no p-values asked for, nothing later needs the rows, so the table's own storage is used
    // for the work. `standardised` stays empty, which tells filter_and_prepare_outputs that there
    // are no exact values to offer.
    prepared.cor = correlate_in_place(table, s.method, threads);
  }
  // On the blocked path this covers the standardising only; prune_kept_by_blocks adds the time for
  // the rows it correlates.
  times.correlate = seconds_since(start);
  prepared.observations = table.observations.size();
  prepared.variables = std::move(table.variables);
  return prepared;
}

// Pruning starts from a copy of every correlation and thins it, while `cor` keeps the unpruned
// values. Both matrices exist at once: at 4 bytes per entry, 20,000 variables need 1.6 GB for
// each. The diagonal is cleared so that no variable is linked to itself.
MatrixBuffer initial_adjacency(const MatrixBuffer& cor) {
  MatrixBuffer adj(cor.order());
  std::memcpy(adj.data(), cor.data(), cor.size() * sizeof(float));
  for (std::size_t v = 0; v < static_cast<std::size_t>(cor.order()); ++v) adj.at(v, v) = 0.0f;
  return adj;
}

// Gathers what the outputs show, queues one writer per file and writes them without giving them
// their final names. `cor` is given up on the way, either released or moved into the result, so
// the caller must not use it afterwards. `filters` and `record` may be null: without a record no
// --report file is queued and the page lacks the description of the run.
std::unique_ptr<PendingOutputs> prepare_outputs(
    const PruneSettings& s, const std::vector<std::string>& variables, MatrixBuffer& cor,
    const MatrixBuffer& adj, const RunFacts& facts, StageTimes& times, const FilterOutcome* filters,
    const std::vector<char>& regulator, const RunRecord* record,
    const std::vector<std::string>& labels) {
  // P- and q-values come in one of two forms: arrays in `sig`, or codes read through `columns`.
  // Both pointers stay null when the filters made neither, and the edge list is then written
  // without those columns.
  const LinkSignificance* sig =
      filters != nullptr && filters->significance ? &*filters->significance : nullptr;
  const SignificanceColumns* columns =
      filters != nullptr && filters->columns ? &*filters->columns : nullptr;
  const std::vector<char>* marks = regulator.empty() ? nullptr : &regulator;
  const auto start = std::chrono::steady_clock::now();
  // The object sits on the heap, so the references to its statistics and page that the writers
  // capture stay valid when the pointer is returned.
  auto pending = std::make_unique<PendingOutputs>();
  NodeStats& stats = pending->stats;
  HtmlReport& page = pending->page;
  // GraphML takes the p- and q-values as arrays, made while cor holds their
  // codes. Otherwise the edge list reads the codes as it goes, and cor stays
  // until it is written.
  if (columns != nullptr && !s.graphml.empty()) {
    const unsigned threads = facts.threads;
    // The arrays follow the order of the links in `adj`, so `adj` must not change between this
    // step and the writing. Afterwards `columns` is cleared, and the edge list uses the same
    // arrays as GraphML.
    pending->significance = columns->in_order(
        adj, [threads](std::size_t count, const std::function<void(std::size_t)>& task) {
          run_queue(threads, count, task);
        });
    sig = &*pending->significance;
    columns = nullptr;
  }
  // With GraphML dealt with above, only the edge list still reads the codes. Without one they are
  // not needed and `cor` can go at once.
  if (s.edges.empty()) columns = nullptr;
  // The correlations of all pairs are counted before cor is released, which
  // leaves the node statistics the room of one matrix.
  if (!s.html.empty()) page.correlations = count_correlations(cor, adj, facts.threads);
  if (columns == nullptr) cor.release();
  // The page needs the node statistics as well, so they are computed even when no node table or
  // GraphML file is written.
  if (!s.nodes.empty() || !s.html.empty() || !s.graphml.empty()) {
    stats = node_stats(adj, s.cc, facts.threads);
  }
  const std::vector<std::int32_t>* module = facts.modules ? &facts.modules->found.module : nullptr;
  const std::vector<std::string>* label = labels.empty() ? nullptr : &labels;
  if (!s.html.empty()) {
    if (record != nullptr) describe_run(*record, s, facts, page);
    page.labels = labels;
    if (facts.modules) describe_modules(adj, stats, *facts.modules, page);
    describe_network(adj, stats, variables, module != nullptr ? *module : std::vector<int>{}, page);
  }
  OutputSet& set = pending->set;
  if (!s.nodes.empty()) {
    set.add(s.nodes, [&variables, &stats, marks, module, label](OutputFile& f) {
      write_nodes(variables, stats, f, marks, module, label);
    });
  }
  if (!s.graphml.empty()) {
    set.add(s.graphml, [&adj, &variables, &stats, &regulator, sig, module, label,
                        threads = facts.threads](OutputFile& f) {
      write_graphml(adj, variables, stats, regulator, sig, f, threads, {}, module, label);
    });
  }
  if (!s.matrix.empty()) set.add(s.matrix, [&adj](OutputFile& f) { write_npy(adj, f); });
  if (!s.edges.empty()) {
    set.add(s.edges, [&adj, &variables, sig, columns, threads = facts.threads](OutputFile& f) {
      // The codes are turned into p and q link by link, which spares two arrays as long as the
      // links. `cor`, which may hold the codes, has to stay allocated until this writer is done.
      if (columns != nullptr) {
        write_edges(
            adj, variables, f,
            [columns](std::size_t i, std::size_t j, double& p, double& q) {
              columns->values(i, j, p, q);
            },
            threads);
      } else {
        write_edges(adj, variables, f, sig ? &sig->p : nullptr, sig ? &sig->q : nullptr, threads);
      }
    });
  }
  // The page goes after the other files, so that it shows how long they took
  // and every warning given until then.
  if (!s.html.empty()) {
    set.add(s.html, [&page, start](OutputFile& f) {
      page.stage_seconds.emplace_back("output (the files before this page)", seconds_since(start));
      page.warnings = warnings_given();
      write_html_report(page, f);
    });
  }
  // The run record goes last and with the others, so that it is replaced
  // together with them or not at all; its output time covers the writing of
  // the other files, not their renaming.
  if (!s.report.empty() && record != nullptr) {
    // The writer owns a copy of the record and is mutable, so it can fill in the output time and
    // the latest warnings without touching the caller's record. The stage is found by the name
    // "output", which must match the one run_record gives it.
    set.add(s.report, [r = *record, start](OutputFile& f) mutable {
      for (StageTime& t : r.times) {
        if (t.stage == "output") t.seconds = seconds_since(start);
      }
      r.warnings = warnings_given();
      f.write(run_record_json(r));
    });
  }
  set.open_and_write();
  // Moved only after the writers have run. The matrix then lives as long as the pending outputs
  // instead of being released inside this function.
  if (columns != nullptr) pending->codes = std::move(cor);
  times.write = seconds_since(start);
  return pending;
}

// Gives the written files their final names. The time is added to times.write with +=, so it must
// run after prepare_outputs or prepare_kept_outputs, which assign that field.
void commit_outputs(PendingOutputs& pending, StageTimes& times) {
  const auto start = std::chrono::steady_clock::now();
  pending.set.commit();
  times.write += seconds_since(start);
}

void write_outputs(const PruneSettings& s, const std::vector<std::string>& variables,
                   MatrixBuffer& cor, const MatrixBuffer& adj, const RunFacts& facts,
                   StageTimes& times, const FilterOutcome* filters,
                   const std::vector<char>& regulator) {
  // The temporary that owns the pending outputs lives until the end of the full expression, so it
  // is still there while commit_outputs works on it.
  commit_outputs(*prepare_outputs(s, variables, cor, adj, facts, times, filters, regulator), times);
}

namespace {

// Needs at least one filter stage, which print_summary makes sure of. The text is built with a
// leading comma that c_str() + 1 skips: ", 300 after fdr" prints as "filters: 300 after fdr". With
// no stage that pointer would go past the end of an empty string.
void print_filters_summary(const PruneSettings& s, const RunFacts& f, const StageTimes& t) {
  const char* p = f.program;
  std::string stages;
  for (const StageLinks& stage : f.filters.links) {
    stages += ", " + std::to_string(stage.links) + " after " + stage.stage;
  }
  std::fprintf(stderr, "%s: filters:%s (%.3f s)\n", p, stages.c_str() + 1, t.filter);
  if (f.filters.fdr_abs_r_threshold) {
    // Seventeen significant digits are enough to give back the exact double, so the printed
    // threshold can be used to repeat the cut. The number of pairs is n (n - 1) / 2, for example
    // 10 for 5 variables, and the division leaves no remainder because one of the two factors is
    // even.
    std::fprintf(stderr, "%s: fdr %g: %llu of %llu pairs have q <= %g, i.e. |r| >= %.17g\n", p,
                 s.filters.fdr, static_cast<unsigned long long>(f.filters.fdr_pairs_kept),
                 static_cast<unsigned long long>(f.variables * (f.variables - 1) / 2),
                 s.filters.fdr, *f.filters.fdr_abs_r_threshold);
  }
  if (f.filters.select) {
    const selection::SelectOutcome& sel = *f.filters.select;
    std::fprintf(stderr, "%s: select auto: %llu of %llu links tested kept", p,
                 static_cast<unsigned long long>(sel.kept),
                 static_cast<unsigned long long>(sel.tested + sel.added));
    // NaN in select_fdr means that no level was given. The cut was then chosen by the estimated
    // F1, and printing the value would only show "nan".
    if (std::isnan(s.filters.select_fdr)) {
      std::fprintf(stderr, " at the cut of the largest estimated F1 over all pairs");
    } else {
      std::fprintf(stderr, " at q <= %g over all pairs", s.filters.select_fdr);
    }
    // With nothing kept there is no weakest kept link, so the thresholds are left out.
    if (sel.kept > 0) {
      std::fprintf(stderr, " (p <= %.3g, |partial r| >= %.4g)", sel.p_threshold, sel.min_partial);
    }
    if (sel.added > 0 || sel.second_order_removed > 0 || sel.third_order_removed > 0) {
      std::fprintf(stderr,
                   "; %llu pairs closing triangles tested, %llu kept; %llu removed given "
                   "two third variables, %llu given three",
                   static_cast<unsigned long long>(sel.added),
                   static_cast<unsigned long long>(sel.added_kept),
                   static_cast<unsigned long long>(sel.second_order_removed),
                   static_cast<unsigned long long>(sel.third_order_removed));
    }
    std::fprintf(stderr, "\n");
  }
}

// Prints nothing when modules were not asked for. Module number 0 stands for "in no module", so
// counting the zeros gives the unassigned variables.
void print_modules_summary(const RunFacts& f) {
  const char* p = f.program;
  if (f.modules) {
    const host::ModuleResult& found = f.modules->found;
    std::fprintf(stderr,
                 "%s: modules: %d of two or more variables, %lld variable(s) in none, modularity "
                 "%.4f (resolution %g, seed %llu; %.3f s)\n",
                 p, found.count,
                 static_cast<long long>(std::count(found.module.begin(), found.module.end(), 0)),
                 found.modularity, f.modules->settings.resolution,
                 static_cast<unsigned long long>(f.modules->settings.seed), f.modules->seconds);
  }
}

}  // namespace

void print_summary(const PruneSettings& s, const RunFacts& f, const StageTimes& t) {
  if (s.quiet) return;
  // The rate uses the pruning time alone, not that of reading or writing. Both this and the kept
  // share fall back to 0 where the divisor would be zero, as in a network without links.
  const double rate = t.prune > 0.0 ? static_cast<double>(f.triplets) / t.prune : 0.0;
  const double kept = f.links_before > 0 ? 100.0 * static_cast<double>(f.links_after) /
                                               static_cast<double>(f.links_before)
                                         : 0.0;
  std::string where = std::to_string(f.threads) + " thread(s)";
  if (f.ranks > 1) where = std::to_string(f.ranks) + " ranks x " + where;
  const char* p = f.program;
  std::fprintf(stderr, "%s: %zu variables", p, f.variables);
  // An observation count of 0 marks a run on a correlation matrix. The method is left out then,
  // because this run did not correlate anything.
  if (f.observations > 0) {
    std::fprintf(stderr, " x %zu observations (%s)", f.observations, method_name(s.method));
  } else {
    std::fprintf(stderr, " (correlation matrix)");
  }
  std::fprintf(stderr, ", rule %s, %s\n", rule_name(s.rule), where.c_str());
  if (!f.preprocessing.empty()) {
    std::fprintf(stderr, "%s: input: %s, %s\n", p, f.format.c_str(), f.preprocessing.c_str());
  }
  if (f.block > 0) {
    std::fprintf(stderr,
                 "%s: pruned by blocks of %lld variables (the two n x n matrices did not fit)\n", p,
                 static_cast<long long>(f.block));
  }
  std::fprintf(stderr, "%s: links: %llu before pruning, %llu after (%.2f%% kept)\n", p,
               static_cast<unsigned long long>(f.links_before),
               static_cast<unsigned long long>(f.links_after), kept);
  std::fprintf(stderr,
               "%s: time: read %.3f s, correlation %.3f s, pruning %.3f s, output %.3f s; "
               "%.4g triplets in %.3f s = %.4g triplets/s\n",
               p, t.read, t.correlate, t.prune, t.write, static_cast<double>(f.triplets), t.prune,
               rate);
  if (!f.filters.links.empty()) print_filters_summary(s, f, t);
  print_modules_summary(f);
}

namespace {

// A filter that removes nothing is often one that was expected to thin the
// network (--fdr over every pair keeps every link of a large, well-sampled
// table): say so, per filter.
void warn_about_filters(const RunFacts& facts) {
  // Each stage is compared with the one before it, beginning with the links left by pruning. If
  // pruning leaves 500 and the stages report 500 and 200, only the first is warned about. An
  // already empty network is skipped, since a filter cannot remove anything from it.
  std::uint64_t before = facts.links_after;
  for (const StageLinks& st : facts.filters.links) {
    if (before > 0 && st.links == before) {
      std::string hint;
      if (st.stage == "fdr" || st.stage == "max-p") {
        hint =
            ": every link is significant on its own; --select auto tests each link given "
            "each third variable";
      }
      warn("the " + st.stage + " filter removed none of the " + std::to_string(before) +
           " links it was given" + hint);
    }
    before = st.links;
  }
}

// Mean degree above this, or more than kDenseShare of all pairs (with a
// mean degree of at least kDenseShareDegree), makes a network too dense to
// read as one of direct links: warn, with the figures and what thins it.
constexpr double kDenseDegree = 100.0;
constexpr double kDenseShare = 0.01;
constexpr double kDenseShareDegree = 10.0;

// Worked cases: 1,000 variables with 60,000 links have a mean degree of 120 and are warned about.
// 200 variables with 1,500 links have a mean degree of 15 and 7.5% of all pairs, so the share
// decides and the warning comes. 50 variables with 100 links have 8.2% of the pairs but a mean
// degree of 4, so nothing is said.
void warn_if_dense(const RunFacts& facts, std::uint64_t links) {
  const auto n = static_cast<double>(facts.variables);
  // Fewer than two variables have no pairs, and the share below would divide by zero.
  if (facts.variables < 2) return;
  const double pairs = n * (n - 1.0) / 2.0;
  const double degree = 2.0 * static_cast<double>(links) / n;
  const double share = static_cast<double>(links) / pairs;
  if (!(degree > kDenseDegree || (share > kDenseShare && degree >= kDenseShareDegree))) return;
  char figures[160];
  std::snprintf(figures, sizeof figures, "%llu links, mean degree %.1f, %.2f%% of all pairs",
                static_cast<unsigned long long>(links), degree, 100.0 * share);
  warn(std::string("the network is dense (") + figures +
       "): --select auto keeps the links significant given each third variable, --top-k K "
       "each variable's K strongest links, --rule max prunes more");
}

// A network left without a link is a result, but rarely the one meant:
// say so, and by which stage.
void warn_about_links(const RunFacts& facts) {
  // An input that had no links to begin with is not reported, since no stage took them away.
  if (facts.links_before > 0) {
    // The links of the finished network are those after the last filter, or those after pruning
    // when no filter ran.
    const std::uint64_t final_links =
        facts.filters.links.empty() ? facts.links_after : facts.filters.links.back().links;
    if (final_links == 0) {
      std::string stage = "the pruning";
      // If pruning left some links, a filter must have removed the rest. The first stage that
      // reports 0 is named, because those after it had nothing left to remove.
      if (facts.links_after > 0) {
        for (const StageLinks& st : facts.filters.links) {
          if (st.links == 0) {
            stage = "the " + st.stage + " filter";
            break;
          }
        }
      }
      warn("no link is left after " + stage + " (of " + std::to_string(facts.links_before) +
           " before pruning): every output describes an empty network");
    }
    warn_about_filters(facts);
    warn_if_dense(facts, final_links);
  }
}

}  // namespace

// Collects the facts of the finished stages into one record. It is called before the outputs are
// written, so the output time and the warnings are provisional; the writer of the report replaces
// both in its own copy.
RunRecord run_record(const PruneSettings& s, const PreparedInput& input, const RunFacts& facts,
                     const StageTimes& times) {
  RunRecord r;
  r.program = facts.program;
  r.version = tool_version();
  r.command_line = s.command_line;
  r.input = describe_input(s.input, input.read);
  r.input_kind = input_kind_name(s.input_kind);
  r.method = s.input_kind == InputKind::kExpression ? method_name(s.method) : "";
  r.variables_kept = facts.variables;
  // For a correlation matrix the count falls back to the number used for the significance tests.
  r.observations_kept = facts.observations > 0 ? facts.observations : input.test_observations;
  r.variables_dropped = input.dropped;
  r.options = s.option_values;
  r.links.push_back({"before pruning", facts.links_before});
  r.links.push_back({"after pruning", facts.links_after});
  for (const StageLinks& stage : facts.filters.links) {
    r.links.push_back({"after " + stage.stage, stage.links});
  }
  r.fdr_abs_r_threshold = facts.filters.fdr_abs_r_threshold;
  r.fdr_pairs_kept = facts.filters.fdr_pairs_kept;
  if (facts.filters.select) {
    const selection::SelectOutcome& sel = *facts.filters.select;
    // The values are given by position, so their order must follow the fields of Selection. When
    // select_fdr is NaN, the constant for the adaptive cut is stored and the flag after it is
    // false, which keeps NaN out of the record.
    r.selection = RunRecord::Selection{
        std::isnan(s.filters.select_fdr) ? selection::kAdaptiveLevel : s.filters.select_fdr,
        !std::isnan(s.filters.select_fdr),
        sel.tested,
        sel.added,
        sel.added_kept,
        sel.second_order_removed,
        sel.third_order_removed,
        sel.kept,
        sel.p_threshold,
        sel.min_partial};
  }
  r.top_k = s.filters.top_k;
  r.times = {{"read", times.read},
             {"correlation", times.correlate},
             {"pruning", times.prune},
             {"filters", times.filter},
             {"output", times.write}};
  r.threads = facts.threads;
  r.ranks = facts.ranks;
  r.kernel = host::kernel_name();
  if (facts.block > 0) {
    r.pruning_path = "blocks";
    r.block = facts.block;
  }
  r.peak_memory = facts.peak_memory;
  // When no peak was supplied in the facts, the record gets that of this process alone.
  if (r.peak_memory.empty()) r.peak_memory.push_back(process_peak_memory());
  r.kernels_compiled = host::compiled_kernels();
  if (facts.modules) {
    const host::ModuleResult& found = facts.modules->found;
    RecordModules m;
    m.resolution = facts.modules->settings.resolution;
    m.seed = facts.modules->settings.seed;
    m.count = found.count;
    m.unassigned = static_cast<std::uint64_t>(
        std::count(found.module.begin(), found.module.end(), std::int32_t{0}));
    m.modularity = found.modularity;
    r.modules = m;
    // Inserted ahead of the last entry, so the times read in running order: filters, modules,
    // output. This relies on "output" being the last element of the list above.
    r.times.insert(r.times.end() - 1, StageTime{"modules", facts.modules->seconds});
  }
  r.warnings = warnings_given();
  return r;
}

// The end of the full-matrix path up to the written files. Filters thin `adj` first, then warnings
// are raised, modules are found on what is left and the record is made, so each step sees the
// final network and the record holds the earlier warnings. `input` is used up in part: its matrix
// is gone afterwards.
std::unique_ptr<PendingOutputs> filter_and_prepare_outputs(const PruneSettings& s,
                                                           PreparedInput& input, MatrixBuffer& adj,
                                                           RunFacts& facts, StageTimes& times) {
  // NaN in min_abs and 0 in top_k mean "not set". When no filter is set the whole step is skipped,
  // facts.filters stays as it was and no filter time is recorded.
  const bool filtering = s.filters.sign != LinkSign::kBoth || !std::isnan(s.filters.min_abs) ||
                         s.filters.significance() || s.filters.select || s.filters.top_k != 0 ||
                         !s.filters.regulators.empty();
  if (filtering) {
    const auto start = std::chrono::steady_clock::now();
    significance::PairSource pairs;
    pairs.cor = input.cor.data();
    pairs.n = static_cast<std::size_t>(input.cor.order());
    if (!input.standardised.empty()) {
      const double* z = input.standardised.data();
      const std::size_t m = input.observations;
      const auto dot = correlation_kernels().pair_dot;
      // Gives the correlation of a pair from the double-precision rows, where `cor` stores floats.
      // Row i begins at z + i * m. The function holds a bare pointer into input.standardised, so
      // those rows must not be moved or resized while it is in use.
      pairs.exact = [z, m, dot](std::size_t i, std::size_t j) {
        return dot(z + i * m, z + j * m, m);
      };
    }
    const unsigned threads = facts.threads;
    pairs.run = [threads](std::size_t count, const std::function<void(std::size_t)>& task) {
      run_queue(threads, count, task);
    };
    Progress progress(s.progress);
    progress.start(std::string(facts.program) + ": filters", 0);
    // The q-value codes go below the diagonal of cor, which the passes over
    // the pairs read only above it; the link selection reads whole columns of
    // cor, so with it the codes get a matrix of their own.
    facts.filters = apply_link_filters(s.filters, pairs, input.test_observations, input.regulator,
                                       adj, s.filters.select ? nullptr : input.cor.data());
    // The edge list takes the links' p-values from the standardised rows.
    if (!facts.filters.columns) input.standardised = {};
    times.filter = seconds_since(start);
  }
  warn_about_links(facts);
  if (s.modules) {
    Progress progress(s.progress);
    progress.start(std::string(facts.program) + ": modules", 0);
    facts.modules = find_run_modules(adj, s.module_settings);
  }
  // The record as it stands before the outputs, for the page; the report
  // adds the output time.
  std::optional<RunRecord> record;
  // Made only when a page or report will show it. It must follow the filters and modules, whose
  // results it copies.
  if (!s.html.empty() || !s.report.empty()) record = run_record(s, input, facts, times);
  Progress progress(s.progress);
  progress.start(std::string(facts.program) + ": writing the outputs", 0);
  return prepare_outputs(s, input.variables, input.cor, adj, facts, times, &facts.filters,
                         input.regulator, record ? &*record : nullptr, input.labels);
}

// The summary comes after the commit, so it is printed only once the files have their names, and
// its output time includes the renaming.
void complete_run(const PruneSettings& s, const PreparedInput& /*input: in the record*/,
                  PendingOutputs& pending, const RunFacts& facts, StageTimes& times) {
  commit_outputs(pending, times);
  print_summary(s, facts, times);
}

// The pending outputs may refer to `input` and `adj`, so both must live until complete_run
// returns; here they belong to the caller.
void finish_run(const PruneSettings& s, PreparedInput& input, MatrixBuffer& adj, RunFacts& facts,
                StageTimes& times) {
  const std::unique_ptr<PendingOutputs> pending =
      filter_and_prepare_outputs(s, input, adj, facts, times);
  complete_run(s, input, *pending, facts, times);
}

// Prunes without ever holding an n x n matrix and returns only the surviving links. Needs an input
// that prepare_input set up for blocks: a positive block size and the standardised rows. `share`
// names the part of the work this process does, which is how several ranks divide it.
host::KeptNetwork prune_kept_by_blocks(const PruneSettings& s, const PreparedInput& input,
                                       unsigned threads, ProgressMode progress_mode,
                                       StageTimes& times, host::WorkShare share) {
  const std::size_t n = input.variables.size();
  const std::size_t m = input.observations;
  const double* z = input.standardised.data();
  const CorrelationKernels& kernels = correlation_kernels();
  const unsigned wanted = threads_allowed(std::max(threads, 1u));
  // Correlating happens inside the pruning call, so its time is summed here and taken off the
  // total below: 12 s in all with 5 s of correlating leaves 7 s of pruning. The sum is a plain
  // double without a lock, so `rows` must not run on two threads at once.
  double correlating = 0.0;
  const auto rows = [&](std::int64_t first, std::int64_t count, float* out) {
    const auto begin = std::chrono::steady_clock::now();
    // The block code counts rows from 1 and the correlation code from 0, hence first - 1.
    correlate_row_range(z, n, m, static_cast<std::size_t>(first - 1),
                        static_cast<std::size_t>(count), kernels, wanted, out);
    correlating += seconds_since(begin);
  };
  // The room the kept links have while the rows are held: what is left of
  // --max-memory (or of what the process may allocate) beside what the
  // process holds now (the table, the names, the libraries) and the rows,
  // flags and scratch of the blocks.
  const std::uint64_t held = resident_memory();
  // The difference is held at 0 because the subtraction is unsigned and would wrap round to a huge
  // budget. With a limit of 3 GB and 1.2 GB already held, 1.8 GB remain. The largest integer
  // stands for no limit, so that std::min below takes the limit of the process instead.
  const std::uint64_t budget =
      s.max_memory ? (*s.max_memory > held ? *s.max_memory - held : 0) : UINT64_MAX;
  const std::uint64_t fixed =
      host::blocked_bytes(static_cast<std::int64_t>(n), input.block, wanted) +
      500'000 * std::uint64_t{wanted};
  const std::uint64_t room = std::min(budget, memory_limit().bytes);
  // Also held at 0 when the fixed parts already fill the room. The links then get no memory budget
  // of their own, and those beyond it wait in a file, as the help for --max-memory says.
  const std::uint64_t links_bytes = room > fixed ? room - fixed : 0;
  host::KeptNetwork kept;
  const auto start = std::chrono::steady_clock::now();
  {
    Progress progress(progress_mode);
    progress.start(share.parts > 1 ? "velk-mpi: pruning by blocks (rank 0's share)"
                                   : "velk: pruning by blocks",
                   host::matrix_triplets(static_cast<std::int64_t>(n)));
    host::PruneFacts pruned;
    host::prune_by_blocks(
        static_cast<std::int32_t>(n), rule_code(s.rule), input.block, wanted, rows,
        [&progress](std::uint64_t done, std::uint64_t) {
          progress.reach(done);
          return false;
        },
        pruned, kept, share, links_bytes);
    note_threads_started({pruned.threads_started, pruned.thread_error}, pruned.threads_asked);
  }
  // Added, not assigned: prepare_input has already put the time for standardising there.
  times.correlate += correlating;
  times.prune += seconds_since(start) - correlating;
  return kept;
}

// The counterpart of filter_and_prepare_outputs for a network held as a list of links. There is no
// matrix to write or draw from, so only the node table, GraphML, edge list and report are queued.
// The writers refer to `kept` and `input`, which must outlive the result.
std::unique_ptr<PendingOutputs> prepare_kept_outputs(const PruneSettings& s, PreparedInput& input,
                                                     host::KeptNetwork& kept, RunFacts& facts,
                                                     StageTimes& times, unsigned threads) {
  facts.links_before = kept.links_before;
  facts.links_after = kept.links();
  // Only filters that can work from the kept links alone are listed; there is no test for
  // significance or link selection as on the full-matrix path.
  const bool filtering = s.filters.sign != LinkSign::kBoth || !std::isnan(s.filters.min_abs) ||
                         s.filters.top_k != 0 || !s.filters.regulators.empty();
  if (filtering) {
    const auto start = std::chrono::steady_clock::now();
    Progress progress(s.progress);
    progress.start(std::string(facts.program) + ": filters", 0);
    facts.filters = apply_kept_filters(s.filters, input.regulator, kept);
    times.filter = seconds_since(start);
  }
  warn_about_links(facts);
  if (s.modules) {
    Progress progress(s.progress);
    progress.start(std::string(facts.program) + ": modules", 0);
    const auto start = std::chrono::steady_clock::now();
    RunModules found;
    found.settings = s.module_settings;
    // The network is passed as three flat arrays: where each variable's links begin, the other end
    // of each link and its weight. It has to run after the filters, or modules would rest on links
    // that are no longer in the outputs.
    found.found = host::find_modules(kept.n, kept.offsets.data(), kept.to.data(),
                                     kept.weight.data(), s.module_settings);
    found.seconds = seconds_since(start);
    facts.modules = std::move(found);
  }
  std::optional<RunRecord> record;
  // Only the report uses the record here, since this path writes no page.
  if (!s.report.empty()) record = run_record(s, input, facts, times);
  Progress progress(s.progress);
  progress.start(std::string(facts.program) + ": writing the outputs", 0);
  const auto written = std::chrono::steady_clock::now();
  auto pending = std::make_unique<PendingOutputs>();
  if (!s.nodes.empty() || !s.graphml.empty()) {
    pending->stats = kept_node_stats(kept, s.cc, threads);
  }
  const std::vector<char>* marks = input.regulator.empty() ? nullptr : &input.regulator;
  const std::vector<std::int32_t>* module = facts.modules ? &facts.modules->found.module : nullptr;
  const std::vector<std::string>* label = input.labels.empty() ? nullptr : &input.labels;
  OutputSet& set = pending->set;
  if (!s.nodes.empty()) {
    // The pointer to the statistics is captured by value and points into the heap object, so it
    // stays good after the function returns.
    set.add(s.nodes, [&input, stats = &pending->stats, marks, module, label](OutputFile& f) {
      write_nodes(input.variables, *stats, f, marks, module, label);
    });
  }
  if (!s.graphml.empty()) {
    set.add(s.graphml,
            [&kept, &input, stats = &pending->stats, module, label, threads](OutputFile& f) {
              // The null argument is the place of the p- and q-values, which this path does not
              // compute.
              write_kept_graphml(kept, input.variables, *stats, input.regulator, nullptr, f,
                                 threads, module, label);
            });
  }
  if (!s.edges.empty()) {
    set.add(s.edges, [&kept, &input, threads](OutputFile& f) {
      write_kept_edges(kept, input.variables, f, threads);
    });
  }
  if (record) {
    set.add(s.report, [r = *record, written](OutputFile& f) mutable {
      for (StageTime& t : r.times) {
        if (t.stage == "output") t.seconds = seconds_since(written);
      }
      r.warnings = warnings_given();
      f.write(run_record_json(r));
    });
  }
  set.open_and_write();
  times.write = seconds_since(written);
  return pending;
}

namespace {

// The run on the blocked path: the links decided by blocks from rows of
// correlations computed as they are needed, then the kept network's edge
// list, node table and record.
int run_by_blocks(const PruneSettings& s, PreparedInput& input, unsigned threads,
                  StageTimes& times) {
  RunFacts facts;
  facts.variables = input.variables.size();
  facts.observations = input.observations;
  facts.format = input.format;
  facts.preprocessing = input.preprocessing;
  facts.threads = threads;
  facts.triplets = host::matrix_triplets(static_cast<std::int64_t>(facts.variables));
  facts.block = input.block;
  host::KeptNetwork kept = prune_kept_by_blocks(s, input, threads, s.progress, times);
  // The rows were needed only to compute correlations on demand; the filters and writers that
  // follow work on `kept` and the names.
  input.standardised = {};
  const std::unique_ptr<PendingOutputs> pending =
      prepare_kept_outputs(s, input, kept, facts, times, threads);
  complete_run(s, input, *pending, facts, times);
  return kExitOk;
}

}  // namespace

int run_prune(const PruneSettings& s) {
  const unsigned threads = s.threads.value_or(usable_cores());
  StageTimes times;
  PreparedInput input = prepare_input(s, threads, times, true);
  // Must come before the matrix is touched: on the blocked path prepare_input never fills
  // input.cor.
  if (input.block > 0) return run_by_blocks(s, input, threads, times);
  MatrixBuffer adj = initial_adjacency(input.cor);
  const std::int64_t n = input.cor.order();
  RunFacts facts;
  facts.variables = input.variables.size();
  facts.observations = input.observations;
  facts.format = input.format;
  facts.preprocessing = input.preprocessing;
  // Counted before prune_matrix removes links from `adj`, since the original number cannot be had
  // from it afterwards.
  facts.links_before = count_links(adj, threads);
  facts.threads = threads;
  facts.triplets = host::matrix_triplets(n);

  const auto start = std::chrono::steady_clock::now();
  {
    // The inner scope ends the progress display before the time is taken and before the filters
    // start a display of their own.
    Progress progress(s.progress);
    progress.start("velk: pruning", facts.triplets);
    prune_matrix(input.cor, adj, rule_code(s.rule), threads, progress);
  }
  times.prune = seconds_since(start);
  facts.links_after = count_links(adj, threads);
  finish_run(s, input, adj, facts, times);
  return kExitOk;
}

}  // namespace velk::cli
