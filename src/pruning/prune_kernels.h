// Blocked pruning: the workspace the kernels share with the driver, and the
// table of kernel entry points each instruction set provides.
//
// The driver (prune_driver.cpp, portable) takes the list of first nodes in
// tiles of kLanes distinct x values, and up to kSpanTiles consecutive tiles at
// a time as a span. For a span it walks blocks of z (kBlockZ nodes) and,
// inside, blocks of y (kBlockY nodes) below them; per block it fills the
// (y, z) factors once and then, tile by tile, the (x, y) and (x, z) factors,
// and decides every triplet x < y < z of the block with lanes over x. The
// removals are written once per block: the (y, z) links once for the whole
// span, so the n^2 matrix is swept once per span and not once per tile.
//
// Nothing in this header may be an inline function with external linkage that
// an ISA file could compile with its own flags: such a copy could be picked by
// the linker for baseline callers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/isa.h"
#include "common/rule.h"
#include "velk.h"

namespace velk::detail {

// Lanes per vector: eight floats (AVX2), the same logical width on the
// portable path. An x tile is kGroups vectors of lanes; the (y, z) records of a
// block serve every group, so their cost is shared by kTileX x values.
inline constexpr int kLanes = 8;
inline constexpr int kGroups = 4;
inline constexpr int kTileX = kLanes * kGroups;
static_assert(kTileX == VELK_LIST_PIECE, "the public header names the x tile as VELK_LIST_PIECE");
// y and z per block. With four groups of x, 32 x 96 keeps the factors and
// flags of a block at 188 KiB; on the benchmark (AMD EPYC, GCC 12, n = 1000)
// four groups ran about 30 % faster than two groups with 32 x 128 (1.03-1.14
// against 0.75-0.89 G triplets/s), the records and the (y, z) removals being
// shared by twice as many x.
inline constexpr int kBlockY = 32;
inline constexpr int kBlockZ = 96;
// Tiles per span. Every tile of a span needs the same (y, z) factors and
// condemns mostly the same (y, z) links; a span fills those factors and writes
// those removals once, reading cor and writing adj once per block for all its
// tiles. On one core a call over 16 tiles ran 1.3-1.5 times faster than 16
// calls of one tile (n = 3000 and 10000).
inline constexpr int kSpanTiles = 16;

// Fields of a per-cell record. For a cell with correlation r:
//   kR     r itself (the numerators r - s*u need its sign)
//   kAbs   |r|
//   kK     1 / sqrt(1 - r^2)   (for (x, y) cells under the mean rule, that
//          value times 1/3, so the tolerance needs no division by 3)
//   kG     sqrt(1 - r^2) / |r|
//   kUp    |r| * (1 + 2^-18)  and  kDown |r| * (1 - 2^-18): the certification
//          bounds of the tests whose left side is |r| (see prune_block_impl.h)
// A cell is ordinary when 2^-60 <= |r| < 1; the others (0, subnormal, tiny,
// |r| >= 1, NaN, +-inf) get NaN in kK and kG, which makes the float tolerance
// NaN and sends every triplet touching the cell to the exact evaluation.
enum Field : int { kR = 0, kAbs, kK, kG, kUp, kDown, kFields };
inline constexpr int kRecord = kFields;  // floats per (y, z) record
// A row of records is padded by two floats: records are written eight floats
// at a time, in ascending z, so the last one spills into the padding.
inline constexpr int kRowFloats = kBlockZ * kRecord + 2;

// x value of a lane that holds no list entry: no y is above it, so the lane
// never takes part in a triplet.
inline constexpr std::int64_t kNoNode = INT64_MAX;

// Everything one span needs; lives on the stack of the driver (no
// allocation). Rows and columns here are 0-based offsets within a block:
// iy = y - ylo, iz = z - zlo.
struct alignas(64) Workspace {
  // (y, z) records: the kernel broadcasts two of them per z.
  float yz[kBlockY][kRowFloats];
  // (x, z) and (x, y) factors, per group one vector of lanes per field.
  float xz[kGroups][kBlockZ][kFields][kLanes];
  float xy[kGroups][kBlockY][kFields][kLanes];
  // Removal flags (nonzero = the link is condemned), written out per block.
  std::uint32_t xz_flag[kGroups][kBlockZ][kLanes];
  std::uint32_t xy_flag[kGroups][kBlockY][kLanes];
  alignas(8) std::uint8_t yz_flag[kBlockY][kBlockZ];
  // Sorted, distinct x values of the tile being decided; unused lanes hold
  // kNoNode. Group g holds xs[g * kLanes] .. xs[g * kLanes + kLanes - 1].
  std::int64_t xs[kTileX];
  // The span: the x values of each of its tiles, as in xs, and the (x, z)
  // removals of each tile in the current z block (bit l = lane l of group g).
  std::int64_t span_xs[kSpanTiles][kTileX];
  std::uint8_t span_xz[kSpanTiles][kGroups][kBlockZ];
  int span_tiles;
  Rule rule;
  // Triplets decided by the exact evaluation (for the benchmarks).
  std::uint64_t exact_triplets;
};

// Stack bound stated in velk.h: the workspace plus a few small frames.
inline constexpr std::size_t kStackBound = 256 * 1024;
static_assert(sizeof(Workspace) + 16 * 1024 <= kStackBound, "pruning workspace too large");

struct LinkWorkspace;  // the link-wise kernels' workspace (prune_links_kernels.h)

// The kernels of one instruction set. Every slot is filled (no null entries).
struct PruneKernels {
  Isa isa;
  // Fills w.xz (every group) for z = zlo .. zlo + nz - 1; clears w.xz_flag.
  void (*fill_xz)(Workspace& w, const float* cor, std::int64_t n, std::int64_t zlo, int nz);
  // Fills w.xy for y = ylo .. ylo + ny - 1 (every group); clears w.xy_flag.
  void (*fill_xy)(Workspace& w, const float* cor, std::int64_t n, std::int64_t ylo, int ny);
  // Fills w.yz for those y and z = zlo .. zlo + nz - 1; clears w.yz_flag.
  void (*fill_yz)(Workspace& w, const float* cor, std::int64_t n, std::int64_t ylo, int ny,
                  std::int64_t zlo, int nz);
  // Decides every triplet with x in the tile, y in the y block, z in the z
  // block and x < y < z, accumulating removals in the flag tiles.
  void (*run_block)(Workspace& w, std::int64_t ylo, int ny, std::int64_t zlo, int nz);
  // The link-wise kernels (prune_links_kernels.h, prune_links_impl.h).
  // Fills panel rows row .. row + count - 1 with the nodes a0 .. a0 + count - 1
  // (row + count <= kPanelRows) against third nodes w.k0 .. w.k0 + 63.
  void (*fill_panel)(LinkWorkspace& w, const float* cor, int row, std::int64_t a0, int count);
  // Sets w.links and the link records to the live links of the block
  // i0 .. i0 + ni - 1 by j0 .. j0 + nj - 1 (the bits of w.live from
  // w.live_col0 on, each a link i < j of the block); on entry w.links is
  // at least their number (it chooses the order of the records).
  void (*fill_links)(LinkWorkspace& w, const float* cor, int ni, int nj);
  // Decides every live link against the panel's third nodes (the lanes its
  // mask allows), moves each condemned link to the dead list and keeps the
  // others, in order (their records too when w.keep_records); w.links is
  // then the number kept.
  void (*run_links)(LinkWorkspace& w);
};

// The exact evaluation of the triplets (lanes of `undecided`, bit l = lane l
// of group g) with y = ylo + iy, z = zlo + iz whose fast decision was not
// certified: the reference tolerance and comparisons, flags set accordingly.
// Compiled for the baseline target and called by every kernel.
void resolve_exact(Workspace& w, int g, int iy, int iz, std::int64_t y,
                   unsigned undecided) noexcept;

}  // namespace velk::detail
