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

}  // namespace velk::host
