// The AVX2 copies of the selection kernels (selection_kernels.h): four third nodes per
// step, in double, each step the portable expression it computes.
#include <immintrin.h>

#include "selection_kernels.h"

namespace velk::selection::avx2 {
namespace {

bool screened(const float* ci, const float* cj, std::size_t count, double rij, double screen) {
  const __m256d r = _mm256_set1_pd(rij);
  const __m256d s = _mm256_set1_pd(screen);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d zero = _mm256_setzero_pd();
  __m256d any = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(ci + k));  // a = double(ci[k])
    const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(cj + k));  // b = double(cj[k])
    const __m256d d = _mm256_sub_pd(r, _mm256_mul_pd(a, b));  // d = rij - a * b
    const __m256d num = _mm256_mul_pd(d, d);                  // num = d * d
    const __m256d den = _mm256_mul_pd(_mm256_sub_pd(one, _mm256_mul_pd(a, a)),
                                      _mm256_sub_pd(one, _mm256_mul_pd(b, b)));
    // den > 0 && num < screen * den: ordered comparisons, false on NaN.
    const __m256d hit = _mm256_and_pd(_mm256_cmp_pd(den, zero, _CMP_GT_OQ),
                                      _mm256_cmp_pd(num, _mm256_mul_pd(s, den), _CMP_LT_OQ));
    any = _mm256_or_pd(any, hit);
  }
  if (_mm256_movemask_pd(any) != 0) return true;
  return k < count && portable::kSelectionKernels.screened(ci + k, cj + k, count - k, rij, screen);
}

double smallest(const float* ci, const float* cj, std::size_t count, double rij, double best) {
  const __m256d r = _mm256_set1_pd(rij);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d inf = _mm256_set1_pd(__builtin_inf());
  __m256d low = inf;
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(ci + k));  // a = double(ci[k])
    const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(cj + k));  // b = double(cj[k])
    const __m256d d = _mm256_sub_pd(r, _mm256_mul_pd(a, b));  // d = rij - a * b
    const __m256d num = _mm256_mul_pd(d, d);                  // num = d * d
    const __m256d den = _mm256_mul_pd(_mm256_sub_pd(one, _mm256_mul_pd(a, a)),
                                      _mm256_sub_pd(one, _mm256_mul_pd(b, b)));
    const __m256d v = _mm256_div_pd(num, den);  // v = num / den, correctly rounded
    // Only den > 0 and a v that is not NaN count; the others become +inf,
    // which never lowers the minimum.
    const __m256d counts =
        _mm256_and_pd(_mm256_cmp_pd(den, zero, _CMP_GT_OQ), _mm256_cmp_pd(v, v, _CMP_ORD_Q));
    low = _mm256_min_pd(low, _mm256_blendv_pd(inf, v, counts));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, low);
  for (const double lane : lanes) best = lane < best ? lane : best;
  return k < count ? portable::kSelectionKernels.smallest(ci + k, cj + k, count - k, rij, best)
                   : best;
}

}  // namespace

const SelectionKernels kSelectionKernels = {&screened, &smallest};

}  // namespace velk::selection::avx2
