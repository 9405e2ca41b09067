// AVX2 local clustering kernels: the portable kernels (localcc_portable.cpp)
// with the same signatures and results, bit for bit.
//
// Assumes: the flag matrix layout of localcc_kernels.h; the lanes of a sum
// are the rows' residues mod 16, so a run of 16 rows starting at a multiple
// of 16 maps onto the four registers s0..s3 (lanes 0-3, 4-7, 8-11, 12-15).
// Cells are loaded whole only when the 16 rows lie inside the column; the
// last, partial run of a column is copied out cell by cell.
#include <immintrin.h>

#include <atomic>
#include <bit>
#include <cstring>

#include "summaries/localcc_kernels.h"

namespace velk::detail::avx2 {
namespace {

bool column_masks(const float* adj, std::int64_t n, std::int64_t words, std::int64_t y0,
                  std::int64_t y1, std::uint64_t* bits) noexcept {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 all_binary = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  bool binary = true;
  const std::int64_t whole = n / 64;  // words with 64 rows inside the column
  for (std::int64_t y = y0; y < y1; ++y) {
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

// kPairMask.mask[bits][t] is all ones when bit t of `bits` is set: the masks
// of four double lanes, one 256-bit load per 4 rows.
struct PairMaskTable {
  alignas(32) std::int64_t mask[16][4];
};
constexpr PairMaskTable make_pair_masks() noexcept {
  PairMaskTable t{};
  for (int b = 0; b < 16; ++b) {
    for (int l = 0; l < 4; ++l) t.mask[b][l] = (b >> l) & 1 ? -1 : 0;
  }
  return t;
}
constexpr PairMaskTable kPairMask = make_pair_masks();

inline __m256d mask4(unsigned bits) noexcept {
  return _mm256_load_pd(reinterpret_cast<const double*>(kPairMask.mask[bits]));
}

// Rows of a column converted to double at a time: 2048 doubles (16 KiB)
// stay in the first-level cache while every group member reads them.
constexpr std::int64_t kChunkRows = 2048;

// The dense nodes have many neighbours, so most runs of 16 rows hold some:
// each column is converted to double once per group, a chunk at a time, and
// each member adds its runs under a mask, s += (bit ? (double)cell : +0.0),
// with the 16 lane sums held in s0..s3 for the whole chunk.
void sum_group(const float* adj, std::int64_t n, std::int64_t words, const std::uint64_t* f,
               const std::uint64_t* dense, std::int64_t g, double* acc) noexcept {
  const std::int64_t x0 = g * kLccGroup;
  const std::int64_t x1 = x0 + kLccGroup < n ? x0 + kLccGroup : n;
  for (std::int64_t k = 0; k < (x1 - x0) * kLccLanes; ++k) acc[k] = 0.0;
  alignas(32) double cells[kChunkRows];
  for (std::int64_t a = 0; a < n; ++a) {
    const std::uint64_t* fa = f + a * words;
    const std::uint64_t members = fa[g] & dense[g];
    if (members == 0) continue;
    const float* column = adj + a * n;
    for (std::int64_t c0 = 0; c0 < n; c0 += kChunkRows) {
      const std::int64_t c1 = c0 + kChunkRows < n ? c0 + kChunkRows : n;
      // cells[r - c0] = (double)adj(r, a); past the column's end, up to the
      // next multiple of 64 rows, +0.0 (no flag bit is set there).
      std::int64_t r = c0;
      for (; r + 8 <= c1; r += 8) {
        const __m256 v = _mm256_loadu_ps(column + r);
        _mm256_store_pd(cells + (r - c0), _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
        _mm256_store_pd(cells + (r - c0) + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
      }
      for (; r < c1; ++r) cells[r - c0] = static_cast<double>(column[r]);
      for (; (r - c0) % 64 != 0; ++r) cells[r - c0] = 0.0;
      const std::int64_t w0 = c0 / 64;
      const std::int64_t w1 = (c1 + 63) / 64;
      for (std::uint64_t left = members; left != 0; left &= left - 1) {
        const std::int64_t x = x0 + std::countr_zero(left);
        const std::uint64_t* fx = f + x * words;
        double* lanes = acc + (x - x0) * kLccLanes;
        __m256d s0 = _mm256_loadu_pd(lanes);  // lanes 0-3
        __m256d s1 = _mm256_loadu_pd(lanes + 4);
        __m256d s2 = _mm256_loadu_pd(lanes + 8);
        __m256d s3 = _mm256_loadu_pd(lanes + 12);
        for (std::int64_t w = w0; w < w1; ++w) {
          const std::uint64_t m =
              fx[w] & fa[w];  // rows in N(x) and F(a), as in the portable kernel
          if (m == 0) continue;
          const double* run = cells + (w * 64 - c0);
          for (int q = 0; q < 4; ++q, run += 16) {
            const unsigned m16 = static_cast<unsigned>(m >> (16 * q)) & 0xFFFFu;
            if (m16 == 0) continue;
            s0 = _mm256_add_pd(s0, _mm256_and_pd(_mm256_load_pd(run), mask4(m16 & 15u)));
            s1 = _mm256_add_pd(s1, _mm256_and_pd(_mm256_load_pd(run + 4), mask4((m16 >> 4) & 15u)));
            s2 = _mm256_add_pd(s2, _mm256_and_pd(_mm256_load_pd(run + 8), mask4((m16 >> 8) & 15u)));
            s3 = _mm256_add_pd(s3, _mm256_and_pd(_mm256_load_pd(run + 12), mask4(m16 >> 12)));
          }
        }
        _mm256_storeu_pd(lanes, s0);
        _mm256_storeu_pd(lanes + 4, s1);
        _mm256_storeu_pd(lanes + 8, s2);
        _mm256_storeu_pd(lanes + 12, s3);
      }
    }
  }
}

// Appends base + t for every set bit t of `bits` at out[count ...] and
// returns the new count. Writes four (or eight) indices whatever the count
// and keeps only the valid ones, so that the loop exit is not mispredicted
// for every word: out must have 8 spare entries.
inline std::int64_t flatten_bits(std::uint64_t bits, std::int32_t base, std::int32_t* out,
                                 std::int64_t count) noexcept {
  const int p = std::popcount(bits);
  std::int32_t* o = out + count;
  for (int k = 0; k < 4; ++k, bits &= bits - 1) o[k] = base + std::countr_zero(bits);
  if (p > 4) {
    for (int k = 4; k < p; ++k, bits &= bits - 1) o[k] = base + std::countr_zero(bits);
  }
  return count + p;
}

// Indices gathered per cell before their additions, in one batch.
constexpr std::int64_t kBatch = 1024;

void sum_scatter(const float* adj, std::int64_t n, std::int64_t words, const std::uint64_t* f,
                 const std::uint64_t* sparse, std::int64_t w0, std::int64_t w1,
                 double* acc) noexcept {
  const std::int64_t whole = w0 + (w1 - w0) / 4 * 4;  // end of the runs of four words
  std::int32_t xs_of[kBatch + 256 + 8];
  for (std::int64_t a = 0; a < n; ++a) {
    const std::uint64_t* fa = f + a * words;
    // As in the portable kernel: a column with no marked neighbour adds to
    // no node.
    std::uint64_t marked = 0;
    for (std::int64_t w = w0; w < w1; ++w) marked |= fa[w] & sparse[w];
    if (marked == 0) continue;
    const float* column = adj + a * n;
    for (std::int64_t u = 0; u < words; ++u) {
      for (std::uint64_t rows = fa[u]; rows != 0; rows &= rows - 1) {
        const std::int64_t b = u * 64 + std::countr_zero(rows);
        const float v = column[b];
        if (v == 0.0f) continue;  // as in the portable kernel
        const std::uint64_t* fb = f + b * words;
        const double d = static_cast<double>(v);
        double* lane = acc + (b % kLccLanes) * n;  // this cell's lane of every node
        // The nodes x in N(a) & N(b) that are marked sparse, as a list; each
        // gets d once, so the order within the list does not matter.
        std::int64_t count = 0;
        auto flush = [&] {
          for (std::int64_t k = 0; k < count; ++k) lane[xs_of[k]] += d;
          count = 0;
        };
        std::int64_t w = w0;
        for (; w < whole; w += 4) {
          const __m256i xs = _mm256_and_si256(
              _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fa + w)),
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fb + w))),
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sparse + w)));
          if (_mm256_testz_si256(xs, xs)) continue;
          alignas(32) std::uint64_t part[4];
          _mm256_store_si256(reinterpret_cast<__m256i*>(part), xs);
          for (std::int64_t q = 0; q < 4; ++q) {
            count = flatten_bits(part[q], static_cast<std::int32_t>((w + q) * 64), xs_of, count);
          }
          if (count >= kBatch) flush();
        }
        for (; w < w1; ++w) {
          count = flatten_bits(fa[w] & fb[w] & sparse[w], static_cast<std::int32_t>(w * 64), xs_of,
                               count);
        }
        flush();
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

std::int64_t binary_count(std::int64_t words, const std::uint64_t* f, const std::uint64_t* c,
                          std::int64_t x) noexcept {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2,
                                         1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0F);
  const std::uint64_t* fx = f + x * words;
  const std::int64_t whole = words / 4 * 4;
  __m256i total = _mm256_setzero_si256();
  std::int64_t count = 0;
  for (std::int64_t w = 0; w < words; ++w) {
    for (std::uint64_t m = fx[w]; m != 0; m &= m - 1) {
      const std::uint64_t* fa = c + (w * 64 + std::countr_zero(m)) * words;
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

void binary_count_group(std::int64_t n, std::int64_t words, const std::uint64_t* f, std::int64_t g,
                        std::int64_t* own, std::int64_t* acc) noexcept {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2,
                                         1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0F);
  const std::int64_t whole = words / 4 * 4;
  const std::int64_t x0 = 64 * g;
  for (std::int64_t t = 0; t < 64; ++t) own[t] = 0;
  for (std::int64_t a = x0; a < n; ++a) {
    const std::uint64_t* fa = f + a * words;
    // Bit t: node x0 + t is a neighbour of a (F is symmetric); only x <= a.
    std::uint64_t m = fa[g];
    if (a - x0 < 63) m &= (std::uint64_t{2} << (a - x0)) - 1;
    std::int64_t to_a = 0;
    for (; m != 0; m &= m - 1) {
      const std::int64_t t = std::countr_zero(m);
      const std::uint64_t* fx = f + (x0 + t) * words;
      // |N(x) & N(a)|: the popcount of fx[v] & fa[v] summed over v.
      __m256i total = _mm256_setzero_si256();
      for (std::int64_t v = 0; v < whole; v += 4) {
        const __m256i both =
            _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fx + v)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fa + v)));
        total = _mm256_add_epi64(total, popcount_lanes(both, table, low));
      }
      std::int64_t count = 0;
      for (std::int64_t v = whole; v < words; ++v) count += std::popcount(fx[v] & fa[v]);
      alignas(32) std::int64_t part[4];
      _mm256_store_si256(reinterpret_cast<__m256i*>(part), total);
      count += part[0] + part[1] + part[2] + part[3];
      own[t] += count;
      if (x0 + t != a) to_a += count;
    }
    if (to_a != 0) std::atomic_ref<std::int64_t>(acc[a]).fetch_add(to_a, std::memory_order_relaxed);
  }
}

}  // namespace

extern const LocalccKernels kLocalccKernels;
const LocalccKernels kLocalccKernels = {Isa::kAvx2,  column_masks, sum_group,
                                        sum_scatter, binary_count, binary_count_group};

}  // namespace velk::detail::avx2
