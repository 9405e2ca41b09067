// The correlation product: dot products of standardised rows, in blocks, with
// one summation order shared by every instruction set and thread count.
//
// Summation order. The correlation of variables i and j is the dot product of
// their standardised rows z_i and z_j (m observations each). It is summed in
// kCorrelationLanes = 4 lanes: lane l collects the observations o with
// o mod 4 = l, in ascending o, each step one fused multiply-add
//     s_l = fma(z_i[o], z_j[o], s_l),   s_l starting at +0,
// and the lanes are folded as (s0 + s2) + (s1 + s3). The sum is a function of
// the two rows only: neither the thread that computes a block nor the
// instruction set changes a bit of it. Observations are padded with zeros to
// a whole step; fma(0, 0, s) = s exactly for every s but -0 (which becomes
// +0), so the padding leaves ordinary sums as they would be without it.
//
// Blocking. Variables are cut into blocks of kCorrelationBlock; a task is one
// pair of blocks (I <= J) and computes all kCorrelationBlock^2 sums of that
// pair, over the observations in passes of kCorrelationPass. For each pass the
// driver packs the pass's slice of block I's rows (the "a" panel) and of block
// J's rows (the "b" panel) into scratch, zero-padded to full size, and calls
// the kernel, which adds the pass's products into the block's lane sums.
#pragma once

#include <cstddef>
#include <functional>

#include "common/isa.h"
#include "correlation.h"
#include "matrix_buffer.h"

namespace velk::cli {

// Lanes of every correlation sum, the width of one AVX2 register of doubles.
inline constexpr std::size_t kCorrelationLanes = 4;
// A tile: 3 rows of the a panel against 4 rows of the b panel, 12 lane sums,
// which with 3 + 1 operand registers fills the 16 AVX2 registers.
inline constexpr std::size_t kTileRows = 3;
inline constexpr std::size_t kTileCols = 4;
// Variables per block side (a multiple of 3 and of 4) and observations per
// pass (a multiple of 4). With these a pass's panels and lane sums take
// 460 KB, which stays in a Zen 3 core's 512 KB L2 while each tile's rows
// come from L1; chosen with bench_correlation (AMD EPYC 7003, GCC 12).
inline constexpr std::size_t kCorrelationBlock = 72;
inline constexpr std::size_t kCorrelationPass = 256;

inline constexpr std::size_t kTileGroupsA = kCorrelationBlock / kTileRows;  // 24
inline constexpr std::size_t kTileGroupsB = kCorrelationBlock / kTileCols;  // 18
inline constexpr std::size_t kStepsPerPass = kCorrelationPass / kCorrelationLanes;
// Doubles of one panel and of a block's lane sums.
inline constexpr std::size_t kPanelDoubles = kCorrelationBlock * kCorrelationPass;
inline constexpr std::size_t kLaneSumDoubles =
    kCorrelationBlock * kCorrelationBlock * kCorrelationLanes;

// Packed layouts (a "step" is 4 consecutive observations, one per lane):
//   a panel: a[(g * steps + k) * 12 + r * 4 + l] = z[row 3 g + r][observation 4 k + l]
//   b panel: b[(h * steps + k) * 16 + c * 4 + l] = z[row 4 h + c][observation 4 k + l]
//   lane sums: acc[(g * 18 + h) * 48 + (r * 4 + c) * 4 + l] is lane l of the
//              sum of a-row 3 g + r with b-row 4 h + c.
// Rows and observations past the end of the data are packed as +0. The
// kernel table, CorrelationKernels, is declared with the room's face
// (correlation.h).

namespace portable {
extern const CorrelationKernels kCorrelationKernels;
}
#if defined(VELK_HAVE_AVX2)
namespace avx2 {
extern const CorrelationKernels kCorrelationKernels;
}
#endif

// The table for `isa`, or nullptr when it is not compiled in or this
// processor cannot run it. The instruction sets are the library's
// (common/isa.h), compiled as its kernels are (velk_isa_sources in
// cmake/isa.cmake) and detected by its CPU check (dispatch/cpu_features.h);
// the table's name is the library's name of the set (isa_name()).
const CorrelationKernels* correlation_kernels_for(detail::Isa isa) noexcept;

// A finished block of correlations: r[a * kCorrelationBlock + b] is the sum
// for variables i0 + a and j0 + b, for a < rows and b < cols. On a diagonal
// block (i0 == j0) the whole square is filled and symmetric bit for bit.
struct CorrelationBlock {
  std::size_t i0;
  std::size_t j0;
  std::size_t rows;
  std::size_t cols;
  const double* r;
};

// Runs the blocked product over the n rows of z (row v at z + v * m) on
// `threads` threads and hands each block (I <= J) to `sink`, which is called
// from several threads at once, each time for a different block. The sums are
// as described at the top of this file. Extra memory: 500 KB per thread.
void correlate_rows(const double* z, std::size_t n, std::size_t m,
                    const CorrelationKernels& kernels, unsigned threads,
                    const std::function<void(const CorrelationBlock&)>& sink);

}  // namespace velk::cli
