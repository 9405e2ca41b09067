// The pruning result by definition: the straightforward loops over every
// listed triplet, and the exact evaluation the kernels call back into for the
// triplets whose fast decision they cannot certify. Both take the reference
// tolerance and comparisons of prune.h, so they agree by construction.
#include "common/matrix.h"
#include "pruning/prune.h"
#include "pruning/prune_kernels.h"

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

namespace detail {

void resolve_exact(Workspace& w, int g, int iy, int iz, std::int64_t y,
                   unsigned undecided) noexcept {
  const float c = w.yz[iy][iz * kRecord + kR];
  const std::int64_t* xs = w.xs + g * kLanes;
  for (int l = 0; l < kLanes; ++l) {
    if (((undecided >> l) & 1u) == 0 || !(xs[l] < y)) continue;
    const float a = w.xy[g][iy][kR][l];
    const float b = w.xz[g][iz][kR][l];
    const TripletDecision d =
        decide_triplet(a, b, c, tolerance(a, b, c, static_cast<std::int32_t>(w.rule)));
    ++w.exact_triplets;
    if (d.xy) w.xy_flag[g][iy][l] = ~0u;
    if (d.xz) w.xz_flag[g][iz][l] = ~0u;
    if (d.yz) w.yz_flag[iy][iz] = 1;
  }
}

}  // namespace detail
}  // namespace velk
