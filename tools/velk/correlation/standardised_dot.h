// One pair's correlation in double, before it is rounded to float.
#pragma once

#include <cmath>
#include <cstddef>

#include "correlation_kernels.h"

namespace velk::cli {

// The dot product of two standardised rows of m observations, summed exactly
// as correlate_rows() sums every pair (correlation_kernels.h): lane l takes
// the observations o with o mod 4 = l in ascending order, one fused
// multiply-add each, and the lanes fold as (s0 + s2) + (s1 + s3). Rounded to
// float it is the pair's cell of correlate_standardised(), bit for bit; the
// p-values of the links are computed from it.
inline double standardised_dot(const double* a, const double* b, std::size_t m) {
  double s[kCorrelationLanes] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t o = 0; o < m; ++o) {
    s[o % kCorrelationLanes] = std::fma(a[o], b[o], s[o % kCorrelationLanes]);
  }
  return (s[0] + s[2]) + (s[1] + s[3]);
}

}  // namespace velk::cli
