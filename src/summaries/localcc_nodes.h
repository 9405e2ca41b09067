// Neighbours and coefficients of local clustering, shared by the driver's
// paths and the straightforward form. Internal linkage throughout.
#pragma once

#include <cstdint>

#include "common/matrix.h"

namespace velk::detail {

// j is a neighbour of i when either cell of the pair is non-zero; NaN != 0,
// so a NaN cell makes its two nodes neighbours.
static inline bool is_neighbour(const float* adj, std::int64_t n, std::int64_t i,
                                std::int64_t j) noexcept {
  return adj[cell(i, j, n)] != 0.0f || adj[cell(j, i, n)] != 0.0f;
}

// cc(i) = sumw(i) / (degree(i) (degree(i) - 1)). The product is formed in 64
// bits (it overflows 32 bits for degrees above 46341) and then converted to
// float; 0 or 1 neighbours give the IEEE quotient by zero.
static inline void write_coefficients(std::int64_t n, float* cc, const float* sumw,
                                      const std::int32_t* degree) noexcept {
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t k = degree[i];
    cc[i] = sumw[i] / static_cast<float>(k * (k - 1));
  }
}

// Packs the neighbours of i, ascending, into v (or only counts them when v
// is null) and returns their number.
static inline std::int64_t neighbours(const float* adj, std::int64_t n, std::int64_t i,
                                      std::int32_t* v) noexcept {
  std::int64_t k = 0;
  for (std::int64_t j = 1; j <= n; ++j) {
    if (!is_neighbour(adj, n, i, j)) continue;
    if (v != nullptr) v[k] = static_cast<std::int32_t>(j);
    ++k;
  }
  return k;
}

}  // namespace velk::detail
