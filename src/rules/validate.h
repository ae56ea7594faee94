// Rule validation: rejects the rules the driver cannot take, moving them to
// the caller's rejected sequence, and normalises port ranges in place.
#pragma once

#include <cstdint>

#include "rules/filter_rule.h"

namespace vex {

int32_t ValidateFilterRules(RuleArray* array, RuleSequence* rejected);

}  // namespace vex
