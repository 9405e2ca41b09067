#include "correlation.h"

#include <algorithm>
#include <cmath>
#include <numeric>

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

// Rows of the standardised table: z = (x - mean) / sqrt(sum of (x - mean)^2),
// so that the correlation of two variables is the dot product of their rows.
std::vector<double> standardise(const ExpressionTable& table, Method method, unsigned threads) {
  const std::size_t n = table.variables.size();
  const std::size_t m = table.observations.size();
  std::vector<double> z(n * m);
  constexpr std::size_t kBlock = 256;  // variables per task
  run_queue(threads, (n + kBlock - 1) / kBlock, [&](std::size_t block) {
    std::vector<std::size_t> order;
    const std::size_t end = std::min(n, (block + 1) * kBlock);
    for (std::size_t v = block * kBlock; v < end; ++v) {
      const double* x = table.values.data() + v * m;
      double* row = z.data() + v * m;
      if (method == Method::kSpearman) {
        average_ranks(x, m, row, order);
      } else {
        std::copy(x, x + m, row);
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
  return z;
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
        throw InputError(file + ": variable \"" + table.variables[v] +
                         "\" has the same value in every observation, so its correlation is not "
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

std::vector<double> standardised_rows(const ExpressionTable& table, Method method,
                                      unsigned threads) {
  return standardise(table, method, threads);
}

MatrixBuffer correlate(const ExpressionTable& table, Method method, unsigned threads) {
  return correlate_rows(standardise(table, method, threads), table.variables.size(),
                        table.observations.size(), threads);
}

MatrixBuffer correlate_rows(const std::vector<double>& z, std::size_t n, std::size_t m,
                            unsigned threads) {
  MatrixBuffer cor(static_cast<std::int32_t>(n));
  // Column j costs j dot products; small blocks of columns from a shared queue
  // keep the threads evenly loaded.
  constexpr std::size_t kColumns = 16;
  const std::size_t blocks = (n + kColumns - 1) / kColumns;
  run_queue(threads, blocks, [&](std::size_t k) {
    const std::size_t block = blocks - 1 - k;  // the costly columns first
    const std::size_t end = std::min(n, (block + 1) * kColumns);
    for (std::size_t j = block * kColumns; j < end; ++j) {
      const double* zj = z.data() + j * m;
      for (std::size_t i = 0; i < j; ++i) {
        const double* zi = z.data() + i * m;
        const float r = static_cast<float>(row_correlation(zi, zj, m));
        cor.at(i, j) = r;
        cor.at(j, i) = r;
      }
      cor.at(j, j) = 1.0f;
    }
  });
  return cor;
}

}  // namespace velk::cli
