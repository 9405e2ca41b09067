// Local clustering: neighbour flags, neighbour-value sums, coefficients.
//
// The fast path builds the whole neighbour flag matrix F first, n x n bits
// (n^2 / 8 bytes, a 32nd of the matrix), in one pass that reads the matrix
// once in memory order: each column y gives the bits adj(b, y) != 0, and
// F = C | C^T is then formed by transposing 64 x 64 bit tiles, so both
// triangles are read once and contiguously. The sums follow: nodes with few
// neighbours receive their non-zero cells during one more pass over the
// matrix in memory order (sum_scatter); nodes with many sum masked runs of
// their neighbours' columns, 64 nodes at a time so that every column fetched
// from memory serves them all (sum_group). A 0/1 matrix with a symmetric
// pattern is summed by counting bits instead, which is exact and so gives the
// same bits as the lane order.
//
// Scratch is obtained once per call and released before return. When F
// cannot be obtained the list path (one n-element list) is used, and when
// that cannot be obtained either, the no-scratch path: all three give the
// same bits.
#include <bit>
#include <memory>
#include <new>

#include "common/matrix.h"
#include "summaries/localcc_kernels.h"
#include "summaries/localcc_nodes.h"
#include "summaries/localcc_stages.h"
#include "summaries/summaries.h"

namespace velk {
namespace {

using detail::cell;
using detail::is_neighbour;
using detail::kLccLanes;
using detail::neighbours;
using detail::write_coefficients;

// Transposes a 64 x 64 bit matrix in place: afterwards bit c of a[r] is the
// former bit r of a[c]. Six rounds, each swapping the off-diagonal blocks of
// every 2j x 2j tile.
void transpose64(std::uint64_t* a) noexcept {
  std::uint64_t m = 0x00000000FFFFFFFFull;
  for (int j = 32; j != 0; j >>= 1, m ^= m << j) {
    for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const std::uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
      a[k] ^= t << j;
      a[k | j] ^= t;
    }
  }
}

void local_clustering_flags(const detail::LocalccKernels& kernels, const float* adj, std::int64_t n,
                            float* cc, float* sumw, std::int32_t* degree, std::uint64_t* f,
                            double* lanes) noexcept {
  const std::int64_t words = detail::lcc_words(n);
  const bool binary = detail::lcc_column_masks(kernels, adj, n, 0, n, f);
  bool symmetric = true;
  for (std::int64_t u = 0; u < words; ++u) {
    symmetric = detail::lcc_symmetrise_tiles(f, n, u) && symmetric;
  }
  std::uint64_t* dense = f + n * words;
  std::uint64_t* sparse = dense + words;
  detail::lcc_degrees(f, n, 0, words, degree, dense, sparse);
  if (binary && symmetric) {
    detail::lcc_binary_sums(kernels, f, f, n, 0, words, degree, sumw);
  } else {
    bool any_sparse = false;
    for (std::int64_t w = 0; w < words; ++w) any_sparse = any_sparse || sparse[w] != 0;
    if (any_sparse) detail::lcc_sparse_sums(kernels, adj, n, f, sparse, 0, words, lanes, sumw);
    for (std::int64_t g = 0; g < words; ++g) {
      if (dense[g] != 0) detail::lcc_dense_sums(kernels, adj, n, f, dense, g, sumw);
    }
  }
  write_coefficients(n, cc, sumw, degree);
}

// The lane sums of node i from its packed neighbour list v (lane of row b is
// (b - 1) mod 16), or, when v is null, by rescanning row and column i.
double lane_sum(const float* adj, std::int64_t n, std::int64_t i, const std::int32_t* v,
                std::int64_t k) noexcept {
  double lanes[kLccLanes] = {};
  if (v != nullptr) {
    for (std::int64_t a = 0; a < k; ++a) {
      const float* column = adj + cell(1, v[a], n);
      for (std::int64_t b = 0; b < k; ++b) {
        lanes[(v[b] - 1) % kLccLanes] += static_cast<double>(column[v[b] - 1]);
      }
    }
  } else {
    for (std::int64_t va = 1; va <= n; ++va) {
      if (!is_neighbour(adj, n, i, va)) continue;
      for (std::int64_t vb = 1; vb <= n; ++vb) {
        if (is_neighbour(adj, n, i, vb)) {
          lanes[(vb - 1) % kLccLanes] += static_cast<double>(adj[cell(vb, va, n)]);
        }
      }
    }
  }
  return detail::fold_lanes(lanes);
}

void local_clustering_per_node(const float* adj, std::int64_t n, float* cc, float* sumw,
                               std::int32_t* degree, std::int32_t* v) noexcept {
  for (std::int64_t i = 1; i <= n; ++i) {
    const std::int64_t k = neighbours(adj, n, i, v);
    degree[i - 1] = static_cast<std::int32_t>(k);
    if (k > 1) sumw[i - 1] = static_cast<float>(lane_sum(adj, n, i, v, k));
  }
  write_coefficients(n, cc, sumw, degree);
}

}  // namespace

namespace detail {

bool lcc_column_masks(const LocalccKernels& kernels, const float* adj, std::int64_t n,
                      std::int64_t y0, std::int64_t y1, std::uint64_t* f) noexcept {
  return kernels.column_masks(adj, n, lcc_words(n), y0, y1, f);
}

bool lcc_symmetrise_tiles(std::uint64_t* f, std::int64_t n, std::int64_t u) noexcept {
  const std::int64_t words = lcc_words(n);
  bool symmetric = true;
  std::uint64_t x[64];
  std::uint64_t y[64];
  const std::int64_t rows_u = n - 64 * u < 64 ? n - 64 * u : 64;
  for (std::int64_t v = u; v < words; ++v) {
    const std::int64_t rows_v = n - 64 * v < 64 ? n - 64 * v : 64;
    // x: the tile of nodes 64u.. and bits 64v..; y: nodes 64v.., bits 64u..
    for (std::int64_t r = 0; r < 64; ++r) {
      x[r] = r < rows_u ? f[(64 * u + r) * words + v] : 0;
      y[r] = r < rows_v ? f[(64 * v + r) * words + u] : 0;
    }
    transpose64(x);  // now bits 64u.. of nodes 64v..: the cells adj(64v + r, 64u + t)
    transpose64(y);  // now bits 64v.. of nodes 64u..: the cells adj(64u + r, 64v + t)
    for (std::int64_t r = 0; r < rows_u; ++r) {
      const std::uint64_t c = f[(64 * u + r) * words + v];
      symmetric = symmetric && c == y[r];
      f[(64 * u + r) * words + v] = c | y[r];
    }
    if (u != v) {
      for (std::int64_t r = 0; r < rows_v; ++r) f[(64 * v + r) * words + u] |= x[r];
    }
  }
  return symmetric;
}

void lcc_degrees(const std::uint64_t* f, std::int64_t n, std::int64_t w0, std::int64_t w1,
                 std::int32_t* degree, std::uint64_t* dense, std::uint64_t* sparse) noexcept {
  const std::int64_t words = lcc_words(n);
  for (std::int64_t w = w0; w < w1; ++w) dense[w] = sparse[w] = 0;
  const std::int64_t x1 = 64 * w1 < n ? 64 * w1 : n;
  for (std::int64_t x = 64 * w0; x < x1; ++x) {
    std::int64_t k = 0;
    for (std::int64_t w = 0; w < words; ++w) k += std::popcount(f[x * words + w]);
    degree[x] = static_cast<std::int32_t>(k);
    const std::uint64_t bit = std::uint64_t{1} << (x % 64);
    if (k <= 1) continue;  // sumw(x) stays as passed
    if (k * kLccDenseDivisor > n) {
      dense[x / 64] |= bit;
    } else {
      sparse[x / 64] |= bit;
    }
  }
}

void lcc_binary_sums(const LocalccKernels& kernels, const std::uint64_t* f, const std::uint64_t* c,
                     std::int64_t n, std::int64_t w0, std::int64_t w1, const std::int32_t* degree,
                     float* sumw) noexcept {
  // Every value summed is 0 or 1 and every partial sum an integer no larger
  // than k^2 < 2^53 (k < 9.4e7), so any order gives the exact count, as the
  // lane order does.
  const std::int64_t words = lcc_words(n);
  const std::int64_t x1 = 64 * w1 < n ? 64 * w1 : n;
  for (std::int64_t x = 64 * w0; x < x1; ++x) {
    if (degree[x] > 1) {
      sumw[x] = static_cast<float>(static_cast<double>(kernels.binary_count(words, f, c, x)));
    }
  }
}

void lcc_sparse_sums(const LocalccKernels& kernels, const float* adj, std::int64_t n,
                     const std::uint64_t* f, const std::uint64_t* sparse, std::int64_t w0,
                     std::int64_t w1, double* lanes, float* sumw) noexcept {
  const std::int64_t x0 = 64 * w0;
  const std::int64_t x1 = 64 * w1 < n ? 64 * w1 : n;
  for (std::int64_t l = 0; l < kLccLanes; ++l) {
    for (std::int64_t x = x0; x < x1; ++x) lanes[l * n + x] = 0.0;
  }
  kernels.sum_scatter(adj, n, lcc_words(n), f, sparse, w0, w1, lanes);
  for (std::int64_t x = x0; x < x1; ++x) {
    if ((sparse[x / 64] >> (x % 64)) & 1) {
      double node[kLccLanes];
      for (std::int64_t l = 0; l < kLccLanes; ++l) node[l] = lanes[l * n + x];
      sumw[x] = static_cast<float>(fold_lanes(node));
    }
  }
}

void lcc_dense_sums(const LocalccKernels& kernels, const float* adj, std::int64_t n,
                    const std::uint64_t* f, const std::uint64_t* dense, std::int64_t g,
                    float* sumw) noexcept {
  double acc[kLccGroup * kLccLanes];
  kernels.sum_group(adj, n, lcc_words(n), f, dense, g, acc);
  for (std::uint64_t m = dense[g]; m != 0; m &= m - 1) {
    const std::int64_t t = std::countr_zero(m);
    sumw[g * 64 + t] = static_cast<float>(fold_lanes(acc + t * kLccLanes));
  }
}

}  // namespace detail

void local_clustering(const detail::LocalccKernels& kernels, const float* adj, std::int32_t n,
                      float* cc, float* sumw, std::int32_t* degree) noexcept {
  const std::int64_t order = detail::order_of(n);
  if (order == 0) return;
  const std::int64_t words = (order + 63) / 64;
  // Obtained once per call, released on return: the flag matrix (n x words)
  // with two node sets (words each), and 16 lane sums per node.
  const std::unique_ptr<std::uint64_t[]> f(
      new (std::nothrow) std::uint64_t[static_cast<std::size_t>(order * words + 2 * words)]);
  const std::unique_ptr<double[]> lanes(
      f == nullptr ? nullptr
                   : new (std::nothrow) double[static_cast<std::size_t>(order * kLccLanes)]);
  if (lanes == nullptr) {
    local_clustering_list(adj, n, cc, sumw, degree);
    return;
  }
  local_clustering_flags(kernels, adj, order, cc, sumw, degree, f.get(), lanes.get());
}

void local_clustering_list(const float* adj, std::int32_t n, float* cc, float* sumw,
                           std::int32_t* degree) noexcept {
  const std::int64_t order = detail::order_of(n);
  if (order == 0) return;
  const std::unique_ptr<std::int32_t[]> v(new (std::nothrow)
                                              std::int32_t[static_cast<std::size_t>(order)]);
  local_clustering_per_node(adj, order, cc, sumw, degree, v.get());
}

void local_clustering_no_scratch(const float* adj, std::int32_t n, float* cc, float* sumw,
                                 std::int32_t* degree) noexcept {
  local_clustering_per_node(adj, detail::order_of(n), cc, sumw, degree, nullptr);
}

}  // namespace velk
