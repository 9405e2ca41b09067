// Correlation matrices of expression tables.
#pragma once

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

}  // namespace velk::cli
