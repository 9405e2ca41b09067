/*
 * Turns the facts of a finished pruning run into the text rows, stage timings, link counts and
 * threshold mark of an HTML report. The record supplies what was read, dropped and timed, the
 * settings supply the rule and filters, and the run facts add the format, preprocessing and
 * triplet count. Rows are name and value pairs in the order they are appended, and those with
 * nothing to say are mostly left out.
 */
#include "run_description.h"

#include <cmath>
#include <string>

#include "names.h"
#include "prune_command.h"
#include "run_record.h"
#include "svg_plot.h"

namespace velk::cli {

// Appends to the report's lists without clearing them, so a second call on the same report would
// repeat its rows.
void describe_run(const RunRecord& r, const PruneSettings& s, const RunFacts& f,
                  HtmlReport& report) {
  report.title = r.program + " prune";
  auto& run = report.run;
  std::string input = page_argument(r.input.path);
  if (!f.format.empty()) input += " (" + f.format + ")";
  // A digest marks a single file; without one, a size above zero is shown with a file count, and a
  // size of zero adds nothing.
  if (!r.input.sha256.empty()) {
    input += ", " + svg::group_digits(r.input.size) + " bytes, SHA-256 " + r.input.sha256;
  } else if (r.input.size > 0) {  // a directory: its files are in the run record
    input += ", " + svg::group_digits(r.input.size) + " bytes in " +
             std::to_string(r.input.files.size()) + " files";
  }
  run.emplace_back("input", input);
  std::string variables = svg::group_digits(r.variables_kept) + " kept";
  if (!r.variables_dropped.empty()) {
    variables += ", " + svg::group_digits(r.variables_dropped.size()) + " dropped (";
    // Caps the row's length: with 7 variables dropped, the count says 7, five are listed with
    // their reasons, and ", ..." stands for the other two.
    constexpr std::size_t kShown = 5;
    for (std::size_t k = 0; k < r.variables_dropped.size() && k < kShown; ++k) {
      if (k > 0) variables += ", ";
      variables +=
          cut_text(r.variables_dropped[k].name, kPageName) + ": " + r.variables_dropped[k].reason;
    }
    if (r.variables_dropped.size() > kShown) variables += ", ...";
    variables += ")";
  }
  run.emplace_back("variables", variables);
  // Zero observations kept means the count is unknown, not that the table was empty.
  std::string observations = r.observations_kept > 0
                                 ? svg::group_digits(r.observations_kept)
                                 : std::string("not known (correlation matrix input)");
  if (!r.observations_dropped.empty()) {
    observations += ", " + svg::group_digits(r.observations_dropped.size()) + " dropped";
  }
  run.emplace_back("observations", observations);
  if (!f.preprocessing.empty()) run.emplace_back("preprocessing", f.preprocessing);
  if (!r.method.empty()) run.emplace_back("correlation", r.method);
  run.emplace_back("tolerance rule",
                   std::string(rule_name(s.rule)) + " of a triplet's three ratios");
  std::string where = std::to_string(r.threads) + " thread(s)";
  // With 4 ranks of 8 threads this reads "4 MPI ranks x 8 thread(s)"; a single rank shows the
  // threads alone.
  if (r.ranks > 1) where = std::to_string(r.ranks) + " MPI ranks x " + where;
  run.emplace_back("ran on", where + ", pruning kernel " + r.kernel);
  run.emplace_back("triplets visited", svg::group_digits(f.triplets));
  // Every option in force, defaults included; flags that are off and
  // outputs not asked for are left out.
  std::string options;
  for (const auto& [name, value] : r.options) {
    if (name == "INPUT" || value == "none" || value == "false") continue;
    if (!options.empty()) options += "  ";
    options += "--" + name;
    // A value of "true" marks a flag, shown by its name alone; other values follow the name.
    if (value != "true") options += " " + page_argument(value);
  }
  run.emplace_back("options", options);
  std::string command;
  for (const std::string& word : r.command_line) {
    command += (command.empty() ? "" : " ") + page_argument(word);
  }
  // Cut after joining, so the limit holds for the whole line and not for each word.
  command = cut_text(command, kPageCommandLine);
  if (!command.empty()) run.emplace_back("command line", command);
  run.emplace_back("version", r.program + " " + r.version);
  for (const StageTime& t : r.times) {
    // The output stage is still running while the page is written.
    if (t.stage != "output" && !(t.stage == "filters" && r.links.size() <= 2)) {
      report.stage_seconds.emplace_back(t.stage, t.seconds);
    }
  }
  for (const StageLinks& stage : r.links) {
    report.stages.emplace_back(stage.stage == "before pruning" ? "all pairs" : stage.stage,
                               stage.links);
  }
  // The |r| cut that the filters imply: --min-abs, or the one --fdr found,
  // whichever is higher.
  if (!std::isnan(s.filters.min_abs) && s.filters.min_abs > 0.0) {
    report.abs_threshold = s.filters.min_abs;
    report.threshold_source = "--min-abs";
  }
  // (No pair passing --fdr gives an infinite cut: nothing to mark.)
  if (r.fdr_abs_r_threshold && std::isfinite(*r.fdr_abs_r_threshold) &&
      *r.fdr_abs_r_threshold > report.abs_threshold) {
    report.abs_threshold = *r.fdr_abs_r_threshold;
    report.threshold_source = "--fdr " + svg::format_number(s.filters.fdr, 6);
  }
  report.cc_kind = s.cc;
}

}  // namespace velk::cli
