#include "pieces.h"

#include <algorithm>

#include "velk.h"

namespace velk::host {

std::uint64_t triplets_of(std::int64_t n, std::int64_t x) noexcept {
  if (x < 1 || x > n - 2) return 0;
  const auto above = static_cast<std::uint64_t>(n - x);
  return above * (above - 1) / 2;
}

std::uint64_t triplets_between(std::int64_t n, std::int64_t first, std::int64_t last) noexcept {
  std::uint64_t total = 0;
  for (std::int64_t x = first; x < last; ++x) total += triplets_of(n, x);
  return total;
}

NodeRange all_first_nodes(std::int64_t n) noexcept { return {1, std::max<std::int64_t>(1, n - 1)}; }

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
    while (x < range.last && (done < target || p == pieces)) {
      const std::int64_t end = std::min<std::int64_t>(range.last, x + VELK_LIST_PIECE);
      done += triplets_between(n, x, end);
      x = end;
    }
    out.push_back({start, x});
  }
  return out;
}

namespace {

// Offsets into xlist[first, last) where runs of equal triplet count end, as
// cut_by_triplets cuts a range of first nodes; appends `pieces` offsets.
void cut_list(std::int64_t n, const std::int32_t* xlist, std::size_t first, std::size_t last,
              std::size_t pieces, std::vector<std::size_t>& bounds) {
  std::uint64_t total = 0;
  for (std::size_t k = first; k < last; ++k) total += triplets_of(n, xlist[k]);
  std::size_t at = first;
  std::uint64_t done = 0;
  for (std::size_t p = 1; p <= pieces; ++p) {
    const std::uint64_t target = total / pieces * p + total % pieces * p / pieces;
    while (at < last && (done < target || p == pieces)) {
      const std::size_t end = std::min<std::size_t>(last, at + VELK_LIST_PIECE);
      for (; at < end; ++at) done += triplets_of(n, xlist[at]);
    }
    bounds.push_back(at);
  }
}

}  // namespace

std::vector<std::size_t> cut_list_for_threads(std::int64_t n, const std::int32_t* xlist,
                                              std::size_t nx, unsigned threads) {
  const std::size_t head_pieces = std::max(1u, threads);
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < nx; ++k) total += triplets_of(n, xlist[k]);
  const auto head_triplets = static_cast<std::uint64_t>(static_cast<double>(total) * kHeadShare);
  std::size_t split = 0;
  for (std::uint64_t done = 0; split < nx && done < head_triplets;) {
    const std::size_t end = std::min<std::size_t>(nx, split + VELK_LIST_PIECE);
    for (; split < end; ++split) done += triplets_of(n, xlist[split]);
  }
  std::vector<std::size_t> bounds{0};
  cut_list(n, xlist, 0, split, head_pieces, bounds);
  cut_list(n, xlist, split, nx, (head_pieces + 1) / 2, bounds);
  // Drop the pieces without a triplet.
  std::vector<std::size_t> kept{0};
  for (std::size_t b = 1; b < bounds.size(); ++b) {
    std::uint64_t triplets = 0;
    for (std::size_t k = kept.back(); k < bounds[b]; ++k) triplets += triplets_of(n, xlist[k]);
    if (triplets > 0) {
      kept.push_back(bounds[b]);
    } else if (b + 1 == bounds.size()) {
      // Entries past the last piece with triplets visit none: no call needs them.
    } else {
      kept.back() = bounds[b];  // skip the empty piece
    }
  }
  return kept;
}

}  // namespace velk::host
