#include "pruning/tolerance.h"

#include <bit>
#include <cmath>

namespace velk {
namespace {

// First-order partial correlation of the link with direct correlation r,
// given the third node whose correlations with the link's ends are s and u.
double partial(double r, double s, double u) noexcept {
  return (r - s * u) / std::sqrt((1.0 - s * s) * (1.0 - u * u));
}

// m is replaced when the next ratio is smaller, or when m is NaN: the
// minimum passes over NaN ratios and is NaN only if all three are.
double min_skipping_nan(double q1, double q2, double q3) noexcept {
  double m = q1;
  if (q2 < m || std::isnan(m)) m = q2;
  if (q3 < m || std::isnan(m)) m = q3;
  return m;
}

double max_skipping_nan(double q1, double q2, double q3) noexcept {
  double m = q1;
  if (q2 > m || std::isnan(m)) m = q2;
  if (q3 > m || std::isnan(m)) m = q3;
  return m;
}

}  // namespace

float tolerance(float rxy, float rxz, float ryz, std::int32_t code) noexcept {
  const double a = static_cast<double>(rxy);
  const double b = static_cast<double>(rxz);
  const double c = static_cast<double>(ryz);
  // All three ratios are formed before the rule is looked at. IEEE arithmetic
  // settles the degenerate cases: r = 0 gives inf (or 0/0 = NaN), |r| = 1 a
  // zero denominator, |r| > 1 a square root of a negative number.
  const double qxy = std::fabs(partial(a, b, c) / a);
  const double qxz = std::fabs(partial(b, a, c) / b);
  const double qyz = std::fabs(partial(c, a, b) / c);
  switch (code) {
    case static_cast<std::int32_t>(Rule::kMean):
      return static_cast<float>(((qxy + qxz) + qyz) / 3.0);
    case static_cast<std::int32_t>(Rule::kMin):
      return static_cast<float>(min_skipping_nan(qxy, qxz, qyz));
    case static_cast<std::int32_t>(Rule::kMax):
      return static_cast<float>(max_skipping_nan(qxy, qxz, qyz));
    default:
      return std::bit_cast<float>(std::uint32_t{0x7FC00000u});
  }
}

}  // namespace velk
