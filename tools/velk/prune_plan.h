// Cutting one pruning job into pieces of equal work and running them on threads.
#pragma once

#include <cstdint>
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

// Prunes the triplets whose first node lies in `range` with velk_ under rule
// code `rule`: the range is cut into chunks of equal triplet count that
// `threads` threads take from a shared queue, all writing the one shared adj
// (velk_ only ever stores +0.0f, so the result is the same for every thread
// count and every order of the chunks). Progress counts triplets as chunks end.
void prune_range(const MatrixBuffer& cor, MatrixBuffer& adj, NodeRange range, std::int32_t rule,
                 unsigned threads, Progress& progress);

}  // namespace velk::cli
