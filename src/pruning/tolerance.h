// Tolerance of a triplet: the definition every pruning path agrees with.
#pragma once

#include <cstdint>

namespace velk {

// Tolerance rule codes.
enum class Rule : std::int32_t { kMean = 1, kMin = 2, kMax = 3 };

// True for the codes 1, 2 and 3; any other code yields a NaN tolerance.
constexpr bool is_known_rule(std::int32_t code) noexcept { return code >= 1 && code <= 3; }

// The tolerance of the triplet with correlations rxy, rxz, ryz under rule
// `code`: double arithmetic, one rounding to float at the end.
float tolerance(float rxy, float rxz, float ryz, std::int32_t code) noexcept;

}  // namespace velk
