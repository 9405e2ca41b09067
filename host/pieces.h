// Runs of first nodes and their triplet counts: the pieces of the list that
// velk_ takes triplet by triplet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velk::host {

// Triplets visited by first node x in a matrix of order n: (n - x)(n - x - 1)/2.
std::uint64_t triplets_of(std::int64_t n, std::int64_t x) noexcept;

// Triplets visited by the first nodes first .. last - 1.
std::uint64_t triplets_between(std::int64_t n, std::int64_t first, std::int64_t last) noexcept;

// A contiguous run of first nodes: first .. last - 1 (node numbers from 1).
struct NodeRange {
  std::int64_t first;
  std::int64_t last;
  bool empty() const noexcept { return first >= last; }
};

// The first nodes 1 .. n - 2, the only ones that visit a triplet.
NodeRange all_first_nodes(std::int64_t n) noexcept;

// Cuts `range` into `pieces` contiguous runs of (nearly) equal triplet count,
// in order. Pieces are whole runs of VELK_LIST_PIECE nodes (but the last), the
// unit velk_ handles at full speed; a piece ends at the first such boundary
// where the running count reaches its share, so pieces may be empty when one
// run outweighs a share.
std::vector<NodeRange> cut_by_triplets(std::int64_t n, NodeRange range, std::size_t pieces);

// Cuts a list of first nodes (any order, repeats allowed) for `threads`
// threads: one piece per thread over the first 90 % of its triplets, in
// equal triplet counts, then one per two threads over the rest, each piece a
// contiguous run of the list in whole runs of VELK_LIST_PIECE entries (but the
// last). velk_ decides each link of a call against its third nodes until one
// condemns it, but knows nothing of other calls: a link whose third nodes lie
// in several pieces is tried again in each, so fewer, longer pieces do less
// work; the light last pieces even out the threads. Returns the boundaries of
// the pieces that hold triplets, as offsets into the list: piece k is
// [bounds[k], bounds[k + 1]).
inline constexpr double kHeadShare = 0.9;
std::vector<std::size_t> cut_list_for_threads(std::int64_t n, const std::int32_t* xlist,
                                              std::size_t nx, unsigned threads);

}  // namespace velk::host
