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

}  // namespace velk::cli
