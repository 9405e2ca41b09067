// Pruning on threads, the memory a run needs and the path it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "matrix_buffer.h"
#include "progress.h"
#include "prune_engine.h"

namespace velk::cli {

// Prunes adj over every first node with the host engine under rule code
// `rule`, on up to `threads` threads, deciding the work units of `share`
// only (velk-mpi's ranks each take one); warns when not every thread could
// start. Progress shows the work done, in triplets.
host::PruneFacts prune_matrix(const MatrixBuffer& cor, MatrixBuffer& adj, std::int32_t rule,
                              unsigned threads, Progress& progress, host::WorkShare share = {});

// The size of a table, estimated from its line count and its header's
// fields without reading a value (a table with quoted line breaks is
// estimated too large, which errs on the safe side).
struct TableShape {
  std::uint64_t variables = 0;
  std::uint64_t observations = 0;
  std::uint64_t file_bytes = 0;
};

// Throws nothing: an unreadable file, or one that is not a regular file (a
// pipe or a device, which only the reader may consume), gives an empty shape
// (the reader then says what is wrong). `separator` is '\t', ',' or 0 for the
// header's choice.
TableShape estimate_shape(const std::string& path, char separator, bool transpose);

// The bytes a run holds at the peak of each stage, for n variables.
struct MemoryStage {
  std::string what;  // "pruning", "writing --edges", ...
  std::uint64_t bytes = 0;
};
struct MemoryPlanRequest {
  TableShape shape;             // of the input as read
  std::uint64_t kept = 0;       // variables left for correlation (--top-variable)
  std::uint64_t read_peak = 0;  // known peak of reading, or 0: from the shape
  bool correlation_input = false;
  unsigned threads = 1;
  bool nodes = false;
  bool edges = false;
  bool graphml = false;
  bool significance = false;  // --max-p or --fdr
  bool select = false;        // --select auto
};
std::vector<MemoryStage> memory_plan(const MemoryPlanRequest& request);

// The stages of a run of an expression table pruned by blocks of `block`
// variables: the read as memory_plan has it, then the standardised table
// (8 n m bytes, in place of the values) beside host::blocked_bytes (the rows
// of two blocks, a block pair's removal flags, each thread's scratch) and the
// correlation's 500 KB per thread. The kept network, 8 bytes per kept link
// (16 more per link while the node statistics run), is not known before the
// run and is not counted.
std::vector<MemoryStage> blocked_memory_plan(const MemoryPlanRequest& request, std::int64_t block);
std::uint64_t memory_peak(const std::vector<MemoryStage>& plan);

// "1.5 GB": decimal units, as df -H shows them.
std::string bytes_shown(std::uint64_t bytes);

// How much more this process may allocate, and what sets that: the smallest
// of RLIMIT_AS and RLIMIT_DATA (less what is mapped already and `reserved`
// bytes of address space that is not memory, such as thread stacks), the cgroup's
// memory limit (less what the group holds) and the memory the system has
// available (with free swap). No limit gives UINT64_MAX.
struct MemoryLimit {
  std::uint64_t bytes = UINT64_MAX;
  std::string source;
};
MemoryLimit allocatable_memory(std::uint64_t reserved);

// The bytes of memory this process holds now (its resident set).
std::uint64_t resident_memory();

// What check_memory_plan checks a plan against: allocatable_memory() with a
// margin for what plans leave out, plus `held`.
MemoryLimit memory_limit(std::uint64_t held = 0);

// Refuses, with an InputError saying how much is needed, which stage needs it
// and what lowers it (`hint`), a plan whose peak exceeds allocatable_memory()
// plus `held`, the bytes of the plan the process holds already (an input read
// before its size was known).
void check_memory_plan(const std::vector<MemoryStage>& plan, std::uint64_t variables,
                       const std::string& hint, std::uint64_t held = 0);

// The checks of a run's memory against its plan, and the path it takes, for
// the settings of `velk prune` (prune_command.h).
struct PruneSettings;

// The first option of the run that needs the whole pruned matrix (or the
// matrix as input), or "" when the run may prune by blocks.
std::string needs_full_matrix(const PruneSettings& settings);

// The plan's request for a run of `s` on `threads` threads: what it writes
// and filters (the caller gives the shape and the variables kept).
MemoryPlanRequest memory_request(const PruneSettings& s, unsigned threads);

// The path of a run whose plan is `request`: 0 for the full path, when its
// peak fits both --max-memory and what the process may allocate, else the
// block size of the blocked path, when the run may take it and that fits.
// Otherwise refuses: an InputError as check_memory_plan gives (with a hint at
// what lowers the peak) when the machine is what the run does not fit, a
// UsageError when only --max-memory is. `held`: bytes of the plan's first
// stages the process holds already (the table or matrix of an input read
// before its size was known).
std::int64_t choose_path(const MemoryPlanRequest& request, const PruneSettings& s,
                         bool may_prune_by_blocks, std::uint64_t held = 0);

// Refuses, before any value is read, a text table whose run would not fit in
// the memory the process may allocate (single-cell inputs are checked once
// their header tells their size, through load_expression's plan), and sets
// `block` to the path choose_path takes. False when the size cannot be told
// before the read (gzip, a stream, a device): check_read_memory then checks
// the run once the input is read.
bool check_run_memory(const PruneSettings& s, unsigned threads, bool may_prune_by_blocks,
                      std::int64_t& block);

// Refuses, before the correlation, a run whose table (or matrix) has been
// read but whose size could not be known before: the rest of the plan must
// fit beside the `held` bytes it holds. Returns the path choose_path takes.
std::int64_t check_read_memory(const PruneSettings& s, unsigned threads, std::uint64_t variables,
                               std::uint64_t observations, std::uint64_t held,
                               bool may_prune_by_blocks = false);

// What a read that ran out of memory says: the input it was reading.
[[noreturn]] void out_of_memory_reading(const std::string& input);

}  // namespace velk::cli
