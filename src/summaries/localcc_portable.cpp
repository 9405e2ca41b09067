// Portable local clustering kernels: the definition the other paths match.
//
// The order of every sum is the one stated in summaries.h: lane l = y mod 16
// of the 0-based row y, one running double per lane, the neighbour a
// ascending outside, the row ascending inside.
#include <atomic>
#include <bit>

#include "summaries/localcc_kernels.h"

namespace velk::detail::portable {
namespace {

bool column_masks(const float* adj, std::int64_t n, std::int64_t words, std::int64_t y0,
                  std::int64_t y1, std::uint64_t* bits) noexcept {
  bool binary = true;
  for (std::int64_t y = y0; y < y1; ++y) {
    const float* column = adj + y * n;
    std::uint64_t* out = bits + y * words;
    for (std::int64_t w = 0; w < words; ++w) {
      const std::int64_t end = w * 64 + 64 < n ? w * 64 + 64 : n;
      std::uint64_t m = 0;
      for (std::int64_t r = w * 64; r < end; ++r) {
        const float v = column[r];
        // NaN != 0 is true: a NaN cell is a link.
        m |= static_cast<std::uint64_t>(v != 0.0f) << (r - w * 64);
        binary = binary && (v == 0.0f || v == 1.0f);
      }
      out[w] = m;
    }
  }
  return binary;
}

void sum_group(const float* adj, std::int64_t n, std::int64_t words, const std::uint64_t* f,
               const std::uint64_t* dense, std::int64_t g, double* acc) noexcept {
  const std::int64_t x0 = g * kLccGroup;
  const std::int64_t x1 = x0 + kLccGroup < n ? x0 + kLccGroup : n;
  for (std::int64_t k = 0; k < (x1 - x0) * kLccLanes; ++k) acc[k] = 0.0;
  // a ascending outside: F is symmetric, so the group nodes that have a as a
  // neighbour are the bits of word g of F(a).
  for (std::int64_t a = 0; a < n; ++a) {
    const std::uint64_t* fa = f + a * words;
    const float* column = adj + a * n;
    for (std::uint64_t members = fa[g] & dense[g]; members != 0; members &= members - 1) {
      const std::int64_t x = x0 + std::countr_zero(members);
      const std::uint64_t* fx = f + x * words;
      double* lanes = acc + (x - x0) * kLccLanes;
      // Rows b in N(x) with adj(b, a) possibly non-zero (b in F(a), which
      // holds every non-zero of column a), ascending.
      for (std::int64_t w = 0; w < words; ++w) {
        for (std::uint64_t m = fx[w] & fa[w]; m != 0; m &= m - 1) {
          const std::int64_t b = w * 64 + std::countr_zero(m);
          lanes[b % kLccLanes] += static_cast<double>(column[b]);
        }
      }
    }
  }
}

void sum_scatter(const float* adj, std::int64_t n, std::int64_t words, const std::uint64_t* f,
                 const std::uint64_t* sparse, std::int64_t w0, std::int64_t w1,
                 double* acc) noexcept {
  for (std::int64_t a = 0; a < n; ++a) {
    const std::uint64_t* fa = f + a * words;
    // A column none of whose neighbours is marked adds to no node.
    std::uint64_t marked = 0;
    for (std::int64_t w = w0; w < w1; ++w) marked |= fa[w] & sparse[w];
    if (marked == 0) continue;
    const float* column = adj + a * n;
    // Every non-zero of column a is in F(a); the cells there that are zero
    // are passed over (adding them would change nothing).
    for (std::int64_t u = 0; u < words; ++u) {
      for (std::uint64_t rows = fa[u]; rows != 0; rows &= rows - 1) {
        const std::int64_t b = u * 64 + std::countr_zero(rows);
        const float v = column[b];
        if (v == 0.0f) continue;
        const std::uint64_t* fb = f + b * words;
        const double d = static_cast<double>(v);
        for (std::int64_t w = w0; w < w1; ++w) {
          for (std::uint64_t xs = fa[w] & fb[w] & sparse[w]; xs != 0; xs &= xs - 1) {
            const std::int64_t x = w * 64 + std::countr_zero(xs);
            acc[(b % kLccLanes) * n + x] += d;
          }
        }
      }
    }
  }
}

std::int64_t binary_count(std::int64_t words, const std::uint64_t* f, const std::uint64_t* c,
                          std::int64_t x) noexcept {
  const std::uint64_t* fx = f + x * words;
  std::int64_t count = 0;
  for (std::int64_t w = 0; w < words; ++w) {
    for (std::uint64_t m = fx[w]; m != 0; m &= m - 1) {
      const std::uint64_t* fa = c + (w * 64 + std::countr_zero(m)) * words;
      for (std::int64_t v = 0; v < words; ++v) count += std::popcount(fx[v] & fa[v]);
    }
  }
  return count;
}

void binary_count_group(std::int64_t n, std::int64_t words, const std::uint64_t* f, std::int64_t g,
                        std::int64_t* own, std::int64_t* acc) noexcept {
  const std::int64_t x0 = 64 * g;
  for (std::int64_t t = 0; t < 64; ++t) own[t] = 0;
  for (std::int64_t a = x0; a < n; ++a) {
    const std::uint64_t* fa = f + a * words;
    // Bit t: node x0 + t is a neighbour of a (F is symmetric); only x <= a.
    std::uint64_t m = fa[g];
    if (a - x0 < 63) m &= (std::uint64_t{2} << (a - x0)) - 1;
    std::int64_t to_a = 0;
    for (; m != 0; m &= m - 1) {
      const std::int64_t t = std::countr_zero(m);
      const std::uint64_t* fx = f + (x0 + t) * words;
      std::int64_t count = 0;
      for (std::int64_t v = 0; v < words; ++v) count += std::popcount(fx[v] & fa[v]);
      own[t] += count;
      if (x0 + t != a) to_a += count;
    }
    if (to_a != 0) std::atomic_ref<std::int64_t>(acc[a]).fetch_add(to_a, std::memory_order_relaxed);
  }
}

}  // namespace

extern const LocalccKernels kLocalccKernels;
const LocalccKernels kLocalccKernels = {Isa::kPortable, column_masks, sum_group,
                                        sum_scatter,    binary_count, binary_count_group};

}  // namespace velk::detail::portable
