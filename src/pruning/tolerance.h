// Tolerance of a triplet: the definition every pruning path agrees with.
#pragma once

#include <cstdint>

#include "common/rule.h"

namespace velk {

// True for the codes of the three rules; any other code yields a NaN
// tolerance.
constexpr bool is_known_rule(std::int32_t code) noexcept {
  return code == static_cast<std::int32_t>(Rule::kMean) ||
         code == static_cast<std::int32_t>(Rule::kMin) ||
         code == static_cast<std::int32_t>(Rule::kMax);
}

// The tolerance of the triplet with correlations rxy, rxz, ryz under rule
// `code`: double arithmetic, one rounding to float at the end.
float tolerance(float rxy, float rxz, float ryz, std::int32_t code) noexcept;

}  // namespace velk
