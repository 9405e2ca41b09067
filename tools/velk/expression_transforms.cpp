/*
 * Scales, log-transforms, ranks and cuts down tables stored by variable: the m values of variable
 * v start at v * m in the dense form and lie between offsets[v] and offsets[v + 1] in the sparse
 * one. Normalizing and log1p work in place, so variances describe whatever state the table is in
 * when they are taken. The ranking turns variances into ascending positions, which then drive the
 * in-place cut of a dense table or the expansion of a sparse one. Parallel loops hand out disjoint
 * ranges, so no two tasks write the same element.
 */
#include "expression_transforms.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "parallel.h"

namespace velk::cli {
namespace {

// Zeros are dropped before sorting, so empty observations do not count towards the median: totals
// {4, 0, 10, 6} give 6, the middle of {4, 6, 10}, while {4, 0, 6} gives (4 + 6) / 2 = 5.
double median_of_nonzero(const std::vector<double>& totals) {
  std::vector<double> nonzero;
  for (const double t : totals) {
    if (t != 0.0) nonzero.push_back(t);
  }
  if (nonzero.empty()) return 0.0;
  std::sort(nonzero.begin(), nonzero.end());
  const std::size_t half = nonzero.size() / 2;
  if (nonzero.size() % 2 == 1) return nonzero[half];
  return (nonzero[half - 1] + nonzero[half]) / 2.0;
}

// median / total(o), or 0 where the total is 0 (the observation holds only zeros).
std::vector<double> scale_factors(std::vector<double>& totals, double& median) {
  // The median must be taken first, because the loop below overwrites each total with its factor:
  // {4, 0, 10, 6} becomes {1.5, 0, 0.6, 1}.
  median = median_of_nonzero(totals);
  for (double& t : totals) t = t != 0.0 ? median / t : 0.0;
  // The parameter is a reference, so a plain return would copy the vector; callers do not read
  // totals again after this.
  return std::move(totals);
}

// Runs body(first, last) over [0, count) in pieces of `piece`.
template <class Body>
void in_pieces(unsigned threads, std::size_t count, std::size_t piece, const Body& body) {
  // Rounds up to whole pieces: 70000 values in pieces of 65536 make two, [0, 65536) and [65536,
  // 70000). A count of 0 makes none.
  run_queue(threads, (count + piece - 1) / piece,
            [&](std::size_t k) { body(k * piece, std::min(count, (k + 1) * piece)); });
}

constexpr std::size_t kValuesPerTask = std::size_t{1} << 16;
constexpr std::size_t kVariablesPerTask = 16;

}  // namespace

double normalize_total(ExpressionTable& table, unsigned threads) {
  const std::size_t n = table.variables.size();
  const std::size_t m = table.observations.size();
  // Summed in one thread, variable by variable: a floating-point sum depends on its order, so
  // splitting it among threads could change the last bits.
  std::vector<double> totals(m, 0.0);
  for (std::size_t v = 0; v < n; ++v) {
    const double* x = table.values.data() + v * m;
    for (std::size_t o = 0; o < m; ++o) totals[o] += x[o];
  }
  double median = 0.0;
  const std::vector<double> factor = scale_factors(totals, median);
  in_pieces(threads, n, kVariablesPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t v = first; v < last; ++v) {
      double* x = table.values.data() + v * m;
      for (std::size_t o = 0; o < m; ++o) x[o] *= factor[o];
    }
  });
  return median;
}

double normalize_total(SparseTable& table, unsigned threads) {
  // Unstored zeros add nothing to a total: the sums are the dense ones.
  const std::size_t n = table.variables.size();
  std::vector<double> totals(table.observations.size(), 0.0);
  for (std::size_t v = 0; v < n; ++v) {
    for (std::uint64_t k = table.offsets[v]; k < table.offsets[v + 1]; ++k) {
      totals[table.index[k]] += table.values[k];
    }
  }
  double median = 0.0;
  const std::vector<double> factor = scale_factors(totals, median);
  // Pieces may cut through a variable, since each stored value finds its factor through its own
  // observation index.
  in_pieces(threads, table.values.size(), kValuesPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) table.values[k] *= factor[table.index[k]];
  });
  return median;
}

namespace {
void log1p_all(std::vector<double>& values, unsigned threads) {
  in_pieces(threads, values.size(), kValuesPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) values[k] = std::log1p(values[k]);
  });
}
}  // namespace

void log1p_values(ExpressionTable& table, unsigned threads) { log1p_all(table.values, threads); }

// log1p(0) = 0: zeros stay unstored.
void log1p_values(SparseTable& table, unsigned threads) { log1p_all(table.values, threads); }

std::vector<double> variances(const ExpressionTable& table, unsigned threads) {
  const std::size_t n = table.variables.size();
  const std::size_t m = table.observations.size();
  std::vector<double> out(n);
  in_pieces(threads, n, kVariablesPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t v = first; v < last; ++v) {
      const double* x = table.values.data() + v * m;
      double sum = 0.0;
      for (std::size_t o = 0; o < m; ++o) sum += x[o];
      const double mean = sum / static_cast<double>(m);
      double squares = 0.0;
      for (std::size_t o = 0; o < m; ++o) squares += (x[o] - mean) * (x[o] - mean);
      out[v] = squares / static_cast<double>(m - 1);
    }
  });
  return out;
}

std::vector<double> variances(const SparseTable& table, unsigned threads) {
  const std::size_t n = table.variables.size();
  const std::size_t m = table.observations.size();
  std::vector<double> out(n);
  in_pieces(threads, n, kVariablesPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t v = first; v < last; ++v) {
      const std::uint64_t begin = table.offsets[v];
      const std::uint64_t end = table.offsets[v + 1];
      // The dense order of operations, zeros included, so the bits agree.
      // Adding an unstored zero leaves the sum as it is (the sum is never
      // -0.0, the one value that +0.0 would change), so only stored values
      // are added; each unstored zero adds (0 - mean)^2 to the squares in its
      // place in the order.
      double sum = 0.0;
      for (std::uint64_t k = begin; k < end; ++k) sum += table.values[k];
      const double mean = sum / static_cast<double>(m);
      const double zero_square = (0.0 - mean) * (0.0 - mean);
      double squares = 0.0;
      // Walks all m observations, which needs the stored indices in ascending order. With m = 4
      // and values 2 and 6 at observations 1 and 3, the mean is 2 and the squares add up as 4 + 0
      // + 4 + 16 = 24, so the variance is 24 / 3 = 8.
      std::size_t o = 0;
      for (std::uint64_t k = begin; k < end; ++k) {
        for (; o < table.index[k]; ++o) squares += zero_square;
        const double d = table.values[k] - mean;
        squares += d * d;
        ++o;
      }
      for (; o < m; ++o) squares += zero_square;
      out[v] = squares / static_cast<double>(m - 1);
    }
  });
  return out;
}

std::vector<std::size_t> most_variable(const std::vector<double>& variance,
                                       const std::vector<std::string>& names, std::size_t count) {
  std::vector<std::size_t> order(variance.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (count < order.size()) {
    // A NaN variance (only from values near the largest double) ranks last.
    auto key = [&](std::size_t v) {
      // NaN compares false with every number, which would break the strict ordering that the sort
      // relies on.
      return std::isnan(variance[v]) ? -std::numeric_limits<double>::infinity() : variance[v];
    };
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count),
                      order.end(), [&](std::size_t a, std::size_t b) {
                        const double ka = key(a);
                        const double kb = key(b);
                        return ka > kb || (ka == kb && names[a] < names[b]);
                      });
    order.resize(count);
    // Back from rank order to position order, which keep_variables needs for its in-place copy.
    std::sort(order.begin(), order.end());
  }
  return order;
}

// Compacts the rows in place. Ascending, distinct positions mean kept[k] >= k, so a row is only
// ever moved towards the front and never over one still to be read: for {0, 2, 5}, row 0 stays,
// row 2 goes to 1 and row 5 to 2.
void keep_variables(ExpressionTable& table, const std::vector<std::size_t>& kept) {
  const std::size_t m = table.observations.size();
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::size_t v = kept[k];
    if (v == k) continue;
    std::copy_n(table.values.begin() + static_cast<std::ptrdiff_t>(v * m), m,
                table.values.begin() + static_cast<std::ptrdiff_t>(k * m));
    table.variables[k] = std::move(table.variables[v]);
  }
  table.variables.resize(kept.size());
  table.values.resize(kept.size() * m);
  table.values.shrink_to_fit();
}

ExpressionTable expand(const SparseTable& table, const std::vector<std::size_t>& kept,
                       unsigned threads) {
  const std::size_t m = table.observations.size();
  ExpressionTable out;
  out.observations = table.observations;
  out.variables.reserve(kept.size());
  for (const std::size_t v : kept) out.variables.push_back(table.variables[v]);
  // Each thread writes (and first touches) whole rows of its own.
  out.values.resize(kept.size() * m);
  in_pieces(threads, kept.size(), kVariablesPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      const std::size_t v = kept[k];
      double* row = out.values.data() + k * m;
      // Observations without a stored entry keep this 0 after the scatter below.
      std::fill(row, row + m, 0.0);
      for (std::uint64_t e = table.offsets[v]; e < table.offsets[v + 1]; ++e) {
        row[table.index[e]] = table.values[e];
      }
    }
  });
  return out;
}

}  // namespace velk::cli
