/*
 * Turns the results of a pruning run into one HTML page with its style and drawings inline.
 * count_correlations(), describe_network() and describe_modules() reduce the matrices to plain
 * figures; HtmlReport carries these to render_html_report(), whose section builders only format
 * them. describe_network() reads report.labels and report.group_names, so these must be set before
 * it runs; describe_modules() is one function that sets group_names. Names and labels stay plain
 * text in the report and are escaped when a section places them in the page.
 */
#include "html_report.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "errors.h"
#include "graph_layout.h"
#include "names.h"
#include "parallel.h"
#include "run_record.h"
#include "svg_plot.h"

#ifndef VELK_VERSION
// Used when the build defines no version, so that tool_version() still has a string to return.
#define VELK_VERSION "unknown"
#endif

namespace velk::cli {
namespace {

constexpr std::size_t kTopHubs = 20;
constexpr std::size_t kStrongestLinks = 20;
constexpr std::size_t kListedModules = 30;
// The drawing: the best-connected variables, each with its strongest
// partners, at most kMaxDrawnNodes in all, and at most kMaxDrawnLinks of the
// kept links among them (the strongest), so that it stays legible and small.
constexpr std::size_t kDrawnHubs = 8;
// Also bounds the cost of force_layout(), whose time grows with the square of the node count: 240
// nodes make 240 * 239 / 2 = 28680 pairs in each round.
constexpr std::size_t kMaxDrawnNodes = 240;
// Must stay above kMaxDrawnNodes: the first pass over the links in describe_network() takes up to
// one link per drawn variable without looking at this limit, and only the second pass stops at it.
constexpr std::size_t kMaxDrawnLinks = 2500;
constexpr double kDrawingWidth = 760.0;
constexpr double kDrawingHeight = 600.0;
// Must match the rules g1 to g10 and kg1 to kg10 in kStyle. A larger value would produce class
// names that have no colour there.
constexpr std::size_t kGroupColours = 10;
// A name beside a hub in the drawing is cut at 24 characters (see kPageName).
constexpr std::size_t kHubLabel = 24;

// Maps r from [-1, 1] linearly onto the bins: r = -1 gives position 0 and r = 0 gives
// kCorrelationBins / 2. The negated comparison sends NaN to bin 0 as well, which keeps it away
// from the cast to an integer. r = 1 lands exactly on kCorrelationBins, one past the end, and is
// moved into the last bin.
std::size_t bin_of(float r) {
  const double position = (static_cast<double>(r) + 1.0) / 2.0 * kCorrelationBins;
  if (!(position > 0.0)) return 0;
  return std::min(static_cast<std::size_t>(position), kCorrelationBins - 1);
}

// |r| for ordering links by strength; NaN counts as the weakest.
double strength(float r) { return std::isnan(r) ? -1.0 : std::fabs(static_cast<double>(r)); }

// Gives a dash when whole is 0, where a share has no meaning, instead of dividing by zero. A part
// of 1 in a whole of 8 with one decimal gives 12.5%.
std::string percent(std::uint64_t part, std::uint64_t whole, int decimals) {
  if (whole == 0) return "-";
  return svg::format_number(100.0 * static_cast<double>(part) / static_cast<double>(whole),
                            decimals) +
         "%";
}

// NaN and the infinities become a dash. The caption of the hub table relies on this for the cc of
// a variable with fewer than two partners.
std::string value_or_dash(float v, int decimals) {
  return std::isfinite(v) ? svg::format_number(static_cast<double>(v), decimals) : "-";
}

// The class names are a contract with the code below: group_colour() forms g1 to g10 and gx, the
// legend puts a k in front of them, and drawing() picks w1 to w3. A renamed rule loses its effect
// without any error. Order matters too: the .node.g rules must follow .node.hub, because both have
// the same specificity and the later one wins, which is how a hub with a group gets the fill of
// that group.
const char* const kStyle = R"(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;
max-width:1000px;margin:0 auto;padding:12px 24px 40px;color:#222;background:#fff;line-height:1.45}
h1{font-size:1.6em;margin:.4em 0 .2em}h2{font-size:1.25em;margin:0 0 .4em;color:#1d3557}
section{border-top:1px solid #ddd;padding:16px 0 8px}
.caption,figcaption{color:#444;font-size:.92em;max-width:860px}
figure{margin:8px 0}svg{max-width:100%;height:auto;display:block}
table{border-collapse:collapse;font-size:.92em;margin:6px 0 10px}
th,td{padding:3px 10px;text-align:left;border-bottom:1px solid #eee}
th{background:#f4f6f9;font-weight:600}td.num,th.num{text-align:right;font-variant-numeric:tabular-nums}
.facts th{background:none;font-weight:600;color:#333;white-space:nowrap;vertical-align:top}
.lead{color:#444;margin:0 0 8px}
svg text{font-size:12px;fill:#333}
svg .tick{fill:#555;font-size:11px}svg .axis-title{fill:#222;font-size:12.5px}
svg .panel-title{font-weight:600;fill:#222}
.grid{stroke:#e4e4e4}.grid.minor{stroke:#f3f3f3}.axis{stroke:#555}
.bar{fill:#4c72b0}.bar-all{fill:#a5b4d4}.note{fill:#222}
.all{fill:#8d9dbf}.kept{fill:#dd8452}
.threshold{stroke:#b8322a;stroke-width:1.5;stroke-dasharray:5 3}svg .threshold-label{fill:#b8322a}
.point{fill:#4c72b0;fill-opacity:.75}
.precision{fill:#55a868}.recall{fill:#c44e52}
.link{stroke-opacity:.35}.pos{stroke:#d6604d}.neg{stroke:#4393c3}
.w1{stroke-width:.6}.w2{stroke-width:1.2}.w3{stroke-width:2}
.node{fill:#9a9a9a;stroke:#fff;stroke-width:.6}.node.hub{fill:#1d3557;stroke:#fff;stroke-width:1.5}
svg .hub-label{font-size:11.5px;font-weight:600;fill:#111;paint-order:stroke;stroke:#fff;stroke-width:3px}
.node.g1{fill:#4e79a7}.node.g2{fill:#f28e2b}.node.g3{fill:#59a14f}.node.g4{fill:#b07aa1}
.node.g5{fill:#edc948}.node.g6{fill:#76b7b2}.node.g7{fill:#ff9da7}.node.g8{fill:#9c755f}
.node.g9{fill:#e15759}.node.g10{fill:#86bcb6}.node.gx{fill:#c9b38f}
.node.hub.grouped{stroke:#111;stroke-width:1.8}
.key{display:inline-block;width:12px;height:12px;border-radius:6px;vertical-align:-1px;margin:0 4px 0 12px}
.key.line{border-radius:0;height:3px;vertical-align:3px;width:18px}
.key.pos{background:#d6604d}.key.neg{background:#4393c3}.key.node{background:#9a9a9a}
.key.hub{background:#1d3557}
.kg1{background:#4e79a7}.kg2{background:#f28e2b}.kg3{background:#59a14f}.kg4{background:#b07aa1}
.kg5{background:#edc948}.kg6{background:#76b7b2}.kg7{background:#ff9da7}.kg8{background:#9c755f}
.kg9{background:#e15759}.kg10{background:#86bcb6}.kgx{background:#c9b38f}
.partners{font-size:.88em;color:#333;padding-left:18px}.partners li{margin:2px 0}
.warnings li{color:#8a4b00}
.key.precision{background:#55a868;border-radius:0}.key.recall{background:#c44e52;border-radius:0}
footer{color:#777;font-size:.85em;border-top:1px solid #ddd;padding-top:8px}
)";

// A variable as the page names it: its label (from --annotation) and id,
// or its id alone.
std::string named(const std::string& name, const std::string& label) {
  // Label and id are cut separately, so a long label cannot push the id off the page. The result
  // is not escaped yet; that is left to whoever places it.
  if (label.empty()) return cut_text(name, kPageName);
  return cut_text(label, kPageName) + " (" + cut_text(name, kPageName) + ")";
}

// labels may be empty or shorter than names, and a variable without an entry is shown by its id
// alone. v is an offset in r.names, which describe_network() fills, so that function must have run
// first.
std::string variable_named(const HtmlReport& r, std::size_t v) {
  return named(r.names[v], v < r.labels.size() ? r.labels[v] : std::string());
}

// The colour of a group: g1 .. g10 for the first ten, gx for the others,
// "" for none.
std::string group_colour(int group) {
  // Group numbers start at 1, and 0 or less means no group. Group 10 gives g10 and group 11 gives
  // gx, the one colour that all later groups share.
  if (group <= 0) return "";
  return static_cast<std::size_t>(group) <= kGroupColours ? "g" + std::to_string(group) : "gx";
}

// The leading space lets callers append the result directly to a class list: group 3 gives "
// grouped g3", and no group adds nothing. The extra class grouped selects the dark outline that
// still sets a hub apart once its fill shows its group.
std::string group_class(int group) { return group <= 0 ? "" : " grouped " + group_colour(group); }

// Leaves the section element open; each builder closes it in its return statement. The id is
// inserted as it is and must therefore be a plain literal, while the heading is escaped.
std::string section_open(const char* id, const std::string& heading) {
  return std::string("<section id=\"") + id + "\">\n<h2>" + svg::escape(heading) + "</h2>\n";
}

// Escapes the whole text, so captions have to be written as plain text; a tag put inside one would
// show up literally on the page.
std::string caption(const std::string& text) {
  return "<p class=\"caption\">" + svg::escape(text) + "</p>\n";
}

std::string run_section(const HtmlReport& r) {
  std::string s = section_open("run", "The run");
  s += "<table class=\"facts\">\n";
  for (const auto& [label, value] : r.run) {
    s += "<tr><th>" + svg::escape(label) + "</th><td>" + svg::escape(value) + "</td></tr>\n";
  }
  s += "</table>\n";
  if (!r.stage_seconds.empty()) {
    s += "<table><tr><th>stage</th><th class=\"num\">seconds</th></tr>\n";
    for (const auto& [stage, seconds] : r.stage_seconds) {
      // Three decimals would show a very short stage as zero, so times under a millisecond get a
      // "less than" text. That text is already in its escaped form because it goes into the cell
      // without another call to escape().
      s += "<tr><td>" + svg::escape(stage) + "</td><td class=\"num\">" +
           (seconds < 0.001 ? std::string("&lt; 0.001") : svg::format_number(seconds, 3)) +
           "</td></tr>\n";
    }
    s += "</table>\n";
  }
  s += caption(
      "What was run: the input, how many variables (rows, e.g. genes) and observations "
      "(columns, e.g. samples) took part, the options in force and the wall-clock time of each "
      "stage.");
  return s + "</section>\n";
}

std::string warnings_section(const HtmlReport& r) {
  std::string s = section_open("warnings", "Warnings of the run");
  s += "<ul class=\"warnings\">\n";
  for (const std::string& w : r.warnings) {
    // The order of the three calls matters: recorded_text() may change the text, so the cut comes
    // after it and applies to what is shown, and escaping comes last so that the cut cannot split
    // an escape sequence in the middle.
    s += "<li>" + svg::escape(cut_text(recorded_text(w), kPageCommandLine)) + "</li>\n";
  }
  s += "</ul>\n";
  s += caption(
      "What the tool said on stderr while it ran, as it said it: read these before the "
      "figures, as they may change what the figures mean.");
  return s + "</section>\n";
}

std::string strongest_section(const HtmlReport& r) {
  std::string s = section_open("strongest", "The strongest links");
  const bool grouped = r.has_modules;
  s += "<table id=\"strongest-table\">\n<tr><th class=\"num\">rank</th><th>variable</th>"
       "<th>variable</th><th class=\"num\">r</th>";
  if (grouped) s += "<th>modules</th>";
  s += "</tr>\n";
  // describe_network() leaves r.strongest sorted, strongest first, so the rank is simply the
  // position plus one.
  for (std::size_t k = 0; k < r.strongest.size(); ++k) {
    const ReportLink& l = r.strongest[k];
    s += "<tr><td class=\"num\">" + std::to_string(k + 1) + "</td><td>" +
         svg::escape(variable_named(r, l.a)) + "</td><td>" + svg::escape(variable_named(r, l.b)) +
         "</td><td class=\"num\">" + value_or_dash(l.r, 4) + "</td>";
    if (grouped) {
      auto module = [&](std::size_t v) {
        const std::int32_t m = v < r.module_of.size() ? r.module_of[v] : 0;
        return m > 0 ? std::to_string(m) : std::string("none");
      };
      // Two ends in the same module are written once, as in "3 (both)", and ends in different
      // modules as "3 and 5". The test for a number above 0 keeps two variables without a module
      // from being reported as sharing module 0; they read "none and none".
      s += "<td>" + module(l.a) +
           (r.module_of[l.a] == r.module_of[l.b] && r.module_of[l.a] > 0 ? " (both)"
                                                                         : " and " + module(l.b)) +
           "</td>";
    }
    s += "</tr>\n";
  }
  s += "</table>\n";
  s += caption("The " + std::to_string(r.strongest.size()) + " kept links of largest |r| (of " +
               svg::group_digits(r.links) +
               "), with their correlation r: the pairs of variables that go together most "
               "closely, positively or negatively (ties in the order of the edge list).");
  return s + "</section>\n";
}

std::string found_modules_section(const HtmlReport& r) {
  std::string s = section_open("modules-found", "Modules");
  s += "<table id=\"module-table\">\n<tr><th>module</th><th class=\"num\">variables</th>"
       "<th>top hubs</th><th class=\"num\">links inside</th><th class=\"num\">mean |r| "
       "inside</th><th class=\"num\">links to other modules</th><th>most linked to</th></tr>\n";
  for (const ModuleSummary& m : r.modules) {
    std::string hubs;
    for (const std::size_t v : m.hubs) hubs += (hubs.empty() ? "" : ", ") + variable_named(r, v);
    // Built from numbers and punctuation alone, so it goes into its cell without escaping, whereas
    // hubs holds names from the input and is escaped as a whole.
    std::string near;
    for (const auto& [other, links] : m.neighbours) {
      near += (near.empty() ? "" : ", ") + std::to_string(other) + " (" + svg::group_digits(links) +
              ")";
    }
    s += "<tr><td><span class=\"key k" + group_colour(m.number) + "\"></span>" +
         std::to_string(m.number) + "</td><td class=\"num\">" + svg::group_digits(m.size) +
         "</td><td>" + svg::escape(hubs) + "</td><td class=\"num\">" +
         svg::group_digits(m.links_inside) + "</td><td class=\"num\">" +
         (std::isfinite(m.mean_abs_r_inside) ? svg::format_number(m.mean_abs_r_inside, 3) : "-") +
         "</td><td class=\"num\">" + svg::group_digits(m.links_outside) + "</td><td>" +
         (near.empty() ? "-" : near) + "</td></tr>\n";
  }
  s += "</table>\n";
  // describe_modules() may have cut r.modules to kListedModules, while r.module_count still holds
  // the full number. With 42 modules the text below says 42 and adds that the 30 largest are
  // listed.
  const std::size_t listed = r.modules.size();
  std::string text =
      "Groups of variables linked more densely among themselves than with the rest of the "
      "network (--modules: the Leiden algorithm maximising modularity on the links' |r|, "
      "resolution " +
      svg::format_number(r.module_settings.resolution, 6) + ", seed " +
      std::to_string(r.module_settings.seed) +
      "; the same network and settings give the same "
      "modules on every run). " +
      std::to_string(r.module_count) + " module(s) of two or more variables, numbered by size" +
      (static_cast<std::size_t>(r.module_count) > listed
           ? " (the " + std::to_string(listed) + " largest listed)"
           : "") +
      "; " + svg::group_digits(r.unassigned) +
      " variable(s) in no module (module 0: those without a link). Modularity " +
      svg::format_number(r.modularity, 3) +
      " (0: no more links inside the modules than chance would put there; towards 1: almost "
      "every link inside). Mean |r| inside: how strongly a module's members go together; links "
      "to other modules, with the modules most linked to (and their number of links): how "
      "separate it is. The drawing above colours its variables by module.";
  // This sentence appears only when an agreement was computed, which needs a known right answer
  // such as the demo's planted modules.
  if (r.planted_agreement) {
    text +=
        " Against the planted modules of the demo (every noise variable and every variable "
        "in no module counted as a group of its own), the adjusted Rand index is " +
        svg::format_number(*r.planted_agreement, 3) +
        " (1: the same partition; about 0: no better than chance).";
  }
  s += caption(text);
  return s + "</section>\n";
}

std::string stages_section(const HtmlReport& r) {
  std::string s = section_open("stages", "Links at each stage");
  std::vector<svg::Bar> bars;
  // The first stage is the base of the percentages, so it must be the count of all pairs before
  // pruning. With 1000 links in the first stage and 50 in the second, the second bar is noted as 5
  // percent; the first bar gets no percentage.
  const std::uint64_t all = r.stages.empty() ? 0 : r.stages.front().second;
  for (std::size_t k = 0; k < r.stages.size(); ++k) {
    const auto& [name, links] = r.stages[k];
    svg::Bar bar{name, static_cast<double>(links), svg::group_digits(links)};
    if (k > 0) bar.note += " (" + percent(links, all, 2) + " of all pairs)";
    bars.push_back(bar);
  }
  s += "<figure>\n" +
       svg::log_bar_chart(bars, "number of links (log scale: each grid line is 10 times the last)",
                          "Links at each stage of the run") +
       "</figure>\n";
  s += caption(
      "Each bar is the number of links (pairs of variables joined in the network) at one stage: "
      "before pruning every pair of variables is linked; the pruning removes each link that is "
      "weaker than the other two links of some triplet of variables, so what is left are links "
      "that no third variable explains better; later stages, if any, are the filters asked "
      "for. The axis is logarithmic, so that stages that differ a thousandfold fit one picture: "
      "read the numbers beside the bars.");
  return s + "</section>\n";
}

std::string correlations_section(const HtmlReport& r) {
  std::string s = section_open("correlations", "Correlations: all pairs and kept links");
  std::uint64_t all = 0, kept = 0;
  // The panel titles count what the bins hold. count_correlations() skips pairs whose correlation
  // is NaN, so the total can be lower than n(n - 1)/2.
  for (const std::uint64_t v : r.correlations.all) all += v;
  for (const std::uint64_t v : r.correlations.kept) kept += v;
  const std::vector<svg::HistogramPanel> panels = {
      {"All " + svg::group_digits(all) + " pairs of variables, before pruning", "all",
       r.correlations.all},
      {"The " + svg::group_digits(kept) + " links kept", "kept", r.correlations.kept}};
  // An abs_threshold of 0 stands for no cut and gives an empty label. The source of the cut, where
  // one is recorded, is added in brackets behind its value.
  const std::string threshold_label =
      r.abs_threshold > 0.0
          ? "|r| = " + svg::format_number(r.abs_threshold, 3) +
                (r.threshold_source.empty() ? "" : " (" + r.threshold_source + ")")
          : "";
  s += "<figure>\n" +
       svg::correlation_histograms(panels, r.abs_threshold, threshold_label,
                                   "correlation r of the pair (bins of 0.02)",
                                   "Histograms of the correlations of all pairs and of the kept "
                                   "links") +
       "</figure>\n";
  std::string text =
      "How strongly the two variables of a pair go together (r from -1, opposite, through 0, "
      "unrelated, to +1, together), counted in bins of 0.02: on top for every pair before "
      "pruning, below for the links that were kept, each with its own count axis. Unrelated "
      "variables form the hump around 0; links kept far out on both sides are the strong "
      "positive and negative associations.";
  // The sentence is left out when there is no cut and when the cut is above 1, which no
  // correlation reaches.
  if (r.abs_threshold > 0.0 && r.abs_threshold <= 1.0) {
    text += " The dashed red lines mark the |r| cut: kept links lie outside them.";
  }
  s += caption(text);
  return s + "</section>\n";
}

std::string degrees_section(const HtmlReport& r) {
  std::string s = section_open("degrees", "How many links each variable has");
  // Bins that double: 1, 2-3, 4-7, 8-15, ...
  std::vector<svg::Bar> bars;
  // Starting at 1 leaves out variables without links, which doubling from 0 could not get past
  // anyway; the caption reports them instead. hi is clipped to the largest degree so that the sum
  // stays inside the vector, but the label keeps the full width of the bin: with a largest degree
  // of 5, the third bin adds up degrees 4 and 5 and is still labelled 4-7.
  for (std::size_t lo = 1; lo < r.nodes_by_degree.size(); lo *= 2) {
    const std::size_t hi = std::min(2 * lo - 1, r.nodes_by_degree.size() - 1);
    std::uint64_t count = 0;
    for (std::size_t d = lo; d <= hi; ++d) count += r.nodes_by_degree[d];
    // lo equals 2 * lo - 1 only for lo = 1, whose bin holds a single degree and is labelled 1
    // rather than 1-1.
    const std::string label = lo == 2 * lo - 1
                                  ? std::to_string(lo)
                                  : std::to_string(lo) + "-" + std::to_string(2 * lo - 1);
    bars.push_back({label, static_cast<double>(count), svg::group_digits(count)});
  }
  // Entry 0 counts the variables without a link. The vector is empty when describe_network() has
  // not filled it, hence the test before reading it.
  const std::uint64_t isolated = r.nodes_by_degree.empty() ? 0 : r.nodes_by_degree[0];
  s += "<figure>\n" +
       svg::log_bar_chart(bars, "variables (log scale: each grid line is 10 times the last)",
                          "Degree distribution of the kept network", false) +
       "</figure>\n";
  s += caption(
      "Each bar counts the variables whose number of kept links (their degree, on the left) "
      "falls in its bin; the bins double in width (1, 2-3, 4-7, ...), so that a network of a "
      "few links per variable and one with hubs of thousands both fit, and the count axis is "
      "logarithmic. Many variables with few links and a long tail of a few hubs with very many "
      "is the shape often reported for gene networks; one tall bar in the middle means that "
      "most variables have about the same number of links. " +
      (isolated == 0 ? std::string("Every variable kept at least one link.")
                     : svg::group_digits(isolated) +
                           " variable(s) kept no link at all and are not counted."));
  return s + "</section>\n";
}

// Width of a hub's label as drawn (11.5 px bold), from above: wide letters
// take up to 9 px.
double label_width(const std::string& text) {
  std::size_t characters = 0;
  // Counts characters rather than bytes: in UTF-8 each byte of the form 10xxxxxx continues a
  // character and is skipped, so an accented two-byte letter counts once. A label of 4 characters
  // is taken to be 36 px wide.
  for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1u : 0u;
  return 9.0 * static_cast<double>(characters);
}

std::string drawing(const HtmlReport& r) {
  // The nodes fill the box inside a margin that leaves room for the largest
  // circle; hub labels go right of their node, or left of it where they
  // would leave the box, and below it near the top.
  const double margin = 14.0;
  svg::Canvas c(kDrawingWidth, kDrawingHeight, "The network around the top hubs");
  // Positions arrive as 0 to 1 on both axes. x maps them to 14 .. 746 and y to 24 .. 586: the top
  // keeps 10 px more than the other sides, as hub labels sit above their nodes.
  auto x = [&](double u) { return margin + u * (kDrawingWidth - 2.0 * margin); };
  auto y = [&](double v) { return margin + 10.0 + v * (kDrawingHeight - 2.0 * margin - 10.0); };
  for (const DrawnLink& l : r.drawn_links) {
    const double a = strength(l.r);
    // The sign of r picks the colour and |r| the width: -0.85 gives "link neg w3", 0.5 gives "link
    // pos w2" and 0.3 gives "link pos w1". For NaN strength() returns -1, so such a link gets the
    // thinnest line.
    std::string cls = l.r < 0.0f ? "link neg" : "link pos";
    cls += a >= 0.8 ? " w3" : (a >= 0.5 ? " w2" : " w1");
    c.line(x(r.drawn_nodes[l.a].x), y(r.drawn_nodes[l.a].y), x(r.drawn_nodes[l.b].x),
           y(r.drawn_nodes[l.b].y), cls);
  }
  // Hubs last, so that they are drawn on top; labels after every node.
  for (const bool hubs : {false, true}) {
    for (const DrawnNode& n : r.drawn_nodes) {
      if (n.hub != hubs) continue;
      // The logarithm keeps large hubs in proportion: a partner with 9 links gets 2.2 + 1.2 = 3.4
      // px and a hub with 99 links 4 + 2.4 = 6.4 px. Even a degree of 999999 gives a hub only 11.2
      // px, still less than the 14 px margin, so circles do not leave the box.
      const double radius = (n.hub ? 4.0 : 2.2) + 1.2 * std::log10(1.0 + n.degree);
      const std::string cls = std::string(n.hub ? "node hub" : "node") + group_class(n.group);
      std::string tip = named(n.name, n.label) + ": " + std::to_string(n.degree) + " link(s)";
      // Group numbers start at 1 and group_names at offset 0, hence the - 1 below. A group without
      // a name is left out of the tip.
      if (n.group > 0 && static_cast<std::size_t>(n.group) <= r.group_names.size()) {
        tip += ", " + r.group_names[static_cast<std::size_t>(n.group) - 1];
      }
      c.circle(x(n.x), y(n.y), radius, cls, tip);
    }
  }
  for (const DrawnNode& n : r.drawn_nodes) {
    if (!n.hub) continue;
    const std::string text = cut_text(n.label.empty() ? n.name : n.label, kHubLabel);
    const double width = label_width(text);
    const double cx = x(n.x), cy = y(n.y);
    // The label starts 7 px right of the centre unless its estimated width would carry it past 758
    // px. For a node at 700, a label of 4 characters ends at 743 and stays on the right; one of 8
    // characters would end at 779, so it is anchored at its end, 7 px left of the centre.
    const bool right = cx + 7.0 + width <= kDrawingWidth - 2.0;
    const double ty = cy - 6.0 - 12.0 >= 2.0 ? cy - 6.0 : cy + 16.0;
    c.text(right ? cx + 7.0 : cx - 7.0, ty, text, "hub-label", right ? "start" : "end");
  }
  // finish() is called on an rvalue, so c counts as used up and nothing may be drawn on it
  // afterwards.
  return std::move(c).finish();
}

std::string hubs_section(const HtmlReport& r) {
  std::string s = section_open("hubs", "The top hubs");
  // These two flags decide whether a column exists, in the header as well as in each row. Both
  // places must test the same flag, or the cells would slip under the wrong headings.
  const bool grouped = !r.group_names.empty();
  const bool labelled = !r.labels.empty();
  s += "<table id=\"hub-table\">\n<tr><th class=\"num\">rank</th><th>variable</th>";
  if (labelled) s += "<th>label</th>";
  if (grouped) s += "<th>" + svg::escape(r.group_kind) + "</th>";
  s += "<th class=\"num\">degree</th><th class=\"num\">sumw</th><th class=\"num\">cc</th></tr>\n";
  for (std::size_t k = 0; k < r.hubs.size(); ++k) {
    const ReportHub& h = r.hubs[k];
    s += "<tr><td class=\"num\">" + std::to_string(k + 1) + "</td><td>" +
         svg::escape(cut_text(h.name, kPageName)) + "</td>";
    if (labelled) s += "<td>" + svg::escape(cut_text(h.label, kPageName)) + "</td>";
    if (grouped) s += "<td>" + svg::escape(h.group) + "</td>";
    s += "<td class=\"num\">" + std::to_string(h.degree) + "</td><td class=\"num\">" +
         value_or_dash(h.sumw, 3) + "</td><td class=\"num\">" + value_or_dash(h.cc, 3) +
         "</td></tr>\n";
  }
  s += "</table>\n";
  // sumw and cc are computed differently for each kind of weights, so the caption has to name the
  // kind the run used.
  const std::string weights = r.cc_kind == ClusteringWeights::kWeighted
                                  ? "computed on the kept correlations (--cc weighted)"
                                  : "computed on the 0/1 pattern of kept links";
  s += caption(
      "The " + std::to_string(r.hubs.size()) +
      " variables with the most kept links. degree: number of kept links; sumw: the sum of the "
      "links among its partners, counted both ways (" +
      weights +
      "); cc: clustering coefficient, the share of pairs of its partners that are linked to each "
      "other too (1: its partners form a tight group; near 0: it bridges otherwise unrelated "
      "variables; - when it has fewer than two partners).");
  s += "<figure id=\"hub-network\">\n" + drawing(r);
  s += "<figcaption><span class=\"key line pos\"></span>positive correlation"
       "<span class=\"key line neg\"></span>negative correlation";
  if (grouped) {
    // Key g + 1 belongs to group_names[g], the same numbering from 1 that group_colour() uses for
    // the nodes, so legend and drawing agree. Groups beyond kGroupColours share one colour and
    // therefore one key.
    for (std::size_t g = 0; g < r.group_names.size() && g < kGroupColours; ++g) {
      s += "<span class=\"key kg" + std::to_string(g + 1) + "\"></span>" +
           svg::escape(r.group_names[g]);
    }
    if (r.group_names.size() > kGroupColours) {
      s +=
          "<span class=\"key kgx\"></span>modules " + std::to_string(kGroupColours + 1) + " and on";
    }
    s += "<span class=\"key node\"></span>in no module";
  } else {
    s += "<span class=\"key hub\"></span>hub<span class=\"key node\"></span>partner";
  }
  s += "<br>\n";
  s += svg::escape(
      "The network around " + std::to_string(r.drawn_hubs) + " hubs (large, named" +
      (grouped ? ", dark outline" : "") +
      "): the best-connected variables, skipping any that is a partner of a hub already "
      "taken, so that one dense group does not fill the picture. Each hub is drawn with its " +
      std::to_string(r.partners_per_hub) + " most strongly correlated partners at most: " +
      std::to_string(r.drawn_nodes.size()) + " variables and " +
      (r.drawn_links.size() < r.links_among_drawn
           ? "the " + svg::group_digits(r.drawn_links.size()) + " strongest of the " +
                 svg::group_digits(r.links_among_drawn)
           : "the " + svg::group_digits(r.drawn_links.size())) +
      " kept links among them (thicker: stronger). Linked variables are pulled together "
      "and the others pushed apart, so groups of variables that go together show as clusters; "
      "the distances themselves carry no meaning; the picture is stretched to fill the box. "
      "Hover over a node for its name; the list below names every hub's drawn partners.");
  s += "</figcaption>\n</figure>\n";
  s += "<ul id=\"hub-partners\" class=\"partners\">\n";
  // The numbers in hub_partners are offsets into r.drawn_nodes, not into r.names, so they are
  // valid only together with the drawing of the same describe_network() call.
  for (const auto& [hub, partners] : r.hub_partners) {
    const DrawnNode& h = r.drawn_nodes[hub];
    std::string list;
    for (const std::size_t p : partners) {
      const DrawnNode& q = r.drawn_nodes[p];
      list += (list.empty() ? "" : ", ") + named(q.name, q.label);
    }
    s += "<li><b>" + svg::escape(named(h.name, h.label)) + "</b> (" +
         std::to_string(partners.size()) +
         " drawn partner(s), strongest first): " + svg::escape(list) + "</li>\n";
  }
  s += "</ul>\n";
  return s + "</section>\n";
}

std::string modules_section(const HtmlReport& r) {
  std::string s = section_open("modules", "Recovering the planted modules");
  std::vector<svg::PercentGroup> groups;
  for (const RecoveryRow& row : r.recovery) {
    // Precision and recall share the numerator kept_within and differ in what they divide by. With
    // 80 links kept, 60 of them inside a module, and 300 pairs inside modules, precision is 75 and
    // recall 20. A zero denominator gives a bar of height 0 here, while the table below shows a
    // dash for it through percent().
    const double precision =
        row.kept > 0 ? 100.0 * static_cast<double>(row.kept_within) / static_cast<double>(row.kept)
                     : 0.0;
    const double recall = row.within_pairs > 0 ? 100.0 * static_cast<double>(row.kept_within) /
                                                     static_cast<double>(row.within_pairs)
                                               : 0.0;
    groups.push_back({row.name, {precision, recall}});
  }
  s += "<figure>\n" +
       svg::percent_bar_chart(groups,
                              {"kept links that lie inside a planted module",
                               "pairs inside a module that are kept as links"},
                              {"precision", "recall"},
                              "How each rule recovers the planted modules") +
       "</figure>\n";
  s += "<table id=\"recovery-table\">\n<tr><th>rule</th><th class=\"num\">links kept</th>"
       "<th class=\"num\">inside a module</th><th class=\"num\">module pairs kept</th>"
       "<th class=\"num\">modules held together</th></tr>\n";
  for (const RecoveryRow& row : r.recovery) {
    s += "<tr><td>" + svg::escape(row.name) + "</td><td class=\"num\">" +
         svg::group_digits(row.kept) + "</td><td class=\"num\">" +
         svg::group_digits(row.kept_within) + " (" + percent(row.kept_within, row.kept, 1) +
         ")</td><td class=\"num\">" + percent(row.kept_within, row.within_pairs, 1) + " of " +
         svg::group_digits(row.within_pairs) + "</td><td class=\"num\">" +
         std::to_string(row.modules_held) + " of " + std::to_string(row.modules) + "</td></tr>\n";
  }
  s += "</table>\n";
  s += caption(
      "The demo plants groups of variables driven by a shared hidden factor (modules) among "
      "unrelated noise variables, so the right answer is known. Each row is one tolerance rule, "
      "alone or followed by one filter (--fdr Q: links whose false-discovery q-value over all "
      "pairs is at most Q; --min-abs R: links with |r| of at least R; 'no pruning': the filter "
      "alone). Green: of the links kept, the "
      "share joining two members of one module (high means few false links). Red: of all pairs "
      "of members of one module, the share kept as links (high means the modules survive "
      "whole). 'Modules held together': modules whose members stay "
      "connected through links inside the module.");
  return s + "</section>\n";
}

}  // namespace

std::string tool_version() { return VELK_VERSION; }

// Prepares one argument of the command line for the page, converting before cutting so that the
// limit applies to the text as shown. The result still has to be escaped.
std::string page_argument(const std::string& text) {
  return cut_text(recorded_text(text), kPageArgument);
}

void check_demo_html_path(const std::string& path) {
  // An empty path means that no page was asked for and passes. The check throws before anything is
  // rendered, as page and tables would otherwise mix in one stream.
  if (!path.empty() && names_standard_output(path)) {
    throw UsageError("--html " + path +
                     ": velk demo prints its tables on standard output, so the page needs a file "
                     "name (e.g. --html demo.html)");
  }
}

// Bins the correlations of all pairs and of the kept links. It reads only the cells above the
// diagonal, so each pair counts once; adj must have the same order as cor. Each block counts into
// its own element of parts, so the threads need no lock, and since the counts are integers their
// sum is the same for every thread count.
CorrelationCounts count_correlations(const MatrixBuffer& cor, const MatrixBuffer& adj,
                                     unsigned threads) {
  const auto n = static_cast<std::size_t>(cor.order());
  // Column blocks of about equal cell count above the diagonal: column j
  // holds j of them, so block k ends where j^2 reaches (k + 1) / blocks of n^2.
  const std::size_t blocks = n < 2 ? 0 : std::min<std::size_t>(n - 1, 8 * std::max(threads, 1u));
  // Column 0 has no cell above the diagonal, so the first block starts at column 1, and the last
  // edge keeps its initial value n. For n = 1000 and one thread the 8 blocks have the edges 1,
  // 353, 500, 612, 707, 790, 866, 935 and 1000: wide where columns are short and narrow where they
  // are long.
  std::vector<std::size_t> edge(blocks + 1, n);
  edge[0] = 1;
  for (std::size_t k = 1; k < blocks; ++k) {
    const double share = static_cast<double>(k) / static_cast<double>(blocks);
    // The lower bound of the clamp keeps the edges in rising order, so blocks cannot overlap and
    // no column is counted twice.
    edge[k] = std::clamp(static_cast<std::size_t>(static_cast<double>(n) * std::sqrt(share)),
                         edge[k - 1], n);
  }
  std::vector<CorrelationCounts> parts(blocks);
  run_queue(std::max(threads, 1u), blocks, [&](std::size_t k) {
    CorrelationCounts& part = parts[k];
    for (std::size_t j = edge[k]; j < edge[k + 1]; ++j) {
      const float* cor_column = cor.data() + j * n;
      const float* adj_column = adj.data() + j * n;
      for (std::size_t i = 0; i < j; ++i) {
        const float r = cor_column[i];
        // Skips the pair in both histograms, so a link is never counted as kept without being
        // counted among all pairs.
        if (std::isnan(r)) continue;
        const std::size_t b = bin_of(r);
        ++part.all[b];
        const float kept = adj_column[i];
        // A pruned link is stored as 0. NaN differs from 0 as well, so it needs its own test to
        // stay out of the kept bins.
        if (kept != 0.0f && !std::isnan(kept)) ++part.kept[bin_of(kept)];
      }
    }
  });
  CorrelationCounts total;
  for (const CorrelationCounts& part : parts) {
    for (std::size_t b = 0; b < kCorrelationBins; ++b) {
      total.all[b] += part.all[b];
      total.kept[b] += part.kept[b];
    }
  }
  return total;
}

// Derives everything the page shows about the pruned network: degree counts, the hub table, the
// drawing and the strongest links. names, the vectors in stats and, unless it is empty, groups
// need one entry per variable in the order of adj. Fields filled by an earlier call are reset, so
// the function can be run again on the same report.
void describe_network(const MatrixBuffer& adj, const NodeStats& stats,
                      const std::vector<std::string>& names, const std::vector<int>& groups,
                      HtmlReport& report) {
  const auto n = static_cast<std::size_t>(adj.order());
  std::int32_t most = 0;
  for (const std::int32_t d : stats.degree) most = std::max(most, d);
  // The index is the degree, so the vector needs one entry more than the largest degree. Degrees
  // 0, 1, 1 and 3 give the counts 1, 2, 0, 1. Without variables one entry of 0 remains.
  report.nodes_by_degree.assign(static_cast<std::size_t>(most) + 1, 0);
  for (const std::int32_t d : stats.degree) ++report.nodes_by_degree[static_cast<std::size_t>(d)];

  // Hubs by degree, ties in input order.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return stats.degree[a] > stats.degree[b]; });
  // order is sorted by falling degree, so the first variable without a link ends the count.
  // Variables from order[linked] on are left out of the hub table and of the choice of hubs.
  std::size_t linked = 0;
  while (linked < n && stats.degree[order[linked]] > 0) ++linked;
  auto group_of = [&](std::size_t v) { return groups.empty() ? 0 : groups[v]; };
  auto label_of = [&](std::size_t v) {
    return v < report.labels.size() ? report.labels[v] : std::string();
  };
  report.names = names;
  report.links = 0;
  // Each link adds 1 to the degree of both its ends, hence the division by 2 below: degrees 1, 2,
  // 2 and 1 add up to 6 and stand for 3 links. The sum is formed in 64 bits because it can outgrow
  // a single degree's type.
  for (const std::int32_t d : stats.degree) report.links += static_cast<std::uint64_t>(d);
  report.links /= 2;
  // Separates two cases: an empty string when the run has no groups at all, and "none" when it has
  // groups but this variable belongs to none of them or to one without a name.
  auto group_name = [&](std::size_t v) -> std::string {
    const int g = group_of(v);
    if (g <= 0 || static_cast<std::size_t>(g) > report.group_names.size()) {
      return groups.empty() ? "" : "none";
    }
    return report.group_names[static_cast<std::size_t>(g) - 1];
  };
  report.hubs.clear();
  for (std::size_t k = 0; k < std::min(kTopHubs, linked); ++k) {
    const std::size_t v = order[k];
    report.hubs.push_back(
        {names[v], stats.degree[v], stats.sumw[v], stats.cc[v], group_name(v), label_of(v)});
  }

  // The drawing: hubs, then each hub's strongest partners. The hubs are the
  // best-connected variables that are not partners of a better-connected hub
  // already chosen, so that one dense module does not fill the picture alone;
  // when there are too few of those, the next by degree fill the places.
  std::vector<std::size_t> hubs;
  std::vector<bool> chosen(n, false);
  // The first pass skips variables linked to a hub already taken, the second drops that condition,
  // and chosen keeps the second from taking a hub twice. If A has 9 links, B has 8 and is linked
  // to A, and C has 5 and is linked to neither, the first pass takes A and C, and B comes in only
  // if places are left after all others were tried.
  for (const bool apart : {true, false}) {
    for (std::size_t k = 0; k < linked && hubs.size() < kDrawnHubs; ++k) {
      const std::size_t v = order[k];
      if (chosen[v]) continue;
      const bool near = std::any_of(hubs.begin(), hubs.end(),
                                    [&](std::size_t h) { return adj.at(v, h) != 0.0f; });
      if (apart && near) continue;
      chosen[v] = true;
      hubs.push_back(v);
    }
  }
  report.drawn_hubs = hubs.size();
  // Shares the places left by the hubs evenly, rounding down, so hubs and partners together never
  // exceed kMaxDrawnNodes. 8 hubs get 29 partners each, 3 hubs get 79; without hubs the test
  // avoids a division by zero.
  report.partners_per_hub =
      report.drawn_hubs > 0 ? (kMaxDrawnNodes - report.drawn_hubs) / report.drawn_hubs : 0;
  std::vector<std::size_t> drawn;
  std::vector<std::size_t> slot(n, n);  // offset in `drawn`, or n
  // Gives a variable its offset in drawn the first time it is asked for and ignores repeats, so a
  // partner shared by two hubs is drawn once.
  auto draw = [&](std::size_t v) {
    if (slot[v] == n) {
      slot[v] = drawn.size();
      drawn.push_back(v);
    }
  };
  // The hubs must go in before any partner: the offsets below hubs.size() in drawn are then
  // exactly the hubs, and the code that fills drawn_nodes tells hubs from partners by that alone.
  for (const std::size_t hub : hubs) draw(hub);
  for (const std::size_t hub : hubs) {
    std::vector<std::size_t> partners;
    for (std::size_t i = 0; i < n; ++i) {
      if (i != hub && adj.at(i, hub) != 0.0f) partners.push_back(i);
    }
    const std::size_t take = std::min(report.partners_per_hub, partners.size());
    // Only the first take entries are needed in order, so the rest is left unsorted. Equal
    // strengths are ordered by variable number, which makes the choice of partners repeatable, and
    // NaN links come last.
    std::partial_sort(partners.begin(), partners.begin() + static_cast<std::ptrdiff_t>(take),
                      partners.end(), [&](std::size_t a, std::size_t b) {
                        const double sa = strength(adj.at(a, hub)), sb = strength(adj.at(b, hub));
                        return sa != sb ? sa > sb : a < b;
                      });
    for (std::size_t p = 0; p < take; ++p) draw(partners[p]);
  }
  // Every link among the drawn variables, strongest first; of those, each
  // variable's strongest link is drawn, then the next strongest up to
  // kMaxDrawnLinks in all, so that no drawn variable is left without a link.
  std::vector<DrawnLink> among;
  for (std::size_t b = 1; b < drawn.size(); ++b) {
    for (std::size_t a = 0; a < b; ++a) {
      const float r = adj.at(drawn[a], drawn[b]);
      if (r != 0.0f) among.push_back({a, b, r});
    }
  }
  // Links of equal strength keep the order in which the loops above found them, so the same
  // network always gives the same drawing.
  std::stable_sort(among.begin(), among.end(), [](const DrawnLink& p, const DrawnLink& q) {
    return strength(p.r) > strength(q.r);
  });
  report.links_among_drawn = among.size();
  std::vector<char> taken(among.size(), 0), has_link(drawn.size(), 0);
  std::size_t chosen_links = 0;
  // Links come strongest first, so the first one that reaches a variable is its strongest. A link
  // is taken as soon as one of its ends has none: with A-B at 0.9, B-C at 0.8 and A-C at 0.7, this
  // pass takes A-B for both ends and B-C for C, and leaves A-C to the next loop.
  for (std::size_t k = 0; k < among.size(); ++k) {
    if (!has_link[among[k].a] || !has_link[among[k].b]) {
      taken[k] = 1;
      has_link[among[k].a] = has_link[among[k].b] = 1;
      ++chosen_links;
    }
  }
  // Fills up with the strongest links not yet taken. chosen_links carries on from the pass above,
  // so kMaxDrawnLinks limits both passes together.
  for (std::size_t k = 0; k < among.size() && chosen_links < kMaxDrawnLinks; ++k) {
    if (!taken[k]) {
      taken[k] = 1;
      ++chosen_links;
    }
  }
  // Only variables with a drawn link are drawn (all of them, as chosen).
  std::vector<std::size_t> place(drawn.size(), drawn.size());
  // kept_nodes lists offsets in drawn in rising order, and place is its inverse. The links are
  // renumbered through place, so that their ends a and b index report.drawn_nodes and no longer
  // drawn. A taken link has marked both its ends in has_link, so both have a place.
  std::vector<std::size_t> kept_nodes;
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    if (has_link[k]) {
      place[k] = kept_nodes.size();
      kept_nodes.push_back(k);
    }
  }
  report.drawn_links.clear();
  for (std::size_t k = 0; k < among.size(); ++k) {
    if (taken[k]) report.drawn_links.push_back({place[among[k].a], place[among[k].b], among[k].r});
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (const DrawnLink& l : report.drawn_links) pairs.emplace_back(l.a, l.b);
  // Returns one point per kept node in the same order, so where[k] belongs to kept_nodes[k]. The
  // pairs must already carry the new numbers, as force_layout() uses them as offsets into its own
  // nodes.
  std::vector<Point> where = force_layout(kept_nodes.size(), pairs);
  // Stretch the layout to fill the box on both axes (its aspect carries no
  // meaning, and a long thin layout would leave most of the box empty).
  if (!where.empty()) {
    double x_lo = where[0].x, x_hi = where[0].x, y_lo = where[0].y, y_hi = where[0].y;
    for (const Point& p : where) {
      x_lo = std::min(x_lo, p.x);
      x_hi = std::max(x_hi, p.x);
      y_lo = std::min(y_lo, p.y);
      y_hi = std::max(y_hi, p.y);
    }
    for (Point& p : where) {
      // An axis along which the nodes do not spread would divide by about zero, so its nodes are
      // all put in the middle: a layout that is one horizontal line gets y = 0.5 throughout.
      p.x = x_hi - x_lo > 1e-12 ? (p.x - x_lo) / (x_hi - x_lo) : 0.5;
      p.y = y_hi - y_lo > 1e-12 ? (p.y - y_lo) / (y_hi - y_lo) : 0.5;
    }
  }
  // Weak links first, so that the strong ones are drawn over them.
  std::reverse(report.drawn_links.begin(), report.drawn_links.end());
  report.drawn_nodes.clear();
  // The earlier value only served to share out the partners. It is counted again here from the
  // nodes that are really drawn, which is the number the figure caption gives.
  report.drawn_hubs = 0;
  for (std::size_t k = 0; k < kept_nodes.size(); ++k) {
    // Three numberings meet here: k is the offset in drawn_nodes, kept_nodes[k] the offset in
    // drawn, and v the variable's offset in adj, names and stats.
    const std::size_t v = drawn[kept_nodes[k]];
    const bool hub = kept_nodes[k] < hubs.size();
    report.drawn_hubs += hub ? 1u : 0u;
    report.drawn_nodes.push_back(
        {names[v], where[k].x, where[k].y, stats.degree[v], hub, group_of(v), label_of(v)});
  }
  // Each hub's drawn partners, strongest first, for the list under the drawing.
  report.hub_partners.clear();
  for (std::size_t h = 0; h < report.drawn_nodes.size(); ++h) {
    if (!report.drawn_nodes[h].hub) continue;
    std::vector<std::pair<double, std::size_t>> partners;
    // Searches the drawn links rather than adj, so the list names exactly those partners that have
    // a line to the hub in the picture, among them partners chosen for another hub and other hubs.
    // The links stand weakest first by now, which is why the result is sorted again.
    for (const DrawnLink& l : report.drawn_links) {
      if (l.a == h || l.b == h) partners.emplace_back(strength(l.r), l.a == h ? l.b : l.a);
    }
    std::stable_sort(partners.begin(), partners.end(),
                     [](const auto& p, const auto& q) { return p.first > q.first; });
    std::vector<std::size_t> list;
    for (const auto& p : partners) list.push_back(p.second);
    report.hub_partners.emplace_back(h, list);
  }
  // The strongest links of the whole network, ties in edge-list order.
  report.strongest.clear();
  std::vector<ReportLink> best;
  // Orders by falling strength, then by a, then by b. No two links compare as equal, so which
  // links make the list, and in what order, does not depend on how the heap arranges them.
  auto stronger = [](const ReportLink& p, const ReportLink& q) {
    const double sp = strength(p.r), sq = strength(q.r);
    if (sp != sq) return sp > sq;
    return p.a != q.a ? p.a < q.a : p.b < q.b;
  };
  for (std::size_t j = 1; j < n; ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      const float r = adj.at(i, j);
      if (r == 0.0f || std::isnan(r)) continue;
      const ReportLink link{i, j, r};
      // Holds the best links so far in a heap of at most kStrongestLinks, so the full link list is
      // never stored. With stronger as the comparison the heap keeps its weakest link at the
      // front, and a new link has to beat only that one to get in.
      if (best.size() < kStrongestLinks) {
        best.push_back(link);
        std::push_heap(best.begin(), best.end(), stronger);
      } else if (stronger(link, best.front())) {
        // pop_heap moves the weakest link to the back, where the new one overwrites it, and
        // push_heap restores the heap. All three steps are needed before front() may be read
        // again.
        std::pop_heap(best.begin(), best.end(), stronger);
        best.back() = link;
        std::push_heap(best.begin(), best.end(), stronger);
      }
    }
  }
  // A heap is only partly ordered; this puts the strongest link first, as the ranks in
  // strongest_section() require.
  std::sort(best.begin(), best.end(), stronger);
  report.strongest = best;
}

// Copies the modules found into the report and prepares their summary. Modules are numbered from 1
// to found.count, and 0 marks a variable in no module. found.module and stats.degree must follow
// the order of the variables in adj.
void describe_modules(const MatrixBuffer& adj, const NodeStats& stats, const RunModules& modules,
                      HtmlReport& report) {
  const host::ModuleResult& found = modules.found;
  report.has_modules = true;
  report.module_of = found.module;
  report.module_count = found.count;
  report.unassigned = static_cast<std::uint64_t>(
      std::count(found.module.begin(), found.module.end(), std::int32_t{0}));
  report.module_settings = modules.settings;
  report.modularity = found.modularity;
  report.modules = summarise_modules(adj, found.module, found.count, stats.degree);
  // Shortens only the table. module_count, module_of and group_names keep all modules, so the
  // drawing and the list of strongest links can still name module 31.
  if (report.modules.size() > kListedModules) report.modules.resize(kListedModules);
  report.group_kind = "module";
  report.group_names.clear();
  // Module m gets its name at offset m - 1, the layout that describe_network() and drawing()
  // assume when they look a group up.
  for (std::int32_t m = 1; m <= found.count; ++m) {
    report.group_names.push_back("module " + std::to_string(m));
  }
}

// Builds the page as one string from the finished report and computes no network figures itself.
// Sections for warnings, strongest links, found modules and recovery appear only when the report
// has data for them; the others are always there.
std::string render_html_report(const HtmlReport& r) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // The page loads nothing: a browser that honours this refuses to fetch.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
      svg::escape(r.title) + " report</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  page += "<h1>" + svg::escape(r.title) + " report</h1>\n";
  page +=
      "<p class=\"lead\">A network of correlations, pruned by triplets of variables: one "
      "page, no internet needed.</p>\n";
  // The order of the sections is part of their text: the warnings ask to be read before the
  // figures, and the caption of the found modules refers to the drawing above, so it has to follow
  // hubs_section().
  page += run_section(r);
  if (!r.warnings.empty()) page += warnings_section(r);
  page += stages_section(r);
  page += correlations_section(r);
  page += degrees_section(r);
  if (!r.strongest.empty()) page += strongest_section(r);
  page += hubs_section(r);
  if (r.has_modules) page += found_modules_section(r);
  if (!r.recovery.empty()) page += modules_section(r);
  page +=
      "<footer id=\"end\">Written by " + svg::escape(r.title) + ".</footer>\n</body>\n</html>\n";
  return page;
}

// Renders the whole page before the first byte goes to out, so an exception while it is being
// built leaves out without a partial page.
void write_html_report(const HtmlReport& report, OutputFile& out) {
  out.write(render_html_report(report));
}

}  // namespace velk::cli
