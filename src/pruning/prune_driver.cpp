#include "common/matrix.h"
#include "pruning/prune.h"

namespace velk {

using detail::cell;

void prune_straightforward(const float* cor, float* adj, std::int32_t n, const std::int32_t* xlist,
                           std::int32_t nx, std::int32_t rule) noexcept {
  const std::int64_t order = detail::order_of(n);
  for (std::int32_t k = 0; k < nx; ++k) {
    // 64-bit so that x + 1 cannot overflow for an entry of 2^31 - 1.
    const std::int64_t x = xlist[k];
    if (x < 1 || x + 1 >= order) continue;  // no triplet has x as its smallest node
    for (std::int64_t y = x + 1; y <= order - 1; ++y) {
      const float a = cor[cell(x, y, order)];
      for (std::int64_t z = y + 1; z <= order; ++z) {
        const float b = cor[cell(x, z, order)];
        const float c = cor[cell(y, z, order)];
        const float t = tolerance(a, b, c, rule);
        const TripletDecision d = decide_triplet(a, b, c, t);
        if (d.xy) {
          store_zero(adj[cell(x, y, order)]);
          store_zero(adj[cell(y, x, order)]);
        }
        if (d.xz) {
          store_zero(adj[cell(x, z, order)]);
          store_zero(adj[cell(z, x, order)]);
        }
        if (d.yz) {
          store_zero(adj[cell(y, z, order)]);
          store_zero(adj[cell(z, y, order)]);
        }
      }
    }
  }
}

void prune(const float* cor, float* adj, std::int32_t n, const std::int32_t* xlist,
           std::int32_t nx, std::int32_t rule) noexcept {
  // A rule code outside 1..3 gives a NaN tolerance, which removes nothing.
  if (!is_known_rule(rule)) return;
  prune_straightforward(cor, adj, n, xlist, nx, rule);
}

}  // namespace velk
