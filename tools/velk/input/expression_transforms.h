// Preprocessing of counts before correlation: scaling each observation to the
// median total, log1p, and keeping the variables of highest variance. Each
// step has a dense and a sparse form that compute every value by the same
// operations in the same order, so both give the same bits. `threads` share
// the work by whole variables or values, so the bits do not depend on it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "single_cell.h"
#include "table.h"

namespace velk::cli {

// Scales each observation o: x becomes x * (median / total(o)), where total(o) sums the
// observation's values over the variables in ascending order and median is
// the median of the non-zero totals (the mean of the middle two for an even
// count). Observations with a zero total stay zero. Returns the median (0
// when every total is zero). The values must be counts (>= 0): the first
// negative one is an InputError naming `file`, the variable and the
// observation, as are a total beyond the largest double and a total too
// small for its factor to be finite; every value written is finite.
double normalize_total(ExpressionTable& table, unsigned threads, const std::string& file);
double normalize_total(SparseTable& table, unsigned threads, const std::string& file);

// Replaces each value x by log(1 + x). A value <= -1 (whose log1p is NaN or
// -inf) is an InputError naming `file`, the variable and the observation of
// the first one, thrown before any value is changed.
void log1p_values(ExpressionTable& table, unsigned threads, const std::string& file);
void log1p_values(SparseTable& table, unsigned threads, const std::string& file);

// The variance of each variable over all observations: the mean of its m
// values (summed in ascending observation order, zeros included), then the
// sum of squared deviations in the same order, divided by m - 1. The values
// are first scaled by the power of two that brings the largest |value| into
// [0.5, 1) and the variance scaled back, which changes no bit where nothing
// overflows and keeps values near the largest double from overflowing (a
// variance beyond the largest double is +inf).
std::vector<double> variances(const ExpressionTable& table, unsigned threads);
std::vector<double> variances(const SparseTable& table, unsigned threads);

// The positions, in ascending order, of the `count` variables of largest
// variance; equal variances go to the name that sorts first.
std::vector<std::size_t> most_variable(const std::vector<double>& variance,
                                       const std::vector<std::string>& names, std::size_t count);

// Keeps only the variables at `kept` (ascending positions), in their order.
void keep_variables(ExpressionTable& table, const std::vector<std::size_t>& kept);

// The dense table of the variables at `kept` (ascending positions).
ExpressionTable expand(const SparseTable& table, const std::vector<std::size_t>& kept,
                       unsigned threads);

}  // namespace velk::cli
