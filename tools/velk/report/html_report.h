// `--html FILE`: one self-contained HTML page that shows a run at a glance
// (its facts and warnings, links at each stage, correlations of all pairs
// against the kept links, the degree distribution, the strongest links, the
// top hubs and a drawing of the network around them, the modules found with
// --modules, and for the demo how each rule recovers the planted modules). The page holds inline
// SVG and CSS only: no script, no font, no image and no link to anything outside itself, so it
// opens offline and can be mailed. Its size is bounded by the summaries it plots, not by the number
// of links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "matrix_buffer.h"
#include "network_modules.h"
#include "network_outputs.h"
#include "output_file.h"

namespace velk::cli {

// --html of `velk demo`, which prints its tables on standard output: the page
// cannot go there too, by any name ("-", /dev/stdout, /dev/fd/1, a link to
// one of them): UsageError. `velk prune` writes the page wherever it is told,
// "-" included, as every output. An empty path means no page.
void check_demo_html_path(const std::string& path);

// Counts of correlations in kCorrelationBins equal bins over [-1, 1], of all
// pairs i < j before pruning and of the links kept.
inline constexpr std::size_t kCorrelationBins = 100;
struct CorrelationCounts {
  std::vector<std::uint64_t> all = std::vector<std::uint64_t>(kCorrelationBins, 0);
  std::vector<std::uint64_t> kept = std::vector<std::uint64_t>(kCorrelationBins, 0);
};

// One pass over the cells above the diagonal of `cor` and the pruned `adj`
// (a non-zero cell of adj is a kept link) on `threads` threads. NaN cells are
// not counted.
CorrelationCounts count_correlations(const MatrixBuffer& cor, const MatrixBuffer& adj,
                                     unsigned threads);

struct ReportHub {
  std::string name;
  std::int32_t degree = 0;
  float sumw = 0.0f;
  float cc = 0.0f;
  std::string group;  // the planted module in the demo, the module found, else empty
  std::string label;  // from --annotation, else empty
};

// One of the strongest links.
struct ReportLink {
  std::size_t a = 0;  // variables, a < b
  std::size_t b = 0;
  float r = 0.0f;
};

// The drawn part of the network: positions in the unit square.
struct DrawnNode {
  std::string name;
  double x = 0.0;
  double y = 0.0;
  std::int32_t degree = 0;  // in the whole kept network
  bool hub = false;
  int group = 0;      // planted module (demo) or module found, 0 for none
  std::string label;  // from --annotation, else empty
};
struct DrawnLink {
  std::size_t a = 0;
  std::size_t b = 0;
  float r = 0.0f;
};

// How one rule (and cut) recovers the planted modules of the demo.
struct RecoveryRow {
  std::string name;
  std::uint64_t kept = 0;
  std::uint64_t kept_within = 0;   // kept links joining two members of one module
  std::uint64_t within_pairs = 0;  // all pairs of members of one module
  std::size_t modules_held = 0;    // modules whose members stay connected
  std::size_t modules = 0;
};

struct HtmlReport {
  std::string title;                                     // "velk prune" and the like
  std::vector<std::pair<std::string, std::string>> run;  // the run's facts, label and value
  std::vector<std::pair<std::string, double>> stage_seconds;
  std::vector<std::pair<std::string, std::uint64_t>> stages;  // links at each stage
  double abs_threshold = 0.0;    // the |r| cut of the filters, 0 for none
  std::string threshold_source;  // the option that set it
  CorrelationCounts correlations;
  std::vector<std::uint64_t> nodes_by_degree;              // element d: variables with degree d
  ClusteringWeights cc_kind = ClusteringWeights::kBinary;  // of the hubs' cc
  std::vector<ReportHub> hubs;
  std::vector<DrawnNode> drawn_nodes;
  std::vector<DrawnLink> drawn_links;
  std::size_t links_among_drawn = 0;  // kept links among the drawn nodes, drawn or not
  std::size_t drawn_hubs = 0;
  std::size_t partners_per_hub = 0;
  std::vector<std::string> group_names;       // index g - 1 names group g
  std::string group_kind = "planted module";  // what the groups are, for the hub table
  std::vector<RecoveryRow> recovery;          // demo only
  // Each drawn hub (offsets into drawn_nodes) with its drawn partners, for
  // the list under the drawing.
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> hub_partners;
  std::vector<std::string> names;     // of every variable (for the link table)
  std::vector<std::string> labels;    // with --annotation: of every variable, "" for none
  std::vector<ReportLink> strongest;  // the strongest links, strongest first
  std::uint64_t links = 0;            // kept links in all
  std::vector<std::string> warnings;  // the run's warnings, as given
  // --modules: the modules found (largest first), or for the demo on its
  // first rule's network.
  bool has_modules = false;
  std::vector<ModuleSummary> modules;
  std::vector<std::int32_t> module_of;  // every variable's module, 0 for none
  std::int32_t module_count = 0;
  std::uint64_t unassigned = 0;
  host::ModuleSettings module_settings;
  double modularity = 0.0;
  std::optional<double> planted_agreement;  // demo: adjusted Rand index against the planted ones
};

// Fills the module part of `report` from the modules found on adj: the
// list, and the names of the groups the drawing colours (call before
// describe_network with modules.found.module as its groups).
void describe_modules(const MatrixBuffer& adj, const NodeStats& stats, const RunModules& modules,
                      HtmlReport& report);

// Fills the network part of `report` from the kept network `adj`, its node
// statistics and the variables' names (and report.labels when given);
// `groups`, when not empty, gives each variable's planted module or module
// found (0 for none) and `group_names` their names.
void describe_network(const MatrixBuffer& adj, const NodeStats& stats,
                      const std::vector<std::string>& names, const std::vector<int>& groups,
                      HtmlReport& report);

// The version of the tool, as the page shows it.
std::string tool_version();

// Text shown on the page is cut (ending in "…") so that its size stays
// bounded whatever the names and the command line: a name at 40 characters
// (as messages quote it), an argument or a path at 200 and the whole command
// line at 2,000.
inline constexpr std::size_t kPageName = 40;
inline constexpr std::size_t kPageArgument = 200;
inline constexpr std::size_t kPageCommandLine = 2000;

// An argument or path as the page shows it: escaped as the run record
// escapes it (bytes that are not UTF-8 as \xNN), then cut.
std::string page_argument(const std::string& text);

// The page.
std::string render_html_report(const HtmlReport& report);
void write_html_report(const HtmlReport& report, OutputFile& out);

}  // namespace velk::cli
