// Edge list of the upper triangle.
//
// The output is row by row, (1,2), (1,3), ..., (1,n), (2,3), ..., so row i of
// the upper triangle lands contiguously in the three arrays; in the matrix
// that row is strided by n. Reading it element by element touches a new page
// for every entry and runs at a tenth of memory speed. The blocked pass below
// walks strips of columns from top to bottom in short tiles of kRows rows:
// each tile is read column piece by column piece (contiguous, and continuing
// where the tile above stopped), transposed through a small buffer on the
// stack, and each row's piece is written to its place in the output. The
// reads of the tiles further down each strip are prefetched, so that many
// columns' next lines are on their way at once. The `from` and `to` arrays
// depend only on the position and are written afterwards, as sequential
// streams.
//
// For outputs larger than the caches the stores bypass them (non-temporal
// stores), which saves reading each output line before writing it. Only
// whole 64-byte lines are streamed; a partly written line is stored the
// ordinary way, which reads it first. To keep those to the two ends of each
// row, a row's pieces do not break at the strip's columns but at the next
// column whose weight starts a 64-byte line: each tile holds 16 columns more
// than its strip, and row i's piece in the strip starting at column j0 is
// columns j0 + d(i) .. j0 + kCols + d(i) - 1, with d(i) < 16 fixed per row.
#include <algorithm>
#include <cstring>

#include "common/matrix.h"
#include "summaries/summaries.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define VELK_EDGE_SSE2 1
#endif

namespace velk {
namespace {

// Tile shape: kRows rows of a strip of kCols columns, read kWidth = kCols +
// 16 columns wide (see above); 8 x 256 floats is an 8 KiB buffer on the
// stack. Chosen on an AMD EPYC (Zen 3), g++ 12, n = 10,000 with
// bench_summaries' EdgeList benchmark: short tiles keep the buffer and the
// tile's lines in the first-level cache, and wide strips make long row pieces.
constexpr std::int64_t kRows = 8;
constexpr std::int64_t kCols = 240;  // a multiple of 16
constexpr std::int64_t kWidth = kCols + 16;
// Rows ahead, in the same columns, to prefetch into the second-level cache:
// each column of a strip is a separate stream 4n bytes from its neighbours,
// which the hardware prefetchers do not follow.
constexpr std::int64_t kPrefetchRows = 64;
// Outputs of at least this many bytes are written with non-temporal stores.
constexpr std::int64_t kStreamBytes = std::int64_t{16} << 20;

// 0-based position of entry (i, j), 1 <= i < j <= n, is row_base(i) + j.
constexpr std::int64_t row_base(std::int64_t i, std::int64_t n) noexcept {
  return (i - 1) * n - (i - 1) * i / 2 - i - 1;
}

// Copies len floats to dst; with `stream`, every whole 64-byte line of dst is
// written with non-temporal stores and the partial lines at either end with
// ordinary stores.
void put_weights(float* dst, const float* src, std::int64_t len, bool stream) noexcept {
  std::int64_t k = 0;
#if defined(VELK_EDGE_SSE2)
  if (stream) {
    while (k < len && (reinterpret_cast<std::uintptr_t>(dst + k) & 63u) != 0) {
      dst[k] = src[k];
      ++k;
    }
    for (; k + 16 <= len; k += 16) {
      _mm_stream_ps(dst + k, _mm_loadu_ps(src + k));
      _mm_stream_ps(dst + k + 4, _mm_loadu_ps(src + k + 4));
      _mm_stream_ps(dst + k + 8, _mm_loadu_ps(src + k + 8));
      _mm_stream_ps(dst + k + 12, _mm_loadu_ps(src + k + 12));
    }
  }
#else
  (void)stream;
#endif
  std::memcpy(dst + k, src + k, static_cast<std::size_t>(len - k) * sizeof(float));
}

// dst[k] <- first + step * k for k < len (step 0 or 1); with `stream`, every
// whole 64-byte line of dst with non-temporal stores and the partial lines at
// either end with ordinary stores.
void put_sequence(std::int32_t* dst, std::int64_t len, std::int32_t first, std::int32_t step,
                  bool stream) noexcept {
  std::int64_t k = 0;
#if defined(VELK_EDGE_SSE2)
  if (stream) {
    for (; k < len && (reinterpret_cast<std::uintptr_t>(dst + k) & 63u) != 0; ++k) {
      dst[k] = first + step * static_cast<std::int32_t>(k);
    }
    const __m128i inc = _mm_set1_epi32(4 * step);
    __m128i v = _mm_add_epi32(_mm_set1_epi32(first + step * static_cast<std::int32_t>(k)),
                              _mm_and_si128(_mm_set1_epi32(-step), _mm_setr_epi32(0, 1, 2, 3)));
    for (; k + 16 <= len; k += 16) {
      for (std::int64_t q = 0; q < 16; q += 4) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + k + q), v);
        v = _mm_add_epi32(v, inc);
      }
    }
  }
#else
  (void)stream;
#endif
  for (; k < len; ++k) dst[k] = first + step * static_cast<std::int32_t>(k);
}

// Writes from(p) = i and to(p) = j for the positions p of rows i0 .. i1 - 1:
// two sequential streams per row (after the weights: interleaving them with
// the tiles measured no faster). from and to may sit at different
// alignments, so each is aligned on its own.
void put_nodes(std::int32_t* from, std::int32_t* to, std::int64_t n, std::int64_t i0,
               std::int64_t i1, bool stream) noexcept {
  for (std::int64_t i = i0; i < i1; ++i) {
    const std::int64_t p = row_base(i, n) + i + 1;  // position of (i, i + 1)
    put_sequence(from + p, n - i, static_cast<std::int32_t>(i), 0, stream);
    put_sequence(to + p, n - i, static_cast<std::int32_t>(i + 1), 1, stream);
  }
}

// buf[r * kWidth + (j - j0)] <- cor(i0 + r, j) for the rows i0 .. i1 - 1 and
// columns j0 .. j1 - 1 of a tile, reading only cells above the diagonal
// (row < column); the buffer cells of the others are left as they are.
void load_tile(const float* cor, std::int64_t n, std::int64_t i0, std::int64_t i1, std::int64_t j0,
               std::int64_t j1, float* buf) noexcept {
  std::int64_t j = j0;
#if defined(VELK_EDGE_SSE2)
  // Tiles wholly above the diagonal (from column i1 on), with whole groups
  // of four rows: 4 x 4 blocks, transposed in registers.
  if (j0 >= i1 && (i1 - i0) % 4 == 0) {
    const bool ahead = i0 + kPrefetchRows + kRows <= j0;  // the rows ahead lie above, too
    for (; j + 4 <= j1; j += 4) {
      const float* column = cor + detail::cell(i0, j, n);
      if (ahead) {
        for (std::int64_t q = 0; q < 4; ++q) {
          for (std::int64_t r = 0; r < i1 - i0; r += 16) {
            __builtin_prefetch(column + q * n + kPrefetchRows + r, 0, 2);
          }
        }
      }
      float* b = buf + (j - j0);
      for (std::int64_t r = 0; r < i1 - i0; r += 4) {
        __m128 c0 = _mm_loadu_ps(column + r);  // cor(i0 + r .. i0 + r + 3, j)
        __m128 c1 = _mm_loadu_ps(column + n + r);
        __m128 c2 = _mm_loadu_ps(column + 2 * n + r);
        __m128 c3 = _mm_loadu_ps(column + 3 * n + r);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);  // now c0 = cor(i0 + r, j .. j + 3), ...
        _mm_storeu_ps(b + r * kWidth, c0);
        _mm_storeu_ps(b + (r + 1) * kWidth, c1);
        _mm_storeu_ps(b + (r + 2) * kWidth, c2);
        _mm_storeu_ps(b + (r + 3) * kWidth, c3);
      }
    }
  }
#endif
  for (; j < j1; ++j) {
    const float* column = cor + detail::cell(i0, j, n);
    const std::int64_t rows = std::min(i1, j) - i0;  // rows i0 .. min(i1, j) - 1 lie above
    float* b = buf + (j - j0);
    for (std::int64_t r = 0; r < rows; ++r) b[r * kWidth] = column[r];
  }
}

}  // namespace

void edge_list(const float* cor, std::int32_t n, std::int32_t* from, std::int32_t* to,
               float* weight) noexcept {
  const std::int64_t order = detail::order_of(n);
  const bool stream = 12 * detail::upper_count(order) >= kStreamBytes;
  alignas(64) float buf[kRows * kWidth];
  // d(i): weight(i, j0 + d(i)) starts a 64-byte line for every strip start
  // j0 = 2 + s kCols (kCols is a multiple of 16 floats).
  const auto line_phase =
      static_cast<std::int64_t>((reinterpret_cast<std::uintptr_t>(weight) >> 2) & 15u);
  const auto shift = [&](std::int64_t i) { return (-(line_phase + row_base(i, order) + 2)) & 15; };
  // Strips of kCols columns, each walked down in tiles of kRows rows: every
  // column of the strip is then read as one sequential run.
  for (std::int64_t j0 = 2; j0 <= order; j0 += kCols) {
    const std::int64_t j1 = std::min(j0 + kWidth, order + 1);  // columns j0 .. j1 - 1
    for (std::int64_t i0 = 1; i0 < j1 - 1; i0 += kRows) {
      const std::int64_t i1 = std::min(i0 + kRows, j1 - 1);  // rows i0 .. i1 - 1
      load_tile(cor, order, i0, i1, j0, j1, buf);
      for (std::int64_t i = i0; i < i1; ++i) {
        // Row i's piece: columns ja .. jb - 1. The first strip starts each
        // row at its first entry; the last one ends it at column n.
        const std::int64_t d = shift(i);
        const std::int64_t ja = std::max(j0 == 2 ? j0 : j0 + d, i + 1);
        const std::int64_t jb = std::min(j0 + kCols + d, order + 1);
        if (ja >= jb) continue;
        put_weights(weight + row_base(i, order) + ja, buf + (i - i0) * kWidth + (ja - j0), jb - ja,
                    stream);
      }
    }
  }
  put_nodes(from, to, order, 1, order, stream);
#if defined(VELK_EDGE_SSE2)
  // Non-temporal stores are weakly ordered: make them visible before return.
  if (stream) _mm_sfence();
#endif
}

}  // namespace velk
