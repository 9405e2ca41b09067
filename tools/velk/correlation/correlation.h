// Correlation matrices of expression tables: the correlation room's face.
// The blocked product and its kernels for each instruction set are internal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "correlation_method.h"
#include "matrix_buffer.h"
#include "table.h"

namespace velk::cli {

// Removes the variables whose values are all equal (their correlation is not
// defined) and returns their names. Without `drop`, the first such variable
// is an InputError naming it.
std::vector<std::string> remove_constant_variables(ExpressionTable& table, bool drop,
                                                   const std::string& file);

// The n x n correlation matrix of the table's variables, computed in double
// and rounded once to float; the diagonal is 1. Spearman correlates average
// ranks (tied values share the mean of their ranks). Each correlation is the
// dot product of the two standardised rows summed in one fixed order (see
// correlation_kernels.h), so every cell has the same bits whatever the thread
// count and whichever instruction set runs. Needs at least two observations
// and no constant variable. Memory: a standardised copy of the values (8 bytes
// per value), the 4n^2-byte result and 500 KB per thread.
MatrixBuffer correlate(const ExpressionTable& table, Method method, unsigned threads);

// The same matrix, bit for bit, but standardises table.values in place
// instead of copying them, so the values are held only once; table.values is
// left empty (variables and observations are untouched).
MatrixBuffer correlate_in_place(ExpressionTable& table, Method method, unsigned threads);

// The product's kernels for one instruction set, as a table. How they sum,
// block and pack the rows is this room's own (correlation_kernels.h); the
// rest of the tool takes the table this processor runs and hands it back to
// correlate_row_range, or asks it for one pair's exact sum.
struct CorrelationKernels {
  const char* name;
  // For every a-row x and b-row y of the block and every lane l, in ascending
  // step k < steps: acc(x, y, l) = fma(a(x, k, l), b(y, k, l), acc(x, y, l)).
  // Assumes 1 <= steps <= kStepsPerPass, panels packed as correlation_kernels.h
  // lays them out with that `steps`, acc holding kLaneSumDoubles doubles;
  // nothing else is written.
  void (*accumulate_block)(const double* a, const double* b, std::size_t steps,
                           double* acc) noexcept;
  // One pair's dot product of m observations as standardised_dot() sums it
  // (standardised_dot.h): lane l takes the observations o with o mod 4 = l in
  // ascending order, one fused multiply-add each, folded as (s0 + s2) +
  // (s1 + s3); the p-values of the links are computed from it. Reads a[0 ..
  // m - 1] and b[0 .. m - 1].
  double (*pair_dot)(const double* a, const double* b, std::size_t m) noexcept;
};

// The table this processor runs that the library prefers, chosen once: the
// last runnable one of the library's compiled_isas(), as for its own kernels.
const CorrelationKernels& correlation_kernels() noexcept;

// Standardises each of the n rows of z (row v at z + v * m) in place:
// z = (x - mean) / sqrt(sum of (x - mean)^2), each sum in ascending
// observation order, so that the correlation of two variables is the dot
// product of their rows. Spearman first replaces each row by its average
// ranks. Rows are independent: the threads only share out the work.
void standardise_rows(double* z, std::size_t n, std::size_t m, Method method, unsigned threads);

// The float correlation matrix of n standardised rows: each pair's sum from
// correlate_rows with the fastest kernels, rounded once; the diagonal is 1.
MatrixBuffer correlate_standardised(const double* z, std::size_t n, std::size_t m,
                                    unsigned threads);

// Rows first .. first + count - 1 (from 0) of the float correlation matrix
// of n standardised rows, with the bits of correlate_standardised's cells:
// rows[(a - first) * n + j] is the cell of variables a and j, 1 on the
// diagonal. The same sums as correlate_rows, in blocks of kCorrelationBlock
// rows from `first` against all n, on `threads` threads. Extra memory:
// 500 KB per thread.
void correlate_row_range(const double* z, std::size_t n, std::size_t m, std::size_t first,
                         std::size_t count, const CorrelationKernels& kernels, unsigned threads,
                         float* rows);

}  // namespace velk::cli
