// Correlation matrices of expression tables.
#pragma once

#include <string>
#include <vector>

#include "matrix_buffer.h"
#include "table.h"

namespace velk::cli {

enum class Method { kPearson, kSpearman };

// Removes the variables whose values are all equal (their correlation is not
// defined) and returns their names. Without `drop`, the first such variable
// is an InputError naming it.
std::vector<std::string> remove_constant_variables(ExpressionTable& table, bool drop,
                                                   const std::string& file);

// The n x n correlation matrix of the table's variables, computed in double
// and rounded once to float; the diagonal is 1. Spearman correlates average
// ranks (tied values share the mean of their ranks). Every cell is computed
// by the same sequence of operations whatever the thread count. Needs at
// least two observations and no constant variable.
MatrixBuffer correlate(const ExpressionTable& table, Method method, unsigned threads);

// The rows correlate() works on, variable after variable (n x m, row-major):
// z = (x - mean) / sqrt(sum of (x - mean)^2), of the average ranks for
// Spearman.
std::vector<double> standardised_rows(const ExpressionTable& table, Method method,
                                      unsigned threads);

// The correlation of two standardised rows in double, the dot product summed
// in order of observations: correlate() rounds exactly this value to float.
inline double row_correlation(const double* a, const double* b, std::size_t m) {
  double dot = 0.0;
  for (std::size_t o = 0; o < m; ++o) dot += a[o] * b[o];
  return dot;
}

// correlate() from the rows of standardised_rows().
MatrixBuffer correlate_rows(const std::vector<double>& z, std::size_t n, std::size_t m,
                            unsigned threads);

}  // namespace velk::cli
