// AVX2 local clustering kernels: the portable kernels (localcc_portable.cpp)
// with the same signatures and results, bit for bit.
//
// Assumes: the flag matrix layout of localcc_kernels.h; the lanes of a sum
// are the rows' residues mod 16, so a run of 16 rows starting at a multiple
// of 16 maps onto the four registers s0..s3 (lanes 0-3, 4-7, 8-11, 12-15).
// Cells are loaded whole only when the 16 rows lie inside the column; the
// last, partial run of a column is copied out cell by cell.
#include <immintrin.h>

#include <bit>
#include <cstring>

#include "summaries/localcc_kernels.h"

namespace velk::avx2 {
namespace {

using detail::kLccGroup;
using detail::kLccLanes;

// Words of a neighbour intersection with at most this many rows are added
// cell by cell; denser ones as vectors of 16 rows. Chosen with
// bench_summaries on the pruned correlation network.
constexpr int kFewRows = 6;

// kLaneMask[bits][t] is all ones when bit t of `bits` is set: 8 KiB, read as
// one 256-bit load per 8 rows in place of expanding the bits in registers.
struct LaneMaskTable {
  alignas(32) std::int32_t mask[256][8];
};
constexpr LaneMaskTable make_lane_masks() noexcept {
  LaneMaskTable t{};
  for (int b = 0; b < 256; ++b) {
    for (int l = 0; l < 8; ++l) t.mask[b][l] = (b >> l) & 1 ? -1 : 0;
  }
  return t;
}
constexpr LaneMaskTable kLaneMask = make_lane_masks();

inline __m256 expand8(unsigned bits) noexcept {
  return _mm256_load_ps(reinterpret_cast<const float*>(kLaneMask.mask[bits]));
}

bool column_masks(const float* adj, std::int64_t n, std::int64_t words,
                  std::uint64_t* bits) noexcept {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 all_binary = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  bool binary = true;
  const std::int64_t whole = n / 64;  // words with 64 rows inside the column
  for (std::int64_t y = 0; y < n; ++y) {
    const float* column = adj + y * n;
    std::uint64_t* out = bits + y * words;
    for (std::int64_t w = 0; w < whole; ++w) {
      std::uint64_t m = 0;
      for (int q = 0; q < 8; ++q) {
        const __m256 v = _mm256_loadu_ps(column + w * 64 + q * 8);
        // v != 0, unordered compare: true for NaN, as in the portable test.
        const unsigned nz =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, zero, _CMP_NEQ_UQ)));
        m |= static_cast<std::uint64_t>(nz) << (q * 8);
        // v == 0 || v == 1, ordered compares: false for NaN.
        all_binary = _mm256_and_ps(all_binary, _mm256_or_ps(_mm256_cmp_ps(v, zero, _CMP_EQ_OQ),
                                                            _mm256_cmp_ps(v, one, _CMP_EQ_OQ)));
      }
      out[w] = m;
    }
    if (whole < words) {
      std::uint64_t m = 0;
      for (std::int64_t r = whole * 64; r < n; ++r) {
        const float v = column[r];
        m |= static_cast<std::uint64_t>(v != 0.0f) << (r - whole * 64);
        binary = binary && (v == 0.0f || v == 1.0f);
      }
      out[whole] = m;
    }
  }
  return binary && _mm256_movemask_ps(all_binary) == 0xFF;
}

// Adds the cells of the 16 rows row0 .. row0 + 15 of `column` selected by
// the 16 bits of m16 to s0..s3, in double: s += (double)(bit ? cell : +0).
inline void add_run(const float* column, std::int64_t row0, std::int64_t n, unsigned m16,
                    __m256d& s0, __m256d& s1, __m256d& s2, __m256d& s3) noexcept {
  __m256 v0;
  __m256 v1;
  if (row0 + 16 <= n) {
    v0 = _mm256_loadu_ps(column + row0);
    v1 = _mm256_loadu_ps(column + row0 + 8);
  } else {
    alignas(32) float tail[16] = {};
    std::memcpy(tail, column + row0, static_cast<std::size_t>(n - row0) * sizeof(float));
    v0 = _mm256_load_ps(tail);
    v1 = _mm256_load_ps(tail + 8);
  }
  // Unselected cells become +0.0f (all bits clear), which leaves a lane as it is.
  v0 = _mm256_and_ps(v0, expand8(m16 & 0xFFu));
  v1 = _mm256_and_ps(v1, expand8(m16 >> 8));
  s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(v0)));
  s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(v0, 1)));
  s2 = _mm256_add_pd(s2, _mm256_cvtps_pd(_mm256_castps256_ps128(v1)));
  s3 = _mm256_add_pd(s3, _mm256_cvtps_pd(_mm256_extractf128_ps(v1, 1)));
}

void sum_group(const float* adj, std::int64_t n, std::int64_t words, const std::uint64_t* f,
               const std::uint64_t* dense, std::int64_t g, double* acc) noexcept {
  const std::int64_t x0 = g * kLccGroup;
  const std::int64_t x1 = x0 + kLccGroup < n ? x0 + kLccGroup : n;
  for (std::int64_t k = 0; k < (x1 - x0) * kLccLanes; ++k) acc[k] = 0.0;
  const std::int64_t whole = words / 4 * 4;
  for (std::int64_t a = 0; a < n; ++a) {
    const std::uint64_t* fa = f + a * words;
    const float* column = adj + a * n;
    for (std::uint64_t members = fa[g] & dense[g]; members != 0; members &= members - 1) {
      const std::int64_t x = x0 + std::countr_zero(members);
      const std::uint64_t* fx = f + x * words;
      double* lanes = acc + (x - x0) * kLccLanes;
      // Rows b in N(x) and F(a), as in the portable kernel, word by word.
      // A word with few rows adds them one by one into the lanes in memory;
      // one with many adds its runs of 16 rows as vectors. Both add each
      // lane's cells with b ascending, so the choice does not show.
      auto add_word = [&](std::int64_t w, std::uint64_t m) {
        if (std::popcount(m) <= kFewRows) {
          for (; m != 0; m &= m - 1) {
            const std::int64_t b = w * 64 + std::countr_zero(m);
            lanes[b % kLccLanes] += static_cast<double>(column[b]);
          }
          return;
        }
        __m256d s0 = _mm256_loadu_pd(lanes);
        __m256d s1 = _mm256_loadu_pd(lanes + 4);
        __m256d s2 = _mm256_loadu_pd(lanes + 8);
        __m256d s3 = _mm256_loadu_pd(lanes + 12);
        for (int q = 0; q < 4; ++q) {
          const unsigned m16 = static_cast<unsigned>(m >> (16 * q)) & 0xFFFFu;
          if (m16 != 0) add_run(column, w * 64 + q * 16, n, m16, s0, s1, s2, s3);
        }
        _mm256_storeu_pd(lanes, s0);
        _mm256_storeu_pd(lanes + 4, s1);
        _mm256_storeu_pd(lanes + 8, s2);
        _mm256_storeu_pd(lanes + 12, s3);
      };
      std::int64_t w = 0;
      for (; w < whole; w += 4) {
        // Four flag words at a time; most are empty in sparse networks.
        const __m256i both =
            _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fx + w)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fa + w)));
        if (_mm256_testz_si256(both, both)) continue;
        for (std::int64_t v = w; v < w + 4; ++v) {
          if (const std::uint64_t m = fx[v] & fa[v]; m != 0) add_word(v, m);
        }
      }
      for (; w < words; ++w) {
        if (const std::uint64_t m = fx[w] & fa[w]; m != 0) add_word(w, m);
      }
    }
  }
}

void sum_scatter(const float* adj, std::int64_t n, std::int64_t words, const std::uint64_t* f,
                 const std::uint64_t* sparse, double* acc) noexcept {
  const std::int64_t whole = words / 4 * 4;
  for (std::int64_t a = 0; a < n; ++a) {
    const std::uint64_t* fa = f + a * words;
    const float* column = adj + a * n;
    for (std::int64_t u = 0; u < words; ++u) {
      for (std::uint64_t rows = fa[u]; rows != 0; rows &= rows - 1) {
        const std::int64_t b = u * 64 + std::countr_zero(rows);
        const float v = column[b];
        if (v == 0.0f) continue;  // as in the portable kernel
        const std::uint64_t* fb = f + b * words;
        const double d = static_cast<double>(v);
        double* lane = acc + b % kLccLanes;
        auto add_word = [&](std::int64_t w, std::uint64_t xs) {
          for (; xs != 0; xs &= xs - 1) lane[(w * 64 + std::countr_zero(xs)) * kLccLanes] += d;
        };
        std::int64_t w = 0;
        for (; w < whole; w += 4) {
          // Four words of F(a) & F(b) & sparse at a time: x in N(a) & N(b).
          const __m256i xs = _mm256_and_si256(
              _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fa + w)),
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fb + w))),
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sparse + w)));
          if (_mm256_testz_si256(xs, xs)) continue;
          alignas(32) std::uint64_t part[4];
          _mm256_store_si256(reinterpret_cast<__m256i*>(part), xs);
          for (std::int64_t q = 0; q < 4; ++q) add_word(w + q, part[q]);
        }
        for (; w < words; ++w) add_word(w, fa[w] & fb[w] & sparse[w]);
      }
    }
  }
}

// Number of set bits of each 64-bit lane of v, by nibble table lookups.
inline __m256i popcount_lanes(__m256i v, __m256i table, __m256i low) noexcept {
  const __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(v, low));
  const __m256i hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
  return _mm256_sad_epu8(_mm256_add_epi8(lo, hi), _mm256_setzero_si256());
}

std::int64_t binary_count(std::int64_t words, const std::uint64_t* f, std::int64_t x) noexcept {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2,
                                         1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0F);
  const std::uint64_t* fx = f + x * words;
  const std::int64_t whole = words / 4 * 4;
  __m256i total = _mm256_setzero_si256();
  std::int64_t count = 0;
  for (std::int64_t w = 0; w < words; ++w) {
    for (std::uint64_t m = fx[w]; m != 0; m &= m - 1) {
      const std::uint64_t* fa = f + (w * 64 + std::countr_zero(m)) * words;
      for (std::int64_t v = 0; v < whole; v += 4) {
        const __m256i both =
            _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fx + v)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fa + v)));
        total = _mm256_add_epi64(total, popcount_lanes(both, table, low));
      }
      for (std::int64_t v = whole; v < words; ++v) count += std::popcount(fx[v] & fa[v]);
    }
  }
  alignas(32) std::int64_t part[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(part), total);
  return count + part[0] + part[1] + part[2] + part[3];
}

}  // namespace

extern const detail::LocalccKernels kLocalccKernels;
const detail::LocalccKernels kLocalccKernels = {column_masks, sum_group, sum_scatter, binary_count};

}  // namespace velk::avx2
