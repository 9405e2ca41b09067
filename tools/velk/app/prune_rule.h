// The tolerance rules of pruning, with the codes velk_ takes and the names
// the command line spells them by.
#pragma once

#include <cstdint>

#include "velk.h"

namespace velk::cli {

enum class Rule : std::int32_t {
  kMean = VELK_RULE_MEAN,
  kMin = VELK_RULE_MIN,
  kMax = VELK_RULE_MAX,
};

// The code velk_ takes for a rule.
constexpr std::int32_t rule_code(Rule rule) { return static_cast<std::int32_t>(rule); }

// The rule's name as the command line spells it ("mean", "min", "max").
const char* rule_name(Rule rule);

}  // namespace velk::cli
