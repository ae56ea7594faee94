// Text dump of a rule set into the info log, one log call per line.
#pragma once

#include "rules/filter_rule.h"

namespace vex {

void DumpFilterRules(const RuleArray* array);

}  // namespace vex
