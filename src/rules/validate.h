// Rule validation: rejects the rules the driver cannot take, moving them to
// the caller's rejected sequence, and normalises port ranges in place.
#pragma once

#include <cstdint>
#include <string>

#include "rules/filter_rule.h"

namespace vex {

int32_t ValidateFilterRules(RuleArray* array, RuleSequence* rejected);

// One rule through the checks of ValidateFilterRules, port ranges normalised
// in place as there: true when it passes; false with the message the
// validation logs for it in *reason (empty for a missing rule).  Nothing is
// logged.
bool CheckFilterRule(FilterRule* rule, std::u16string* reason);
// True when validation would accept a copy of the rule (CopyFilterRule: its
// log records stay behind) and change nothing in it, so that the rule can
// be written as it stands where a validated copy would be.  Logs nothing.
bool ValidationKeepsCopy(const FilterRule& rule);

// The last steps of reading or copying rules into an array: the private ARP
// rule added when `privateArp` asks for it (a failure is logged and
// returned), then validation, the rejected rules destroyed.  0, 1 when rules
// were rejected, or a negative result.
int32_t CompleteRuleArray(RuleArray* array, bool privateArp);

}  // namespace vex
