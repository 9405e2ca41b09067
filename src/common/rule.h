// The tolerance rules by name. The codes are the public header's; the
// library's code compares against these names, never against bare numbers.
#pragma once

#include <cstdint>

#include "velk.h"

namespace velk {

enum class Rule : std::int32_t {
  kMean = VELK_RULE_MEAN,
  kMin = VELK_RULE_MIN,
  kMax = VELK_RULE_MAX,
};

}  // namespace velk
