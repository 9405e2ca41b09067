// Cutting one pruning job into pieces of equal work and running them on threads.
#pragma once

#include <cstddef>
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

// Chunks per thread. velk_ decides each link against its third nodes until
// one condemns it, but a call knows nothing of the others: a link whose third
// nodes lie in several chunks is tried again in each, so fewer, longer chunks
// do less work. Taken in order, the chunks come heaviest first (a chunk also
// tries every link above its first node against its own nodes, and the
// early chunks have the most such links), and the shared queue evens out the
// rest. On 14 threads at n = 5000 (AMD EPYC), 2 chunks per thread ran 1.6
// times faster than the 8 per thread that suited the triplet-wise kernel,
// and 1 or 3 per thread no faster than 2.
inline constexpr std::size_t kChunksPerThread = 2;

// Number of chunks for `range` on `threads` threads: kChunksPerThread per
// thread, at most one per entry.
std::size_t chunk_count(NodeRange range, unsigned threads);

// Prunes the triplets whose first node lies in one of `pieces` with velk_
// under rule code `rule`: `threads` threads take the pieces, in order, from a
// shared queue, all writing the one shared adj (velk_ only ever stores +0.0f,
// so the result is the same for every thread count and every order of the
// pieces). Progress counts triplets as pieces end.
void prune_pieces(const MatrixBuffer& cor, MatrixBuffer& adj, const std::vector<NodeRange>& pieces,
                  std::int32_t rule, unsigned threads, Progress& progress);

// prune_pieces over `range` cut into chunk_count(range, threads) chunks of
// equal triplet count.
void prune_range(const MatrixBuffer& cor, MatrixBuffer& adj, NodeRange range, std::int32_t rule,
                 unsigned threads, Progress& progress);

}  // namespace velk::cli
