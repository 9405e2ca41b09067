/*
 * Turns the facts gathered during a run into one JSON document, and supplies some of those facts.
 * Input facts are picked from the list of files already read, option values from the parsed
 * command line and peak memory from /proc; a RunRecord can hold them all, and run_record_json
 * writes it out. Optional parts that were not used become null, so the top-level keys are the same
 * for every run. Nothing here keeps state between calls.
 */
#include "run_record.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "errors.h"
#include "names.h"

namespace velk::cli {

// Looks for an entry whose path equals `path` exactly and takes its size and hash; without one,
// `path` is treated as a directory and the sizes under it are added up. If nothing matches either
// way, size stays 0 and the hash empty. facts.files gets the full list in each case, files from
// elsewhere included.
InputFacts describe_input(const std::string& path, const std::vector<InputFacts>& read) {
  InputFacts facts;
  facts.path = path;
  facts.files = read;
  bool found = false;
  for (const InputFacts& file : read) {
    if (file.path == path) {
      facts.size = file.size;
      facts.sha256 = file.sha256;
      found = true;
    }
  }
  if (!found) {
    // The slash makes only whole directory names match: "data" gives the prefix "data/", which
    // takes in "data/a.tsv" but not "data2/a.tsv". A path that already ends in a slash is used as
    // it is.
    const std::string inside = path.empty() || path.back() == '/' ? path : path + "/";
    for (const InputFacts& file : read) {
      if (file.path.compare(0, inside.size(), inside) == 0) facts.size += file.size;
    }
  }
  return facts;
}

std::string run_record_json(const RunRecord& r) {
  // ordered_json writes keys in the order they are first assigned, where plain json would sort
  // them, so the order of the statements below is the order in the document.
  nlohmann::ordered_json j;
  j["program"] = r.program;
  j["version"] = r.version;
  // Text from the command line need not be UTF-8, which JSON text must be:
  // it is written with the lossless escape of recorded_text. Names are UTF-8
  // already (the readers refuse others).
  nlohmann::ordered_json command_line = nlohmann::ordered_json::array();
  for (const std::string& word : r.command_line) command_line.push_back(recorded_text(word));
  j["command_line"] = command_line;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const InputFacts& f : r.input.files) {
    // A braced list whose items are all pairs starting with a string becomes a JSON object, so
    // each push adds one object to the array.
    files.push_back({{"path", recorded_text(f.path)}, {"size", f.size}, {"sha256", f.sha256}});
  }
  j["input"] = {{"path", recorded_text(r.input.path)},
                {"size", r.input.size},
                {"sha256", r.input.sha256},
                {"files", files}};
  j["input_kind"] = r.input_kind;
  j["method"] = r.method;
  nlohmann::ordered_json dropped = nlohmann::ordered_json::array();
  for (const auto& d : r.variables_dropped)
    dropped.push_back({{"name", d.name}, {"reason", d.reason}});
  j["variables"] = {{"kept", r.variables_kept},
                    {"dropped", r.variables_dropped.size()},
                    {"dropped_names", dropped}};
  nlohmann::ordered_json observations_dropped = nlohmann::ordered_json::array();
  for (const std::string& name : r.observations_dropped) {
    observations_dropped.push_back(recorded_text(name));  // observation names are not checked
  }
  j["observations"] = {{"kept", r.observations_kept},
                       {"dropped", r.observations_dropped.size()},
                       {"dropped_names", observations_dropped}};
  nlohmann::ordered_json options = nlohmann::ordered_json::object();
  // These are keys of an object: a name that occurs twice keeps its first place but takes the
  // later value.
  for (const auto& [name, value] : r.options) options[name] = recorded_text(value);
  j["options"] = options;
  nlohmann::ordered_json links = nlohmann::ordered_json::array();
  for (const auto& s : r.links) links.push_back({{"stage", s.stage}, {"links", s.links}});
  j["links"] = links;
  if (r.fdr_abs_r_threshold) {
    // JSON has no infinity: no pair within the level gives null.
    j["fdr"] = {{"abs_r_threshold", std::isfinite(*r.fdr_abs_r_threshold)
                                        ? nlohmann::ordered_json(*r.fdr_abs_r_threshold)
                                        : nlohmann::ordered_json(nullptr)},
                {"pairs_within", r.fdr_pairs_kept}};
  } else {
    // Null here means that no threshold was set, which differs from an object whose
    // abs_r_threshold is null.
    j["fdr"] = nullptr;
  }
  if (r.selection) {
    const auto& sel = *r.selection;
    j["select"] = {{"method",
                    "first-order partial correlation, Fisher z, Benjamini-Hochberg; pairs closing "
                    "triangles; second- and third-order steps"},
                   {"level", sel.level},
                   {"cut", sel.benjamini_hochberg ? "Benjamini-Hochberg" : "largest estimated F1"},
                   {"links_tested", sel.tested},
                   {"pairs_added", sel.added},
                   {"pairs_added_kept", sel.added_kept},
                   {"second_order_removed", sel.second_order_removed},
                   {"third_order_removed", sel.third_order_removed},
                   {"links_kept", sel.kept},
                   {"p_threshold", sel.p_threshold},
                   {"min_abs_partial_kept", std::isfinite(sel.min_partial)
                                                ? nlohmann::ordered_json(sel.min_partial)
                                                : nlohmann::ordered_json(nullptr)}};
  } else {
    j["select"] = nullptr;
  }
  j["top_k"] = r.top_k != 0 ? nlohmann::ordered_json(r.top_k) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json times = nlohmann::ordered_json::object();
  // Stages are keys here, unlike in the links array above: two entries with the same stage would
  // leave only the later time.
  for (const auto& t : r.times) times[t.stage] = t.seconds;
  j["seconds"] = times;
  j["threads"] = r.threads;
  j["ranks"] = r.ranks;
  j["kernel"] = r.kernel;
  j["pruning_path"] = r.pruning_path;
  j["block"] = r.block > 0 ? nlohmann::ordered_json(r.block) : nlohmann::ordered_json(nullptr);
  j["peak_memory_bytes"] = r.peak_memory;
  j["kernels_compiled"] = r.kernels_compiled;
  if (r.modules) {
    const RecordModules& m = *r.modules;
    j["modules"] = {
        {"algorithm", m.algorithm}, {"resolution", m.resolution}, {"seed", m.seed},
        {"count", m.count},         {"unassigned", m.unassigned}, {"modularity", m.modularity}};
  } else {
    j["modules"] = nullptr;
  }
  // Warnings may quote paths from the command line, which need not be UTF-8.
  nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
  for (const std::string& w : r.warnings) warnings.push_back(recorded_text(w));
  j["warnings"] = warnings;
  // Every string above is UTF-8 (escaped or checked when read), so nothing
  // is replaced; were one not, the record would show U+FFFD for its bad
  // bytes rather than lose a finished run.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Scans for the VmHWM line, whose figure is in kibibytes: "VmHWM: 2048 kB" gives 2048 * 1024 =
// 2097152. If the file cannot be opened, the first getline fails and the result is 0; a figure
// that cannot be parsed gives 0 too.
std::uint64_t process_peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::uint64_t kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  return 0;
}

std::vector<std::pair<std::string, std::string>> option_values(const CLI::App& app) {
  std::vector<std::pair<std::string, std::string>> values;
  for (const CLI::Option* opt : app.get_options()) {
    // The first long name is preferred, then the first short one; a positional such as INPUT has
    // neither and goes by its own name.
    std::string name = !opt->get_lnames().empty()   ? opt->get_lnames().front()
                       : !opt->get_snames().empty() ? opt->get_snames().front()
                                                    : opt->get_name(true, false);
    if (name.empty() || name == "help" || name == "h") continue;
    std::string value;
    // An option that takes no values is a flag, so when absent it is recorded as "false" rather
    // than "none".
    const bool flag = opt->get_items_expected_max() == 0;
    if (opt->count() > 0) {
      if (flag) {
        value = "true";
      } else {
        for (const std::string& part : opt->results()) value += (value.empty() ? "" : " ") + part;
      }
    } else if (flag) {
      value = "false";
    } else {
      value = opt->get_default_str();
      if (value.empty()) value = "none";
    }
    values.emplace_back(name, value);
  }
  return values;
}

}  // namespace velk::cli
