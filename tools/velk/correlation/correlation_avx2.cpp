// The correlation kernel with AVX2 and FMA: one register holds the four lane
// sums of one pair, so each vfmadd231pd is the portable kernel's four
// std::fma calls for one pair and one step, lane for lane.
//
// Assumes: panels packed as described in correlation_kernels.h with `steps`
// steps, 1 <= steps <= kStepsPerPass; no alignment (unaligned loads, which
// cost nothing extra on the 64-byte aligned scratch the driver passes);
// writes only acc.
#include <immintrin.h>

#include <cmath>

#include "correlation_kernels.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "correlation_avx2.cpp must be compiled with -mavx2 -mfma"
#endif

namespace velk::cli::avx2 {
namespace {

void accumulate_block(const double* a, const double* b, std::size_t steps, double* acc) noexcept {
  constexpr std::size_t kA = kTileRows * kCorrelationLanes;
  constexpr std::size_t kB = kTileCols * kCorrelationLanes;
  static_assert(kTileRows == 3 && kTileCols == 4 && kCorrelationLanes == 4,
                "the register tile below is 3 x 4 pairs of 4 lanes");
  // The b group (4 rows, at most 8 KB) stays in L1 while the a groups pass.
  for (std::size_t h = 0; h < kTileGroupsB; ++h) {
    const double* bh = b + h * steps * kB;
    for (std::size_t g = 0; g < kTileGroupsA; ++g) {
      const double* ag = a + g * steps * kA;
      double* t = acc + (g * kTileGroupsB + h) * kTileRows * kTileCols * kCorrelationLanes;
      // s[r][c] = lane sums of a-row r with b-row c.
      __m256d s00 = _mm256_loadu_pd(t + 0), s01 = _mm256_loadu_pd(t + 4);
      __m256d s02 = _mm256_loadu_pd(t + 8), s03 = _mm256_loadu_pd(t + 12);
      __m256d s10 = _mm256_loadu_pd(t + 16), s11 = _mm256_loadu_pd(t + 20);
      __m256d s12 = _mm256_loadu_pd(t + 24), s13 = _mm256_loadu_pd(t + 28);
      __m256d s20 = _mm256_loadu_pd(t + 32), s21 = _mm256_loadu_pd(t + 36);
      __m256d s22 = _mm256_loadu_pd(t + 40), s23 = _mm256_loadu_pd(t + 44);
      for (std::size_t k = 0; k < steps; ++k) {
        const double* ak = ag + k * kA;
        const double* bk = bh + k * kB;
        // x_r = a(r, k, 0..3)
        const __m256d x0 = _mm256_loadu_pd(ak + 0);
        const __m256d x1 = _mm256_loadu_pd(ak + 4);
        const __m256d x2 = _mm256_loadu_pd(ak + 8);
        // s[r][c][l] = fma(a(r, k, l), b(c, k, l), s[r][c][l]) for each c
        __m256d y = _mm256_loadu_pd(bk + 0);
        s00 = _mm256_fmadd_pd(x0, y, s00);
        s10 = _mm256_fmadd_pd(x1, y, s10);
        s20 = _mm256_fmadd_pd(x2, y, s20);
        y = _mm256_loadu_pd(bk + 4);
        s01 = _mm256_fmadd_pd(x0, y, s01);
        s11 = _mm256_fmadd_pd(x1, y, s11);
        s21 = _mm256_fmadd_pd(x2, y, s21);
        y = _mm256_loadu_pd(bk + 8);
        s02 = _mm256_fmadd_pd(x0, y, s02);
        s12 = _mm256_fmadd_pd(x1, y, s12);
        s22 = _mm256_fmadd_pd(x2, y, s22);
        y = _mm256_loadu_pd(bk + 12);
        s03 = _mm256_fmadd_pd(x0, y, s03);
        s13 = _mm256_fmadd_pd(x1, y, s13);
        s23 = _mm256_fmadd_pd(x2, y, s23);
      }
      _mm256_storeu_pd(t + 0, s00), _mm256_storeu_pd(t + 4, s01);
      _mm256_storeu_pd(t + 8, s02), _mm256_storeu_pd(t + 12, s03);
      _mm256_storeu_pd(t + 16, s10), _mm256_storeu_pd(t + 20, s11);
      _mm256_storeu_pd(t + 24, s12), _mm256_storeu_pd(t + 28, s13);
      _mm256_storeu_pd(t + 32, s20), _mm256_storeu_pd(t + 36, s21);
      _mm256_storeu_pd(t + 40, s22), _mm256_storeu_pd(t + 44, s23);
    }
  }
}

// standardised_dot() with one register for the four lane sums: each
// vfmadd231pd is the four std::fma calls of observations 4t .. 4t + 3, lane
// for lane, and the last m mod 4 observations go to their lanes one by one.
double pair_dot(const double* a, const double* b, std::size_t m) noexcept {
  __m256d s = _mm256_setzero_pd();
  std::size_t o = 0;
  for (; o + kCorrelationLanes <= m; o += kCorrelationLanes) {
    s = _mm256_fmadd_pd(_mm256_loadu_pd(a + o), _mm256_loadu_pd(b + o), s);
  }
  alignas(32) double lanes[kCorrelationLanes];
  _mm256_store_pd(lanes, s);
  for (std::size_t l = 0; o < m; ++o, ++l) lanes[l] = std::fma(a[o], b[o], lanes[l]);
  return (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
}

}  // namespace

const CorrelationKernels kCorrelationKernels{"avx2", accumulate_block, pair_dot};

}  // namespace velk::cli::avx2
