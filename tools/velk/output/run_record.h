// The facts of one `velk prune` run, gathered as the run goes: what was read,
// which options were in force, how many links each stage kept and how long it
// took. `--report FILE` writes them as JSON; other reports read the same
// struct.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::cli {

// What the run read of a file, taken as its bytes were read: a file that
// changes afterwards does not change the record.
struct InputFacts {
  std::string path;        // as given; "-" is standard input
  std::uint64_t size = 0;  // bytes read (the compressed bytes of a gzip file)
  std::string sha256;      // lower-case hex of the bytes read; "" for a directory
  // Every file the run read, INPUT included (a directory's files, --features,
  // --barcodes, --regulators), in the order their ends were reached.
  std::vector<InputFacts> files;
};

// A variable left out of the network, with why: "missing values" or
// "constant".
struct DroppedVariable {
  std::string name;
  std::string reason;
};

// Links left after one stage, in the order the stages ran: "before pruning",
// "after pruning", then one entry per filter given ("sign", "min-abs",
// "max-p", "fdr", "select", "top-k", "regulators").
struct StageLinks {
  std::string stage;
  std::uint64_t links = 0;
};

// Wall time of one stage in seconds: "read", "correlation", "pruning",
// "significance", "output".
struct StageTime {
  std::string stage;
  double seconds = 0.0;
};

// The modules of --modules: how they were found and how many there are.
struct RecordModules {
  std::string algorithm = "leiden, modularity on |r|";
  double resolution = 0.0;
  std::uint64_t seed = 0;
  std::int32_t count = 0;        // modules of two or more variables
  std::uint64_t unassigned = 0;  // variables in no module (module 0)
  double modularity = 0.0;
};

struct RunRecord {
  std::string program = "velk";
  std::string version;
  std::vector<std::string> command_line;  // argv as given, program first
  InputFacts input;
  std::string input_kind;  // "expression" or "correlation"
  std::string method;      // correlation of an expression table
  std::uint64_t variables_kept = 0;
  std::uint64_t observations_kept = 0;  // for a correlation matrix: --observations, or 0
  std::vector<DroppedVariable> variables_dropped;
  std::vector<std::string> observations_dropped;
  // Every option of the command with its value in force, defaults included,
  // in the order of `--help` (flags as "true" / "false").
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<StageLinks> links;
  std::optional<double> fdr_abs_r_threshold;  // smallest |r| kept by --fdr
  std::uint64_t fdr_pairs_kept = 0;           // pairs (pruned or not) with q <= Q
  // --select auto: its level, links tested, pairs added (closing triangles)
  // and of them kept, links the second-order step removed, links kept, the
  // largest p-value and the smallest |partial correlation| kept (+inf: none
  // kept).
  struct Selection {
    double level = 0.0;
    bool benjamini_hochberg = false;  // the cut: BH at level, or the largest estimated F1
    std::uint64_t tested = 0;
    std::uint64_t added = 0;
    std::uint64_t added_kept = 0;
    std::uint64_t second_order_removed = 0;
    std::uint64_t third_order_removed = 0;
    std::uint64_t kept = 0;
    double p_threshold = 0.0;
    double min_partial = 0.0;
  };
  std::optional<Selection> selection;
  std::uint64_t top_k = 0;  // --top-k K, 0: not given
  std::vector<StageTime> times;
  unsigned threads = 0;
  int ranks = 1;
  std::string kernel;                         // pruning kernels chosen: "avx2" or "portable"
  std::string pruning_path = "full";          // "full" or "blocks"
  std::int64_t block = 0;                     // variables per block on the blocked path
  std::vector<std::uint64_t> peak_memory;     // each rank's peak resident bytes (VmHWM)
  std::vector<std::string> kernels_compiled;  // every kernel set built in, portable first
  std::optional<RecordModules> modules;       // with --modules
  std::vector<std::string> warnings;          // as given on stderr, in order
};

// INPUT `path` as the run read it, from `read`, the files read (see
// take_inputs_read in text_input.h): the entry of INPUT itself, or for a
// directory the total size of the files read from it and no hash. Reads no
// file, so it cannot fail after the work.
InputFacts describe_input(const std::string& path, const std::vector<InputFacts>& read);

// The peak resident memory of this process so far (VmHWM of
// /proc/self/status, in bytes); 0 where the system does not tell it.
std::uint64_t process_peak_memory();

// The record as a JSON document (two-space indent, ending in a newline).
std::string run_record_json(const RunRecord& record);

}  // namespace velk::cli

namespace CLI {
class App;
}

namespace velk::cli {

// The options of a parsed (sub)command with their values in force, defaults
// included; options not given and without a default are "none".
std::vector<std::pair<std::string, std::string>> option_values(const CLI::App& app);

}  // namespace velk::cli
