#include "correlation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <utility>

#include "correlation_kernels.h"
#include "errors.h"
#include "parallel.h"

namespace velk::cli {
namespace {

// Average ranks (1-based) of values, ties sharing the mean of their ranks.
void average_ranks(const double* values, std::size_t m, double* ranks,
                   std::vector<std::size_t>& order) {
  order.resize(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [values](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::size_t i = 0;
  while (i < m) {
    std::size_t j = i + 1;
    while (j < m && values[order[j]] == values[order[i]]) ++j;
    // Ranks i + 1 .. j share their mean (i + 1 + j) / 2.
    const double rank = static_cast<double>(i + 1 + j) / 2.0;
    for (std::size_t k = i; k < j; ++k) ranks[order[k]] = rank;
    i = j;
  }
}

// 64-byte aligned doubles, so that no 32-byte load of the kernels splits a
// cache line.
struct FreeAligned {
  void operator()(double* p) const noexcept { std::free(p); }
};
using AlignedDoubles = std::unique_ptr<double[], FreeAligned>;

AlignedDoubles aligned_doubles(std::size_t count) {
  constexpr std::size_t kAlign = 64;
  const std::size_t bytes = (count * sizeof(double) + kAlign - 1) / kAlign * kAlign;
  auto* p = static_cast<double*>(std::aligned_alloc(kAlign, bytes));
  if (p == nullptr) throw std::bad_alloc();
  return AlignedDoubles(p);
}

// One thread's panels, lane sums and finished block, kept for the thread's
// life so that a task costs no allocation.
struct Scratch {
  AlignedDoubles a = aligned_doubles(kPanelDoubles);
  AlignedDoubles b = aligned_doubles(kPanelDoubles);
  AlignedDoubles acc = aligned_doubles(kLaneSumDoubles);
  AlignedDoubles r = aligned_doubles(kCorrelationBlock * kCorrelationBlock);
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Packs rows first .. first + kCorrelationBlock - 1, observations o0 ..
// o0 + 4 steps - 1, in groups of kGroup rows: out[(q * steps + k) * kGroup * 4
// + e * 4 + l] = z[row first + q * kGroup + e][observation o0 + 4 k + l], +0
// past the last row or observation. The output is written in memory order,
// one 32-byte copy per row and step: copying double by double, or row by row
// into scattered pieces, took three times as long (bench_correlation).
template <std::size_t kGroup>
void pack_panel(const double* z, std::size_t n, std::size_t m, std::size_t first, std::size_t o0,
                std::size_t steps, double* out) {
  const std::size_t width = steps * kCorrelationLanes;
  const std::size_t avail = std::min(width, m - o0);
  for (std::size_t q = 0; q < kCorrelationBlock / kGroup; ++q) {
    const double* src[kGroup];
    bool full = avail == width;
    for (std::size_t e = 0; e < kGroup; ++e) {
      const std::size_t row = first + q * kGroup + e;
      src[e] = row < n ? z + row * m + o0 : nullptr;
      full = full && row < n;
    }
    double* dst = out + q * steps * kGroup * kCorrelationLanes;
    if (full) {
      for (std::size_t k = 0; k < steps; ++k) {
        for (std::size_t e = 0; e < kGroup; ++e) {
          std::memcpy(dst + (k * kGroup + e) * kCorrelationLanes, src[e] + k * kCorrelationLanes,
                      kCorrelationLanes * sizeof(double));
        }
      }
      continue;
    }
    for (std::size_t k = 0; k < steps; ++k) {
      for (std::size_t e = 0; e < kGroup; ++e) {
        for (std::size_t l = 0; l < kCorrelationLanes; ++l) {
          const std::size_t o = k * kCorrelationLanes + l;
          *dst++ = src[e] != nullptr && o < avail ? src[e][o] : 0.0;
        }
      }
    }
  }
}

// Folds the lane sums of a block: r(x, y) = (s0 + s2) + (s1 + s3).
void fold_lanes(const double* acc, double* r) {
  for (std::size_t g = 0; g < kTileGroupsA; ++g) {
    for (std::size_t h = 0; h < kTileGroupsB; ++h) {
      const double* t = acc + (g * kTileGroupsB + h) * kTileRows * kTileCols * kCorrelationLanes;
      for (std::size_t e = 0; e < kTileRows; ++e) {
        for (std::size_t c = 0; c < kTileCols; ++c) {
          const double* s = t + (e * kTileCols + c) * kCorrelationLanes;
          r[(g * kTileRows + e) * kCorrelationBlock + h * kTileCols + c] =
              (s[0] + s[2]) + (s[1] + s[3]);
        }
      }
    }
  }
}

}  // namespace

std::vector<std::string> remove_constant_variables(ExpressionTable& table, bool drop,
                                                   const std::string& file) {
  const std::size_t m = table.observations.size();
  std::vector<std::string> removed;
  std::size_t out = 0;
  for (std::size_t v = 0; v < table.variables.size(); ++v) {
    const double* x = table.values.data() + v * m;
    const bool constant = std::all_of(x, x + m, [x](double value) { return value == x[0]; });
    if (constant) {
      if (!drop) {
        throw InputError(file + ": variable " + shown(table.variables[v]) +
                         " has the same value in every observation, so its correlation is not "
                         "defined (--drop-constant drops such variables)");
      }
      removed.push_back(table.variables[v]);
      continue;
    }
    if (out != v) {
      std::copy(x, x + m, table.values.data() + out * m);
      table.variables[out] = std::move(table.variables[v]);
    }
    ++out;
  }
  table.variables.resize(out);
  table.values.resize(out * m);
  return removed;
}

void standardise_rows(double* z, std::size_t n, std::size_t m, Method method, unsigned threads) {
  constexpr std::size_t kBlock = 256;  // variables per task
  run_queue(threads, (n + kBlock - 1) / kBlock, [&](std::size_t block) {
    std::vector<std::size_t> order;
    std::vector<double> ranks;
    const std::size_t end = std::min(n, (block + 1) * kBlock);
    for (std::size_t v = block * kBlock; v < end; ++v) {
      double* row = z + v * m;
      if (method == Method::kSpearman) {
        ranks.resize(m);
        average_ranks(row, m, ranks.data(), order);
        std::copy(ranks.begin(), ranks.end(), row);
      }
      // Scaling by a power of two is exact and cancels in z, so it changes no
      // bit of ordinary results; it keeps the sum and the squares below from
      // overflowing (values near 1e308) or underflowing to 0 (values near
      // 1e-170), either of which would turn the variable's links into 0 or NaN.
      double largest = 0.0;
      for (std::size_t o = 0; o < m; ++o) largest = std::max(largest, std::fabs(row[o]));
      int exponent = 0;
      std::frexp(largest, &exponent);
      for (std::size_t o = 0; o < m; ++o) row[o] = std::ldexp(row[o], -exponent);
      double sum = 0.0;
      for (std::size_t o = 0; o < m; ++o) sum += row[o];
      const double mean = sum / static_cast<double>(m);
      double squares = 0.0;
      for (std::size_t o = 0; o < m; ++o) {
        row[o] -= mean;
        squares += row[o] * row[o];
      }
      const double scale = 1.0 / std::sqrt(squares);
      for (std::size_t o = 0; o < m; ++o) row[o] *= scale;
    }
  });
}

namespace {

// The sums of block rows i0 .. i0 + kCorrelationBlock - 1 against j0 ..
// j0 + kCorrelationBlock - 1 into s.r (rows past n padded): every sum is a
// function of its two rows alone, wherever the blocks start.
void correlate_block(const double* z, std::size_t n, std::size_t m,
                     const CorrelationKernels& kernels, std::size_t i0, std::size_t j0,
                     Scratch& s) {
  std::fill(s.acc.get(), s.acc.get() + kLaneSumDoubles, 0.0);
  for (std::size_t o0 = 0; o0 < m; o0 += kCorrelationPass) {
    const std::size_t count = std::min(kCorrelationPass, m - o0);
    const std::size_t steps = (count + kCorrelationLanes - 1) / kCorrelationLanes;
    pack_panel<kTileRows>(z, n, m, i0, o0, steps, s.a.get());
    pack_panel<kTileCols>(z, n, m, j0, o0, steps, s.b.get());
    kernels.accumulate_block(s.a.get(), s.b.get(), steps, s.acc.get());
  }
  fold_lanes(s.acc.get(), s.r.get());
}

}  // namespace

void correlate_rows(const double* z, std::size_t n, std::size_t m,
                    const CorrelationKernels& kernels, unsigned threads,
                    const std::function<void(const CorrelationBlock&)>& sink) {
  const std::size_t blocks = (n + kCorrelationBlock - 1) / kCorrelationBlock;
  std::vector<std::pair<std::size_t, std::size_t>> tasks;
  tasks.reserve(blocks * (blocks + 1) / 2);
  for (std::size_t bi = 0; bi < blocks; ++bi) {
    for (std::size_t bj = bi; bj < blocks; ++bj) tasks.emplace_back(bi, bj);
  }
  // Every task does the same work (edge blocks are padded), so the queue
  // balances the threads; a block's sums do not depend on which thread takes it.
  run_queue(threads, tasks.size(), [&](std::size_t task) {
    Scratch& s = thread_scratch();
    const std::size_t i0 = tasks[task].first * kCorrelationBlock;
    const std::size_t j0 = tasks[task].second * kCorrelationBlock;
    correlate_block(z, n, m, kernels, i0, j0, s);
    sink(CorrelationBlock{i0, j0, std::min(kCorrelationBlock, n - i0),
                          std::min(kCorrelationBlock, n - j0), s.r.get()});
  });
}

void correlate_row_range(const double* z, std::size_t n, std::size_t m, std::size_t first,
                         std::size_t count, const CorrelationKernels& kernels, unsigned threads,
                         float* rows) {
  const std::size_t row_blocks = (count + kCorrelationBlock - 1) / kCorrelationBlock;
  const std::size_t col_blocks = (n + kCorrelationBlock - 1) / kCorrelationBlock;
  run_queue(threads, row_blocks * col_blocks, [&](std::size_t task) {
    Scratch& s = thread_scratch();
    const std::size_t a0 = first + task / col_blocks * kCorrelationBlock;
    const std::size_t j0 = task % col_blocks * kCorrelationBlock;
    correlate_block(z, n, m, kernels, a0, j0, s);
    const std::size_t ra = std::min(kCorrelationBlock, first + count - a0);
    const std::size_t cb = std::min(kCorrelationBlock, n - j0);
    for (std::size_t a = 0; a < ra; ++a) {
      float* row = rows + (a0 + a - first) * n + j0;
      for (std::size_t b = 0; b < cb; ++b) {
        row[b] = a0 + a == j0 + b ? 1.0f : static_cast<float>(s.r[a * kCorrelationBlock + b]);
      }
    }
  });
}

MatrixBuffer correlate_standardised(const double* z, std::size_t n, std::size_t m,
                                    unsigned threads) {
  MatrixBuffer cor(static_cast<std::int32_t>(n));
  correlate_rows(z, n, m, correlation_kernels(), threads, [&](const CorrelationBlock& block) {
    const bool diagonal = block.i0 == block.j0;
    for (std::size_t b = 0; b < block.cols; ++b) {
      const std::size_t j = block.j0 + b;
      const std::size_t rows = diagonal ? b : block.rows;
      for (std::size_t a = 0; a < rows; ++a) {
        const std::size_t i = block.i0 + a;
        const float r = static_cast<float>(block.r[a * kCorrelationBlock + b]);
        cor.at(i, j) = r;
        cor.at(j, i) = r;
      }
      if (diagonal) cor.at(j, j) = 1.0f;
    }
  });
  return cor;
}

MatrixBuffer correlate(const ExpressionTable& table, Method method, unsigned threads) {
  const std::size_t n = table.variables.size();
  const std::size_t m = table.observations.size();
  std::vector<double> z = table.values;
  standardise_rows(z.data(), n, m, method, threads);
  return correlate_standardised(z.data(), n, m, threads);
}

MatrixBuffer correlate_in_place(ExpressionTable& table, Method method, unsigned threads) {
  const std::size_t n = table.variables.size();
  const std::size_t m = table.observations.size();
  standardise_rows(table.values.data(), n, m, method, threads);
  MatrixBuffer cor = correlate_standardised(table.values.data(), n, m, threads);
  std::vector<double>().swap(table.values);
  return cor;
}

}  // namespace velk::cli
