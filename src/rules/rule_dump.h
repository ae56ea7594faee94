// Text dump of a rule set: into the info log, one log call per line, or
// line by line to a caller.
#pragma once

#include <functional>

#include "rules/filter_rule.h"

namespace vex {

// Receives one line of the dump, with its line end ("\r\n").
using DumpLineFn = std::function<void(const WString& line)>;

// Writes the dump into the info log, one log call per line.
void DumpFilterRules(const RuleArray* array);
// The same lines handed to `emit` in order (the operator tool prints them).
void DumpFilterRules(const RuleArray* array, const DumpLineFn& emit);

}  // namespace vex
