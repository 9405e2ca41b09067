#include <algorithm>

#include "common/matrix.h"
#include "dispatch/prune_dispatch.h"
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

void resolve_exact(Workspace& w, int iy, int iz, std::int64_t y, unsigned undecided) noexcept {
  const float c = w.yz[iy][iz][kR];
  for (int l = 0; l < kLanes; ++l) {
    if (((undecided >> l) & 1u) == 0 || !(w.xs[l] < y)) continue;
    const float a = w.xy[iy][kR][l];
    const float b = w.xz[iz][kR][l];
    const TripletDecision d = decide_triplet(a, b, c, tolerance(a, b, c, w.rule));
    ++w.exact_triplets;
    if (d.xy) w.xy_flag[iy][l] = ~0u;
    if (d.xz) w.xz_flag[iz][l] = ~0u;
    if (d.yz) w.yz_flag[iy][iz] = 1;
  }
}

namespace {

// Writes the removals of one (y, z) block: the (x, y) links and the (y, z)
// links. Each mirror is written in its own pass, so every pass stores down a
// column of adj.
void flush_y_block(const Workspace& w, float* adj, std::int64_t n, std::int64_t ylo, int ny,
                   std::int64_t zlo, int nz) noexcept {
  for (int iy = 0; iy < ny; ++iy) {
    const std::int64_t y = ylo + iy;
    for (int l = 0; l < kLanes; ++l) {
      if (w.xy_flag[iy][l] != 0) store_zero(adj[cell(w.xs[l], y, n)]);
    }
  }
  for (int l = 0; l < kLanes; ++l) {
    for (int iy = 0; iy < ny; ++iy) {
      if (w.xy_flag[iy][l] != 0) store_zero(adj[cell(ylo + iy, w.xs[l], n)]);
    }
  }
  bool any = false;
  for (int iy = 0; iy < ny && !any; ++iy) {
    for (int iz = 0; iz < nz; ++iz) any = any || w.yz_flag[iy][iz] != 0;
  }
  if (!any) return;
  for (int iz = 0; iz < nz; ++iz) {
    for (int iy = 0; iy < ny; ++iy) {
      if (w.yz_flag[iy][iz] != 0) store_zero(adj[cell(ylo + iy, zlo + iz, n)]);
    }
  }
  for (int iy = 0; iy < ny; ++iy) {
    for (int iz = 0; iz < nz; ++iz) {
      if (w.yz_flag[iy][iz] != 0) store_zero(adj[cell(zlo + iz, ylo + iy, n)]);
    }
  }
}

// Writes the (x, z) removals of one z block.
void flush_z_block(const Workspace& w, float* adj, std::int64_t n, std::int64_t zlo,
                   int nz) noexcept {
  for (int iz = 0; iz < nz; ++iz) {
    for (int l = 0; l < kLanes; ++l) {
      if (w.xz_flag[iz][l] != 0) store_zero(adj[cell(w.xs[l], zlo + iz, n)]);
    }
  }
  for (int l = 0; l < kLanes; ++l) {
    for (int iz = 0; iz < nz; ++iz) {
      if (w.xz_flag[iz][l] != 0) store_zero(adj[cell(zlo + iz, w.xs[l], n)]);
    }
  }
}

// All triplets whose smallest node is one of w.xs: z blocks from the lowest
// x + 2 upwards, and inside each the y blocks below its top.
void prune_x_tile(const PruneKernels& k, Workspace& w, const float* cor, float* adj,
                  std::int64_t n) noexcept {
  const std::int64_t ystart = w.xs[0] + 1;
  for (std::int64_t zlo = ystart + 1; zlo <= n; zlo += kBlockZ) {
    const int nz = static_cast<int>(std::min<std::int64_t>(kBlockZ, n - zlo + 1));
    const std::int64_t ztop = zlo + nz - 1;
    k.fill_xz(w, cor, n, zlo, nz);
    for (std::int64_t ylo = ystart; ylo < ztop; ylo += kBlockY) {
      const int ny = static_cast<int>(std::min<std::int64_t>(kBlockY, ztop - ylo));
      k.fill_y(w, cor, n, ylo, ny, zlo, nz);
      k.run_block(w, ylo, ny, zlo, nz);
      flush_y_block(w, adj, n, ylo, ny, zlo, nz);
    }
    flush_z_block(w, adj, n, zlo, nz);
  }
}

}  // namespace
}  // namespace detail

std::uint64_t prune_blocked(const detail::PruneKernels& kernels, const float* cor, float* adj,
                            std::int32_t n, const std::int32_t* xlist, std::int32_t nx,
                            std::int32_t rule) noexcept {
  using namespace detail;
  // A rule code outside 1..3 gives a NaN tolerance, which removes nothing.
  if (!is_known_rule(rule)) return 0;
  const std::int64_t order = order_of(n);
  Workspace w;
  w.rule = rule;
  w.exact_triplets = 0;
  // The list is taken kLanes entries at a time; each piece is sorted and
  // freed of repeats and of entries that have no triplet, so the full list
  // and its contiguous pieces give full tiles.
  for (std::int64_t k0 = 0; k0 < nx; k0 += kLanes) {
    const std::int64_t k1 = std::min<std::int64_t>(nx, k0 + kLanes);
    int count = 0;
    for (std::int64_t k = k0; k < k1; ++k) {
      const std::int64_t x = xlist[k];
      if (x < 1 || x + 1 >= order) continue;
      int pos = count;
      while (pos > 0 && w.xs[pos - 1] > x) --pos;
      if (pos > 0 && w.xs[pos - 1] == x) continue;
      for (int j = count; j > pos; --j) w.xs[j] = w.xs[j - 1];
      w.xs[pos] = x;
      ++count;
    }
    if (count == 0) continue;
    for (int l = count; l < kLanes; ++l) w.xs[l] = kNoNode;
    prune_x_tile(kernels, w, cor, adj, order);
  }
  return w.exact_triplets;
}

void prune(const float* cor, float* adj, std::int32_t n, const std::int32_t* xlist, std::int32_t nx,
           std::int32_t rule) noexcept {
  prune_blocked(detail::prune_kernels(), cor, adj, n, xlist, nx, rule);
}

}  // namespace velk
