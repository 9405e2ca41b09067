// Cutting one pruning job into pieces of equal work and running them on threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "matrix_buffer.h"
#include "progress.h"

namespace velk::cli {

// Triplets visited by first node x in a matrix of order n: (n - x)(n - x - 1)/2.
std::uint64_t triplets_of(std::int64_t n, std::int64_t x);

// Triplets visited by the first nodes first .. last - 1.
std::uint64_t triplets_between(std::int64_t n, std::int64_t first, std::int64_t last);

// A contiguous run of first nodes: first .. last - 1 (node numbers from 1).
struct NodeRange {
  std::int64_t first;
  std::int64_t last;
  bool empty() const noexcept { return first >= last; }
};

// The first nodes 1 .. n - 2, the only ones that visit a triplet.
NodeRange all_first_nodes(std::int64_t n);

// Cuts `range` into `pieces` contiguous runs of (nearly) equal triplet count,
// in order. Pieces are whole runs of VELK_LIST_PIECE nodes (but the last), the
// unit velk_ handles at full speed; a piece ends at the first such boundary
// where the running count reaches its share, so pieces may be empty when one
// run outweighs a share.
std::vector<NodeRange> cut_by_triplets(std::int64_t n, NodeRange range, std::size_t pieces);

// The pieces `threads` threads prune `range` in: one per thread over the first
// 90 % of the range's triplets, in equal triplet counts, then one per two
// threads over the rest, all taken in order from a shared queue. velk_ decides
// each link against its third nodes until one condemns it, but a call knows
// nothing of the others: a link whose third nodes lie in several pieces is
// tried again in each, so fewer, longer pieces do less work (at n = 10000, 15
// and 30 pieces of equal triplet count make 1.34 and 1.50 times the link
// evaluations of one call: Prune/piece_evaluations in velk_bench_pruning).
// The late pieces are light, since few links lie above their first nodes, so
// threads that finish early even out the rest. On 15 threads (AMD EPYC,
// n = 10000) this cut pruned 15-20 % faster than two pieces per thread and as
// fast as one per thread.
inline constexpr double kHeadShare = 0.9;
std::vector<NodeRange> cut_for_threads(std::int64_t n, NodeRange range, unsigned threads);

// Prunes the triplets whose first node lies in one of `pieces` with velk_
// under rule code `rule`: `threads` threads take the pieces, in order, from a
// shared queue, all writing the one shared adj (velk_ only ever stores +0.0f,
// so the result is the same for every thread count and every order of the
// pieces). Progress counts triplets as pieces end.
void prune_pieces(const MatrixBuffer& cor, MatrixBuffer& adj, const std::vector<NodeRange>& pieces,
                  std::int32_t rule, unsigned threads, Progress& progress);

// prune_pieces over `range` cut by cut_for_threads.
void prune_range(const MatrixBuffer& cor, MatrixBuffer& adj, NodeRange range, std::int32_t rule,
                 unsigned threads, Progress& progress);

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
};
std::vector<MemoryStage> memory_plan(const MemoryPlanRequest& request);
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

// Refuses, with an InputError saying how much is needed, which stage needs it
// and what lowers it (`hint`), a plan whose peak exceeds allocatable_memory()
// plus `held`, the bytes of the plan the process holds already (an input read
// before its size was known).
void check_memory_plan(const std::vector<MemoryStage>& plan, std::uint64_t variables,
                       const std::string& hint, std::uint64_t held = 0);

}  // namespace velk::cli
