// The AVX2+FMA pruning kernels: prune_block_impl.h with eight float lanes in
// one YMM register. Each operation is the lane-wise counterpart of the
// portable one (prune_portable.cpp), with the same operand order, so both
// paths certify and decide the same triplets the same way.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "common/matrix.h"
#include "pruning/prune_kernels.h"
#include "pruning/prune_links_kernels.h"

namespace velk::detail::avx2 {
namespace {

struct V {
  using F = __m256;
  using M = __m256;

  static F load(const float* p) noexcept { return _mm256_load_ps(p); }
  static F loadu(const float* p) noexcept { return _mm256_loadu_ps(p); }
  static void store(float* p, F a) noexcept { _mm256_store_ps(p, a); }
  static F set1(float s) noexcept { return _mm256_set1_ps(s); }
  static F bcast(const float* p) noexcept { return _mm256_broadcast_ss(p); }
  // c - a*b with one rounding: vfnmadd.
  static F fnma(F a, F b, F c) noexcept { return _mm256_fnmadd_ps(a, b, c); }
  // a*b + c with one rounding: vfmadd.
  static F fma(F a, F b, F c) noexcept { return _mm256_fmadd_ps(a, b, c); }
  static F mul(F a, F b) noexcept { return _mm256_mul_ps(a, b); }
  static F add(F a, F b) noexcept { return _mm256_add_ps(a, b); }
  static F div(F a, F b) noexcept { return _mm256_div_ps(a, b); }
  static F sqrt(F a) noexcept { return _mm256_sqrt_ps(a); }
  static F abs(F a) noexcept { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
  // vminps/vmaxps return the second operand when the comparison is false
  // (NaN included): a < b ? a : b and a > b ? a : b.
  static F min(F a, F b) noexcept { return _mm256_min_ps(a, b); }
  static F max(F a, F b) noexcept { return _mm256_max_ps(a, b); }
  static M lt(F a, F b) noexcept { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static M ge(F a, F b) noexcept { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  static F select(M m, F a, F b) noexcept { return _mm256_blendv_ps(b, a, m); }
  static M and_(M a, M b) noexcept { return _mm256_and_ps(a, b); }
  static M or_(M a, M b) noexcept { return _mm256_or_ps(a, b); }
  static unsigned movemask(M m) noexcept { return static_cast<unsigned>(_mm256_movemask_ps(m)); }
  static M load_mask(const std::uint32_t* p) noexcept {
    return _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static void store_mask(std::uint32_t* p, M m) noexcept {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), _mm256_castps_si256(m));
  }
  // 8 x 8 transpose: out row l = lane l of in[0..7].
  static void transpose_store(const F (&in)[8], float* out, std::ptrdiff_t stride) noexcept {
    const __m256 t0 = _mm256_unpacklo_ps(in[0], in[1]);
    const __m256 t1 = _mm256_unpackhi_ps(in[0], in[1]);
    const __m256 t2 = _mm256_unpacklo_ps(in[2], in[3]);
    const __m256 t3 = _mm256_unpackhi_ps(in[2], in[3]);
    const __m256 t4 = _mm256_unpacklo_ps(in[4], in[5]);
    const __m256 t5 = _mm256_unpackhi_ps(in[4], in[5]);
    const __m256 t6 = _mm256_unpacklo_ps(in[6], in[7]);
    const __m256 t7 = _mm256_unpackhi_ps(in[6], in[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    _mm256_storeu_ps(out + 0 * stride, _mm256_permute2f128_ps(u0, u4, 0x20));
    _mm256_storeu_ps(out + 1 * stride, _mm256_permute2f128_ps(u1, u5, 0x20));
    _mm256_storeu_ps(out + 2 * stride, _mm256_permute2f128_ps(u2, u6, 0x20));
    _mm256_storeu_ps(out + 3 * stride, _mm256_permute2f128_ps(u3, u7, 0x20));
    _mm256_storeu_ps(out + 4 * stride, _mm256_permute2f128_ps(u0, u4, 0x31));
    _mm256_storeu_ps(out + 5 * stride, _mm256_permute2f128_ps(u1, u5, 0x31));
    _mm256_storeu_ps(out + 6 * stride, _mm256_permute2f128_ps(u2, u6, 0x31));
    _mm256_storeu_ps(out + 7 * stride, _mm256_permute2f128_ps(u3, u7, 0x31));
  }
};

#include "pruning/prune_block_impl.h"
#include "pruning/prune_links_impl.h"

}  // namespace

extern const PruneKernels kPruneKernels;
const PruneKernels kPruneKernels = {Isa::kAvx2, fill_xz,    fill_xy,    fill_yz,
                                    run_block,  fill_panel, fill_links, run_links};

}  // namespace velk::detail::avx2
