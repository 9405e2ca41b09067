// The AVX2 copy of the screen (selection_kernels.h): four third nodes per
// step, in double, each step the portable expression it computes.
#include <immintrin.h>

#include "selection_kernels.h"

namespace velk::selection::avx2 {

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
  return k < count && portable::screened(ci + k, cj + k, count - k, rij, screen);
}

}  // namespace velk::selection::avx2
