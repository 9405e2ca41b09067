// The pruning driver: takes the list in tiles of distinct x, groups tiles into
// spans and, for each span, walks the (y, z) blocks, has the kernels fill the
// factors and decide the triplets, and writes the removals the flags record
// (prune_kernels.h describes the scheme). Decisions themselves are the
// kernels' (prune_block_impl.h) and, where a kernel cannot certify one, the
// exact evaluation's (prune_exact.cpp).
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/matrix.h"
#include "pruning/prune.h"
#include "pruning/prune_kernels.h"

namespace velk {

using detail::cell;

namespace detail {
namespace {

// Bit k set when byte k of the eight flag bytes at p is nonzero.
unsigned nonzero_bytes(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  v |= v >> 4;
  v |= v >> 2;
  v |= v >> 1;
  v &= 0x0101010101010101ull;
  return static_cast<unsigned>((v * 0x0102040810204080ull) >> 56);
}

// Lanes of group g whose flag is set, as bits.
unsigned flagged_lanes(const std::uint32_t* flags) noexcept {
  unsigned bits = 0;
  for (int l = 0; l < kLanes; ++l) bits |= (flags[l] != 0 ? 1u : 0u) << l;
  return bits;
}

// Writes the (x, y) removals of the current tile in one (y, z) block. Flags
// are turned into bit masks and walked with count-trailing-zeros, so the cost
// follows the number of removals and not the branch predictor.
void flush_xy(const Workspace& w, float* adj, std::int64_t n, std::int64_t ylo, int ny) noexcept {
  for (int g = 0; g < kGroups; ++g) {
    const std::int64_t* xs = w.xs + g * kLanes;
    for (int iy = 0; iy < ny; ++iy) {
      const std::int64_t y = ylo + iy;
      for (unsigned m = flagged_lanes(w.xy_flag[g][iy]); m != 0; m &= m - 1) {
        const std::int64_t x = xs[std::countr_zero(m)];
        store_zero(adj[cell(x, y, n)]);
        store_zero(adj[cell(y, x, n)]);
      }
    }
  }
}

// Writes the (y, z) removals of one block, found by every tile of the span.
// A pass touches at most kBlockZ columns of kBlockY consecutive rows, which
// stay in cache.
void flush_yz(const Workspace& w, float* adj, std::int64_t n, std::int64_t ylo, int ny,
              std::int64_t zlo, int nz) noexcept {
  for (int iy = 0; iy < ny; ++iy) {
    const std::int64_t y = ylo + iy;
    float* const row_y = adj + cell(y, zlo, n);     // cell (y, zlo + iz) is row_y[iz * n]
    float* const column_y = adj + cell(zlo, y, n);  // cell (zlo + iz, y) is column_y[iz]
    for (int iz0 = 0; iz0 < nz; iz0 += 8) {
      // Flag bytes past nz are zero (cleared by fill_yz up to kBlockZ).
      for (unsigned m = nonzero_bytes(&w.yz_flag[iy][iz0]); m != 0; m &= m - 1) {
        const std::int64_t iz = iz0 + std::countr_zero(m);
        store_zero(row_y[iz * n]);
        store_zero(column_y[iz]);
      }
    }
  }
}

// Moves the (x, z) flags of the current tile, set by the kernel over one or
// more y blocks, into the span's bits of tile t.
void keep_xz(Workspace& w, int t, int nz) noexcept {
  for (int g = 0; g < kGroups; ++g) {
    for (int iz = 0; iz < nz; ++iz) {
      w.span_xz[t][g][iz] |= static_cast<std::uint8_t>(flagged_lanes(w.xz_flag[g][iz]));
    }
  }
}

// Writes the (x, z) removals of tile t in one z block.
void flush_xz(const Workspace& w, int t, float* adj, std::int64_t n, std::int64_t zlo,
              int nz) noexcept {
  for (int g = 0; g < kGroups; ++g) {
    const std::int64_t* xs = w.span_xs[t] + g * kLanes;
    for (int iz = 0; iz < nz; ++iz) {
      const std::int64_t z = zlo + iz;
      for (unsigned m = w.span_xz[t][g][iz]; m != 0; m &= m - 1) {
        const std::int64_t x = xs[std::countr_zero(m)];
        store_zero(adj[cell(x, z, n)]);
        store_zero(adj[cell(z, x, n)]);
      }
    }
  }
}

// All triplets whose smallest node is in one of the span's tiles: z blocks
// from the span's lowest x + 2 upwards, inside each the y blocks below its
// top, and inside each (y, z) block the tiles that have a triplet there.
// The (x, z) factors of a tile are filled again when another tile has been
// decided in between, so a span of one tile fills them once per z block.
void prune_span(const PruneKernels& k, Workspace& w, const float* cor, float* adj,
                std::int64_t n) noexcept {
  std::int64_t xmin = w.span_xs[0][0];
  for (int t = 1; t < w.span_tiles; ++t) xmin = std::min(xmin, w.span_xs[t][0]);
  const std::int64_t ystart = xmin + 1;
  for (std::int64_t zlo = ystart + 1; zlo <= n; zlo += kBlockZ) {
    const int nz = static_cast<int>(std::min<std::int64_t>(kBlockZ, n - zlo + 1));
    const std::int64_t ztop = zlo + nz - 1;
    std::memset(w.span_xz, 0, sizeof w.span_xz);
    int current = -1;  // the tile whose (x, z) factors are in w.xz
    for (std::int64_t ylo = ystart; ylo < ztop; ylo += kBlockY) {
      const int ny = static_cast<int>(std::min<std::int64_t>(kBlockY, ztop - ylo));
      bool filled = false;
      for (int t = 0; t < w.span_tiles; ++t) {
        // A tile has a triplet here when its lowest x is below the block's
        // last y (that y is below ztop).
        if (!(w.span_xs[t][0] < ylo + ny - 1)) continue;
        if (!filled) {
          k.fill_yz(w, cor, n, ylo, ny, zlo, nz);
          filled = true;
        }
        if (t != current) {
          if (current >= 0) keep_xz(w, current, nz);
          std::memcpy(w.xs, w.span_xs[t], sizeof w.xs);
          k.fill_xz(w, cor, n, zlo, nz);
          current = t;
        }
        k.fill_xy(w, cor, n, ylo, ny);
        k.run_block(w, ylo, ny, zlo, nz);
        flush_xy(w, adj, n, ylo, ny);
      }
      if (filled) flush_yz(w, adj, n, ylo, ny, zlo, nz);
    }
    if (current >= 0) keep_xz(w, current, nz);
    for (int t = 0; t < w.span_tiles; ++t) flush_xz(w, t, adj, n, zlo, nz);
  }
}

}  // namespace
}  // namespace detail

std::uint64_t prune_blocked(const detail::PruneKernels& kernels, const float* cor, float* adj,
                            std::int32_t n, const std::int32_t* xlist, std::int32_t nx,
                            std::int32_t rule) noexcept {
  using namespace detail;
  // Any other rule code gives a NaN tolerance, which removes nothing.
  if (!is_known_rule(rule)) return 0;
  const std::int64_t order = order_of(n);
  Workspace w;
  w.rule = static_cast<Rule>(rule);
  w.exact_triplets = 0;
  // The list is taken kTileX entries at a time; each piece is sorted and
  // freed of repeats and of entries that have no triplet, so the full list
  // and its contiguous pieces give full tiles. Up to kSpanTiles tiles make a
  // span.
  w.span_tiles = 0;
  for (std::int64_t k0 = 0; k0 < nx; k0 += kTileX) {
    const std::int64_t k1 = std::min<std::int64_t>(nx, k0 + kTileX);
    std::int64_t* xs = w.span_xs[w.span_tiles];
    int count = 0;
    for (std::int64_t k = k0; k < k1; ++k) {
      const std::int64_t x = xlist[k];
      if (x < 1 || x + 1 >= order) continue;
      int pos = count;
      while (pos > 0 && xs[pos - 1] > x) --pos;
      if (pos > 0 && xs[pos - 1] == x) continue;
      for (int j = count; j > pos; --j) xs[j] = xs[j - 1];
      xs[pos] = x;
      ++count;
    }
    if (count == 0) continue;
    for (int l = count; l < kTileX; ++l) xs[l] = kNoNode;
    if (++w.span_tiles == kSpanTiles) {
      prune_span(kernels, w, cor, adj, order);
      w.span_tiles = 0;
    }
  }
  if (w.span_tiles > 0) prune_span(kernels, w, cor, adj, order);
  return w.exact_triplets;
}

}  // namespace velk
