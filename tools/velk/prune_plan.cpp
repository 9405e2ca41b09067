/*
 * Splits the first nodes of a pruning job into contiguous pieces of similar triplet count and has
 * a queue of threads run velk_ on them. prune_range() cuts the range with cut_by_triplets() and
 * hands the pieces to prune_pieces(), whose workers share cor, adj and one list of node numbers.
 * Work is measured in triplets because a low first node visits far more of them than a high one.
 */
#include "prune_plan.h"

#include <algorithm>
#include <numeric>

#include "parallel.h"
#include "velk.h"

namespace velk::cli {

std::uint64_t triplets_of(std::int64_t n, std::int64_t x) {
  // Past this guard n - x is at least 2, so the unsigned product cannot wrap. For n = 5 the first
  // nodes 1, 2 and 3 give 6, 3 and 1, together the 10 triples of 5 nodes.
  if (x < 1 || x > n - 2) return 0;
  const auto above = static_cast<std::uint64_t>(n - x);
  return above * (above - 1) / 2;
}

std::uint64_t triplets_between(std::int64_t n, std::int64_t first, std::int64_t last) {
  std::uint64_t total = 0;
  for (std::int64_t x = first; x < last; ++x) total += triplets_of(n, x);
  return total;
}

NodeRange all_first_nodes(std::int64_t n) { return {1, std::max<std::int64_t>(1, n - 1)}; }

std::vector<NodeRange> cut_by_triplets(std::int64_t n, NodeRange range, std::size_t pieces) {
  std::vector<NodeRange> out;
  if (pieces == 0) return out;
  const std::uint64_t total = triplets_between(n, range.first, range.last);
  out.reserve(pieces);
  std::int64_t x = range.first;
  std::uint64_t done = 0;
  for (std::size_t p = 1; p <= pieces; ++p) {
    // Piece p ends where the running count reaches floor(total * p / pieces),
    // formed without overflowing total * p. Pieces grow by whole runs of
    // VELK_LIST_PIECE entries, which velk_ takes together at full speed.
    const std::uint64_t target = total / pieces * p + total % pieces * p / pieces;
    const std::int64_t start = x;
    // The last piece ignores its target and takes all that is left, even nodes that add no
    // triplets, so the pieces cover the whole range.
    while (x < range.last && (done < target || p == pieces)) {
      const std::int64_t end = std::min<std::int64_t>(range.last, x + VELK_LIST_PIECE);
      done += triplets_between(n, x, end);
      x = end;
    }
    out.push_back({start, x});
  }
  return out;
}

std::size_t chunk_count(NodeRange range, unsigned threads) {
  const auto entries =
      static_cast<std::size_t>(std::max<std::int64_t>(0, range.last - range.first));
  return std::min(entries, kChunksPerThread * std::max(1u, threads));
}

void prune_pieces(const MatrixBuffer& cor, MatrixBuffer& adj, const std::vector<NodeRange>& pieces,
                  std::int32_t rule, unsigned threads, Progress& progress) {
  const std::int32_t n = cor.order();
  std::vector<std::int32_t> xlist(static_cast<std::size_t>(std::max(n, 0)));
  std::iota(xlist.begin(), xlist.end(), 1);
  run_queue(threads, pieces.size(), [&](std::size_t k) {
    const NodeRange piece = pieces[k];
    if (piece.empty()) return;
    const std::int32_t* first = xlist.data() + (piece.first - 1);
    const auto count = static_cast<std::int32_t>(piece.last - piece.first);
    velk_(cor.data(), adj.data(), &n, first, &count, &rule);
    progress.advance(triplets_between(n, piece.first, piece.last));
  });
}

void prune_range(const MatrixBuffer& cor, MatrixBuffer& adj, NodeRange range, std::int32_t rule,
                 unsigned threads, Progress& progress) {
  if (range.empty()) return;
  prune_pieces(cor, adj, cut_by_triplets(cor.order(), range, chunk_count(range, threads)), rule,
               threads, progress);
}

}  // namespace velk::cli
