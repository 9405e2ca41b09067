#include <memory>
#include <new>

#include "common/matrix.h"
#include "summaries/summaries.h"

namespace velk {
namespace {

using detail::cell;

// j is a neighbour of i when either cell of the pair is non-zero; NaN != 0,
// so a NaN cell makes its two nodes neighbours.
bool is_neighbour(const float* adj, std::int64_t n, std::int64_t i, std::int64_t j) noexcept {
  return adj[cell(i, j, n)] != 0.0f || adj[cell(j, i, n)] != 0.0f;
}

// Sum of adj(v(b), v(a)) over all ordered pairs of the packed neighbour list
// v, a outer and b inner, accumulated in double in that order.
double neighbour_sum(const float* adj, std::int64_t n, const std::int32_t* v,
                     std::int64_t k) noexcept {
  double s = 0.0;
  for (std::int64_t a = 0; a < k; ++a) {
    const float* column = adj + cell(1, v[a], n);
    for (std::int64_t b = 0; b < k; ++b) s += static_cast<double>(column[v[b] - 1]);
  }
  return s;
}

// The same sum in the same order, finding neighbours by rescanning row and
// column i instead of reading a packed list.
double neighbour_sum_scanning(const float* adj, std::int64_t n, std::int64_t i) noexcept {
  double s = 0.0;
  for (std::int64_t va = 1; va <= n; ++va) {
    if (!is_neighbour(adj, n, i, va)) continue;
    for (std::int64_t vb = 1; vb <= n; ++vb) {
      if (is_neighbour(adj, n, i, vb)) s += static_cast<double>(adj[cell(vb, va, n)]);
    }
  }
  return s;
}

// cc(i) = sumw(i) / (degree(i) (degree(i) - 1)). The product is formed in 64
// bits (it overflows 32 bits for degrees above 46341) and then converted to
// float; 0 or 1 neighbours give the IEEE quotient by zero.
void write_coefficients(std::int64_t n, float* cc, const float* sumw,
                        const std::int32_t* degree) noexcept {
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t k = degree[i];
    cc[i] = sumw[i] / static_cast<float>(k * (k - 1));
  }
}

// Packs the neighbours of i, ascending, into v (or only counts them when v
// is null) and returns their number.
std::int64_t neighbours(const float* adj, std::int64_t n, std::int64_t i,
                        std::int32_t* v) noexcept {
  std::int64_t k = 0;
  for (std::int64_t j = 1; j <= n; ++j) {
    if (!is_neighbour(adj, n, i, j)) continue;
    if (v != nullptr) v[k] = static_cast<std::int32_t>(j);
    ++k;
  }
  return k;
}

void local_clustering_with(const float* adj, std::int64_t n, float* cc, float* sumw,
                           std::int32_t* degree, std::int32_t* v) noexcept {
  for (std::int64_t i = 1; i <= n; ++i) {
    const std::int64_t k = neighbours(adj, n, i, v);
    degree[i - 1] = static_cast<std::int32_t>(k);
    if (k > 1) {
      const double s = v != nullptr ? neighbour_sum(adj, n, v, k) : neighbour_sum_scanning(adj, n, i);
      sumw[i - 1] = static_cast<float>(s);
    }
  }
  write_coefficients(n, cc, sumw, degree);
}

}  // namespace

void local_clustering(const float* adj, std::int32_t n, float* cc, float* sumw,
                      std::int32_t* degree) noexcept {
  const std::int64_t order = detail::order_of(n);
  if (order == 0) return;
  // One scratch list per call, reused for every node.
  const std::unique_ptr<std::int32_t[]> v(new (std::nothrow) std::int32_t[static_cast<std::size_t>(order)]);
  local_clustering_with(adj, order, cc, sumw, degree, v.get());
}

void local_clustering_no_scratch(const float* adj, std::int32_t n, float* cc, float* sumw,
                                 std::int32_t* degree) noexcept {
  local_clustering_with(adj, detail::order_of(n), cc, sumw, degree, nullptr);
}

}  // namespace velk
