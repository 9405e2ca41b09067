// Known answers of tolerance_, called through the loaded module. Expected
// values are the floats nearest to the exact results of the formulas for the
// given float inputs (worked out at 60 decimal digits); none lies near a float
// rounding boundary, so the single rounding from double must hit them exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "host/host_library.h"
#include "reference/bits.h"
#include "reference/reference.h"

namespace velk::test {
namespace {

using reference::bits_of;
using reference::same_value;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct ToleranceRow {
  const char* name;
  float rxy, rxz, ryz;
  float mean, min, max;  // rules 1, 2, 3
};

// Rows print as their name in test output.
void PrintTo(const ToleranceRow& row, std::ostream* os) { *os << row.name; }

// Ratios q = (qxy, qxz, qyz) are given where they explain the row.
const ToleranceRow kToleranceRows[] = {
    // Ordinary triplets; q = (0.94151, 0.78567, 0.30261).
    {"Ordinary", 0.5f, 0.3f, 0.2f, 0.676600337f, 0.302613735f, 0.941513062f},
    // A weak x-y link between two strong ones: the rule decides everything.
    {"WeakLink", 0.05f, 0.8f, 0.7f, 8.90628433f, 1.34069479f, 23.8047619f},
    {"StrongTriplet", 0.9f, 0.8f, 0.7f, 0.557850599f, 0.109245598f, 0.881657779f},
    // The argument order matters: the same values, x-y and x-z swapped.
    {"OrderMatters", 0.8f, 0.05f, 0.7f, 8.90628433f, 1.34069479f, 23.8047619f},
    // Signs: ratios are absolute values, but the partial correlations change.
    {"NegativeRxy", -0.5f, 0.3f, 0.2f, 1.62931144f, 1.19828939f, 2.11829638f},
    {"NegativeRxz", 0.5f, -0.3f, 0.2f, 1.62931144f, 1.19828939f, 2.11829638f},
    // All equal: q = 2/3 three times, so min and max tie on every comparison.
    {"EqualRatios", 0.5f, 0.5f, 0.5f, 0.666666687f, 0.666666687f, 0.666666687f},
    // pyz has a zero numerator (0.125 - 0.5 * 0.25): qyz = +0, the minimum.
    {"ZeroRatio", 0.5f, 0.25f, 0.125f, 0.616257191f, 0.0f, 0.975900054f},
    // rxy = 0: qxy = +inf; the minimum skips it, the mean and maximum do not.
    {"ZeroRxy", 0.0f, 0.5f, 0.5f, kInf, 1.15470052f, kInf},
    // -0.0 behaves as +0.0: the ratio is |p / -0| = +inf.
    {"NegativeZeroRxy", -0.0f, 0.5f, 0.5f, kInf, 1.15470052f, kInf},
    // Two zeros: qxy and qxz are 0/0 = NaN and qyz = 1. NaN leads, so the
    // minimum and maximum replace it and end at 1; the mean is NaN.
    {"NaNFirstAndSecond", 0.0f, 0.0f, 0.5f, kNaN, 1.0f, 1.0f},
    // q = (NaN, 1, NaN): a NaN after a number must not replace it.
    {"NaNFirstAndLast", 0.0f, 0.5f, 0.0f, kNaN, 1.0f, 1.0f},
    // q = (1, NaN, NaN).
    {"NaNSecondAndLast", 0.5f, 0.0f, 0.0f, kNaN, 1.0f, 1.0f},
    // All zero: every ratio is 0/0.
    {"AllZero", 0.0f, 0.0f, 0.0f, kNaN, kNaN, kNaN},
    // |rxz| = 1: pxy and pyz divide by zero, qxy = qyz = +inf.
    {"UnitRxz", 0.5f, 1.0f, 0.2f, kInf, 1.06066012f, kInf},
    // rxy = -1: qxz = qyz = +inf, qxy finite.
    {"MinusUnitRxy", -1.0f, 0.5f, 0.25f, kInf, 1.34164083f, kInf},
    // |rxz| = 1 with rxy = ryz: pxy = pyz = 0/0, qxz = 1.
    {"UnitRxzZeroNumerators", 0.5f, 1.0f, 0.5f, kNaN, 1.0f, 1.0f},
    // All ones: every partial correlation is 0/0.
    {"AllUnit", 1.0f, 1.0f, 1.0f, kNaN, kNaN, kNaN},
    // |rxy| > 1: the square roots under pxz and pyz are of negative numbers.
    {"RxyAboveOne", 1.5f, 0.2f, 0.3f, kNaN, 1.02710521f, 1.02710521f},
    // Two values above one: their product under pyz's root is positive again.
    {"TwoAboveOne", 1.5f, 1.5f, 0.3f, kNaN, 5.19999981f, 5.19999981f},
    // A NaN input poisons all three ratios.
    {"NaNRxy", kNaN, 0.3f, 0.2f, kNaN, kNaN, kNaN},
    {"NaNRyz", 0.5f, 0.3f, kNaN, kNaN, kNaN, kNaN},
    // Infinite inputs: inf/inf and roots of -inf, so every ratio is NaN.
    {"InfRxy", kInf, 0.5f, 0.25f, kNaN, kNaN, kNaN},
    {"MinusInfRyz", 0.5f, 0.25f, -kInf, kNaN, kNaN, kNaN},
    // A subnormal rxy: qxy is about 1e40, finite in double but +inf once
    // rounded to float; the other two ratios are 1/sqrt(15/16) and
    // 1/sqrt(3/4).
    {"SubnormalRxy", 1e-40f, 0.5f, 0.25f, kInf, 1.03279555f, kInf},
};

class ToleranceCases : public ::testing::TestWithParam<ToleranceRow> {};

void expect_rule(const ToleranceRow& row, std::int32_t rule, float expected) {
  const float got = library().tolerance(&row.rxy, &row.rxz, &row.ryz, &rule);
  EXPECT_TRUE(same_value(got, expected))
      << "rule " << rule << ": got " << got << " (0x" << std::hex << bits_of(got) << "), expected "
      << expected << " (0x" << bits_of(expected) << ")";
}

TEST_P(ToleranceCases, EachRule) {
  const ToleranceRow& row = GetParam();
  expect_rule(row, 1, row.mean);
  expect_rule(row, 2, row.min);
  expect_rule(row, 3, row.max);
}

// The oracle is only as good as its own known answers.
TEST_P(ToleranceCases, OracleAgrees) {
  const ToleranceRow& row = GetParam();
  EXPECT_TRUE(same_value(reference::tolerance(row.rxy, row.rxz, row.ryz, 1), row.mean));
  EXPECT_TRUE(same_value(reference::tolerance(row.rxy, row.rxz, row.ryz, 2), row.min));
  EXPECT_TRUE(same_value(reference::tolerance(row.rxy, row.rxz, row.ryz, 3), row.max));
}

// Unknown rule codes give exactly the quiet NaN 0x7FC00000, however the
// ratios come out (finite, infinite or NaN).
TEST_P(ToleranceCases, UnknownRulesGiveTheQuietNaN) {
  const ToleranceRow& row = GetParam();
  for (const std::int32_t rule : {0, 4, -1, 9, std::numeric_limits<std::int32_t>::max(),
                                  std::numeric_limits<std::int32_t>::min()}) {
    const float got = library().tolerance(&row.rxy, &row.rxz, &row.ryz, &rule);
    EXPECT_EQ(bits_of(got), reference::kUnknownRuleBits) << "rule " << rule;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ToleranceCases, ::testing::ValuesIn(kToleranceRows),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// The routine reads its arguments through the pointers and writes none of
// them: the same storage can be passed three times.
TEST(ToleranceCall, AliasedArguments) {
  const float r = 0.5f;
  const std::int32_t rule = 1;
  EXPECT_EQ(library().tolerance(&r, &r, &r, &rule), 0.666666687f);
}

}  // namespace
}  // namespace velk::test
