#include "expression_transforms.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "errors.h"
#include "parallel.h"
#include "text_input.h"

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
  // Halving is exact, so both forms give the same bits where the sum does
  // not overflow; the second keeps totals near the largest double finite.
  const double sum = nonzero[half - 1] + nonzero[half];
  return std::isfinite(sum) ? sum / 2.0 : nonzero[half - 1] / 2.0 + nonzero[half] / 2.0;
}

// The shortest text that reads back as x.
std::string number_text(double x) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
  return std::string(buf, end);
}

// "FILE: variable "v", observation "o": what", the place of one value.
[[noreturn]] void value_error(const std::string& file, const std::string& variable,
                              const std::string& observation, const std::string& what) {
  throw InputError(file + ": variable " + shown(variable) + ", observation " + shown(observation) +
                   ": " + what);
}

// Totals are sums of counts: a negative value would make a total smaller
// (or zero, or negative: a factor that flips the observation's sign) than
// what the observation holds. `first_negative(v, x, o)` finds the first
// negative value x of variable v and its observation o.
template <class Values>
void require_counts(const std::vector<std::string>& variables,
                    const std::vector<std::string>& observations, const std::string& file,
                    const Values& first_negative) {
  for (std::size_t v = 0; v < variables.size(); ++v) {
    double x = 0.0;
    std::size_t o = 0;
    if (first_negative(v, x, o)) {
      value_error(file, variables[v], observations[o],
                  "value " + number_text(x) +
                      " is negative, but --normalize total scales counts (values >= 0); is the "
                      "table already normalized or logged?");
    }
  }
}

// median / total(o), or 0 where the total is 0 (the observation holds only
// zeros: every value is >= 0). A total beyond the largest double, or one so
// small that its factor is, is refused: the values would become inf or NaN.
std::vector<double> scale_factors(std::vector<double>& totals, double& median,
                                  const std::vector<std::string>& observations,
                                  const std::string& file) {
  for (std::size_t o = 0; o < totals.size(); ++o) {
    if (!std::isfinite(totals[o])) {
      throw InputError(file + ": observation " + shown(observations[o]) +
                       ": its total over the variables exceeds the largest double (1.8e308), "
                       "so --normalize total cannot scale it");
    }
  }
  median = median_of_nonzero(totals);
  for (std::size_t o = 0; o < totals.size(); ++o) {
    double& t = totals[o];
    const double total = t;
    t = t != 0.0 ? median / t : 0.0;
    if (!std::isfinite(t)) {
      throw InputError(file + ": observation " + shown(observations[o]) + ": its total (" +
                       number_text(total) + ") is too small to scale to the median total (" +
                       number_text(median) + ") within the range of doubles (--normalize total)");
    }
  }
  return std::move(totals);
}

// The first value that is not finite, in storage order, as the error of
// `step`; scaling by factors that are finite can still round past the
// largest double at its very edge.
void require_finite(const std::vector<double>& values, const std::string& file, const char* step,
                    const std::function<void(std::size_t, std::size_t&, std::size_t&)>& place,
                    const std::vector<std::string>& variables,
                    const std::vector<std::string>& observations) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (std::isfinite(values[k])) continue;
    std::size_t v = 0;
    std::size_t o = 0;
    place(k, v, o);
    value_error(
        file, variables[v], observations[o],
        std::string(step) + " gives " + number_text(values[k]) + ", beyond the range of doubles");
  }
}

// Runs body(first, last) over [0, count) in pieces of `piece`.
template <class Body>
void in_pieces(unsigned threads, std::size_t count, std::size_t piece, const Body& body) {
  run_queue(threads, (count + piece - 1) / piece,
            [&](std::size_t k) { body(k * piece, std::min(count, (k + 1) * piece)); });
}

// The power of two that brings the largest |value| of a variable into
// [0.5, 1). The variance is computed on the values scaled by it and scaled
// back: every step is then the unscaled one times a power of two, which is
// exact, so ordinary values give the same bits as without the scaling, while
// values near the largest double no longer overflow the sum or the squares
// (a variance beyond the largest double comes back as +inf).
int scale_exponent(double largest) {
  int e = 0;
  std::frexp(largest, &e);
  return e;
}

constexpr std::size_t kValuesPerTask = std::size_t{1} << 16;
constexpr std::size_t kVariablesPerTask = 16;

}  // namespace

namespace {

// Where value k of a dense table is: variable k / m, observation k % m.
auto dense_place(std::size_t m) {
  return [m](std::size_t k, std::size_t& v, std::size_t& o) {
    v = k / m;
    o = k % m;
  };
}

// Where stored value k of a sparse table is.
auto sparse_place(const SparseTable& table) {
  return [&table](std::size_t k, std::size_t& v, std::size_t& o) {
    v = static_cast<std::size_t>(
        std::upper_bound(table.offsets.begin(), table.offsets.end(), std::uint64_t{k}) -
        table.offsets.begin() - 1);
    o = table.index[k];
  };
}

}  // namespace

double normalize_total(ExpressionTable& table, unsigned threads, const std::string& file) {
  const std::size_t n = table.variables.size();
  const std::size_t m = table.observations.size();
  require_counts(table.variables, table.observations, file,
                 [&](std::size_t v, double& x, std::size_t& o) {
                   const double* row = table.values.data() + v * m;
                   const double* bad = std::find_if(row, row + m, [](double y) { return y < 0.0; });
                   if (bad == row + m) return false;
                   x = *bad;
                   o = static_cast<std::size_t>(bad - row);
                   return true;
                 });
  std::vector<double> totals(m, 0.0);
  for (std::size_t v = 0; v < n; ++v) {
    const double* x = table.values.data() + v * m;
    for (std::size_t o = 0; o < m; ++o) totals[o] += x[o];
  }
  double median = 0.0;
  const std::vector<double> factor = scale_factors(totals, median, table.observations, file);
  in_pieces(threads, n, kVariablesPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t v = first; v < last; ++v) {
      double* x = table.values.data() + v * m;
      for (std::size_t o = 0; o < m; ++o) x[o] *= factor[o];
    }
  });
  require_finite(table.values, file, "--normalize total", dense_place(m), table.variables,
                 table.observations);
  return median;
}

double normalize_total(SparseTable& table, unsigned threads, const std::string& file) {
  // Unstored zeros add nothing to a total: the sums are the dense ones.
  const std::size_t n = table.variables.size();
  require_counts(table.variables, table.observations, file,
                 [&](std::size_t v, double& x, std::size_t& o) {
                   for (std::uint64_t k = table.offsets[v]; k < table.offsets[v + 1]; ++k) {
                     if (table.values[k] < 0.0) {
                       x = table.values[k];
                       o = table.index[k];
                       return true;
                     }
                   }
                   return false;
                 });
  std::vector<double> totals(table.observations.size(), 0.0);
  for (std::size_t v = 0; v < n; ++v) {
    for (std::uint64_t k = table.offsets[v]; k < table.offsets[v + 1]; ++k) {
      totals[table.index[k]] += table.values[k];
    }
  }
  double median = 0.0;
  const std::vector<double> factor = scale_factors(totals, median, table.observations, file);
  in_pieces(threads, table.values.size(), kValuesPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) table.values[k] *= factor[table.index[k]];
  });
  require_finite(table.values, file, "--normalize total", sparse_place(table), table.variables,
                 table.observations);
  return median;
}

namespace {

// log1p(x) is NaN below -1 and -inf at -1: such a value is refused, with its
// place, before anything is changed. Every other finite x gives a finite value.
void log1p_all(std::vector<double>& values, unsigned threads, const std::string& file,
               const std::function<void(std::size_t, std::size_t&, std::size_t&)>& place,
               const std::vector<std::string>& variables,
               const std::vector<std::string>& observations) {
  const auto bad = std::find_if(values.begin(), values.end(), [](double x) { return x <= -1.0; });
  if (bad != values.end()) {
    std::size_t v = 0;
    std::size_t o = 0;
    place(static_cast<std::size_t>(bad - values.begin()), v, o);
    value_error(
        file, variables[v], observations[o],
        "value " + number_text(*bad) + ": --log1p needs values > -1; is the table already logged?");
  }
  in_pieces(threads, values.size(), kValuesPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) values[k] = std::log1p(values[k]);
  });
}

}  // namespace

void log1p_values(ExpressionTable& table, unsigned threads, const std::string& file) {
  log1p_all(table.values, threads, file, dense_place(table.observations.size()), table.variables,
            table.observations);
}

// log1p(0) = 0: zeros stay unstored.
void log1p_values(SparseTable& table, unsigned threads, const std::string& file) {
  log1p_all(table.values, threads, file, sparse_place(table), table.variables, table.observations);
}

std::vector<double> variances(const ExpressionTable& table, unsigned threads) {
  const std::size_t n = table.variables.size();
  const std::size_t m = table.observations.size();
  std::vector<double> out(n);
  in_pieces(threads, n, kVariablesPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t v = first; v < last; ++v) {
      const double* x = table.values.data() + v * m;
      double largest = 0.0;
      for (std::size_t o = 0; o < m; ++o) largest = std::max(largest, std::fabs(x[o]));
      const int e = scale_exponent(largest);
      double sum = 0.0;
      for (std::size_t o = 0; o < m; ++o) sum += std::ldexp(x[o], -e);
      const double mean = sum / static_cast<double>(m);
      double squares = 0.0;
      for (std::size_t o = 0; o < m; ++o) {
        const double d = std::ldexp(x[o], -e) - mean;
        squares += d * d;
      }
      out[v] = std::ldexp(squares / static_cast<double>(m - 1), 2 * e);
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
      double largest = 0.0;
      for (std::uint64_t k = begin; k < end; ++k) {
        largest = std::max(largest, std::fabs(table.values[k]));
      }
      const int e = scale_exponent(largest);
      double sum = 0.0;
      for (std::uint64_t k = begin; k < end; ++k) sum += std::ldexp(table.values[k], -e);
      const double mean = sum / static_cast<double>(m);
      const double zero_square = (0.0 - mean) * (0.0 - mean);
      double squares = 0.0;
      std::size_t o = 0;
      for (std::uint64_t k = begin; k < end; ++k) {
        for (; o < table.index[k]; ++o) squares += zero_square;
        const double d = std::ldexp(table.values[k], -e) - mean;
        squares += d * d;
        ++o;
      }
      for (; o < m; ++o) squares += zero_square;
      out[v] = std::ldexp(squares / static_cast<double>(m - 1), 2 * e);
    }
  });
  return out;
}

std::vector<std::size_t> most_variable(const std::vector<double>& variance,
                                       const std::vector<std::string>& names, std::size_t count) {
  std::vector<std::size_t> order(variance.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (count < order.size()) {
    // A variance beyond the largest double is +inf and ranks first (ties by
    // name); a NaN, which finite values cannot give, would rank last.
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
      std::fill(row, row + m, 0.0);
      for (std::uint64_t e = table.offsets[v]; e < table.offsets[v + 1]; ++e) {
        row[table.index[e]] = table.values[e];
      }
    }
  });
  return out;
}

}  // namespace velk::cli
