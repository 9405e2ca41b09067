#include "expression_transforms.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace velk::cli {
namespace {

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
  median = median_of_nonzero(totals);
  for (double& t : totals) t = t != 0.0 ? median / t : 0.0;
  return std::move(totals);
}

}  // namespace

double normalize_total(ExpressionTable& table) {
  const std::size_t n = table.variables.size();
  const std::size_t m = table.observations.size();
  std::vector<double> totals(m, 0.0);
  for (std::size_t v = 0; v < n; ++v) {
    const double* x = table.values.data() + v * m;
    for (std::size_t o = 0; o < m; ++o) totals[o] += x[o];
  }
  double median = 0.0;
  const std::vector<double> factor = scale_factors(totals, median);
  for (std::size_t v = 0; v < n; ++v) {
    double* x = table.values.data() + v * m;
    for (std::size_t o = 0; o < m; ++o) x[o] *= factor[o];
  }
  return median;
}

double normalize_total(SparseTable& table) {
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
  for (std::size_t k = 0; k < table.values.size(); ++k) table.values[k] *= factor[table.index[k]];
  return median;
}

void log1p_values(ExpressionTable& table) {
  for (double& x : table.values) x = std::log1p(x);
}

void log1p_values(SparseTable& table) {
  for (double& x : table.values) x = std::log1p(x);  // log1p(0) = 0: zeros stay unstored
}

std::vector<double> variances(const ExpressionTable& table) {
  const std::size_t n = table.variables.size();
  const std::size_t m = table.observations.size();
  std::vector<double> out(n);
  for (std::size_t v = 0; v < n; ++v) {
    const double* x = table.values.data() + v * m;
    double sum = 0.0;
    for (std::size_t o = 0; o < m; ++o) sum += x[o];
    const double mean = sum / static_cast<double>(m);
    double squares = 0.0;
    for (std::size_t o = 0; o < m; ++o) squares += (x[o] - mean) * (x[o] - mean);
    out[v] = squares / static_cast<double>(m - 1);
  }
  return out;
}

std::vector<double> variances(const SparseTable& table) {
  const std::size_t n = table.variables.size();
  const std::size_t m = table.observations.size();
  std::vector<double> out(n);
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint64_t begin = table.offsets[v];
    const std::uint64_t end = table.offsets[v + 1];
    // The dense order of operations, zeros included, so the bits agree.
    double sum = 0.0;
    std::uint64_t k = begin;
    for (std::size_t o = 0; o < m; ++o) {
      const double x = k < end && table.index[k] == o ? table.values[k++] : 0.0;
      sum += x;
    }
    const double mean = sum / static_cast<double>(m);
    double squares = 0.0;
    k = begin;
    for (std::size_t o = 0; o < m; ++o) {
      const double x = k < end && table.index[k] == o ? table.values[k++] : 0.0;
      squares += (x - mean) * (x - mean);
    }
    out[v] = squares / static_cast<double>(m - 1);
  }
  return out;
}

std::vector<std::size_t> most_variable(const std::vector<double>& variance,
                                       const std::vector<std::string>& names, std::size_t count) {
  std::vector<std::size_t> order(variance.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (count < order.size()) {
    // A NaN variance (only from values near the largest double) ranks last.
    auto key = [&](std::size_t v) {
      return std::isnan(variance[v]) ? -std::numeric_limits<double>::infinity() : variance[v];
    };
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count),
                      order.end(), [&](std::size_t a, std::size_t b) {
                        const double ka = key(a);
                        const double kb = key(b);
                        return ka > kb || (ka == kb && names[a] < names[b]);
                      });
    order.resize(count);
    std::sort(order.begin(), order.end());
  }
  return order;
}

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

ExpressionTable expand(const SparseTable& table, const std::vector<std::size_t>& kept) {
  const std::size_t m = table.observations.size();
  ExpressionTable out;
  out.observations = table.observations;
  out.variables.reserve(kept.size());
  out.values.assign(kept.size() * m, 0.0);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::size_t v = kept[k];
    out.variables.push_back(table.variables[v]);
    double* row = out.values.data() + k * m;
    for (std::uint64_t e = table.offsets[v]; e < table.offsets[v + 1]; ++e) {
      row[table.index[e]] = table.values[e];
    }
  }
  return out;
}

}  // namespace velk::cli
