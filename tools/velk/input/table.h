// Reading delimited text tables: expression tables and named correlation matrices.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "matrix_buffer.h"
#include "names.h"  // name_problem, check_name: the names a table may hold

namespace velk::cli {

class LineReader;

// Field separator of a table. kSpace splits at runs of spaces and tabs, as R's
// write.table writes. kAuto takes the first of tab, comma, semicolon and space
// under which the header and the first data line split into matching widths
// with numbers (or missing values) after the first field.
enum class Separator { kAuto, kTab, kComma, kSemicolon, kSpace };

struct ReadOptions {
  Separator separator = Separator::kAuto;
  bool transpose = false;         // rows are observations, columns are variables
  bool drop_incomplete = false;   // drop variables with missing values (else an error)
  bool allow_any_values = false;  // a correlation matrix may hold values outside [-1, 1]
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
// name followed by one value per observation. Values are decimal numbers (read
// as strtod does: underflow gives 0 or a denormal); empty fields, NA and NaN
// (any sign, letter case or nan(...) payload) are missing. Fields may be
// quoted with '"'. The text may be gzip-compressed; "-" is standard input.
// Throws InputError naming file, line and column on any problem.
ExpressionTable read_expression_table(const std::string& path, const ReadOptions& options);
ExpressionTable read_expression_table(std::unique_ptr<LineReader> lines,
                                      const ReadOptions& options);

// Reads a square correlation matrix with the variable names along the first
// line and down the first column, in the same order. Missing values are an
// error; values off the diagonal must lie in [-1, 1] (within 1e-6) unless
// allow_any_values; cell (i, j) must equal cell (j, i) within 1e-6.
CorrelationTable read_correlation_table(const std::string& path, const ReadOptions& options);

}  // namespace velk::cli
