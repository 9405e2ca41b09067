// Reading delimited text tables: expression tables and named correlation matrices.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "matrix_buffer.h"

namespace velk::cli {

// Field separator of a table; kAuto looks at the header line: tab when it holds
// a tab, otherwise comma.
enum class Separator { kAuto, kTab, kComma };

struct ReadOptions {
  Separator separator = Separator::kAuto;
  bool transpose = false;        // rows are observations, columns are variables
  bool drop_incomplete = false;  // drop variables with missing values (else an error)
};

// Measurements of n variables on m observations.
struct ExpressionTable {
  std::vector<std::string> variables;
  std::vector<std::string> observations;
  // values[v * m + o]: variable v on observation o, all finite.
  std::vector<double> values;
  std::vector<std::string> dropped_incomplete;  // names, in file order
};

// A named square correlation matrix of order n, symmetric, stored column-major.
struct CorrelationTable {
  std::vector<std::string> variables;
  MatrixBuffer cor;
};

// Reads a table whose first line names the observations (its first field may be
// a label for the name column, or be left out) and whose other lines are a
// name followed by one value per observation. Values are decimal numbers;
// empty fields, NA and NaN are missing. Fields may be quoted with '"'.
// Throws InputError naming file, line and column on any problem.
ExpressionTable read_expression_table(const std::string& path, const ReadOptions& options);

// Reads a square correlation matrix with the variable names along the first
// line and down the first column, in the same order. Missing values are an
// error; cell (i, j) must equal cell (j, i) within 1e-6.
CorrelationTable read_correlation_table(const std::string& path, const ReadOptions& options);

}  // namespace velk::cli
