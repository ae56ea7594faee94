// The key texts of list entries, built without printf-style formatting for
// the JSON reader, which rebuilds a key for every entry it reads.  Each
// gives exactly the text of its counterpart in rules/rules.h (MacRuleKey,
// IpRangeKey, PortRangeKey, PayloadRuleKey); the tests hold them to that.
#pragma once

#include <cstdint>

#include "rules/filter_rule.h"

namespace vex::json {

WString MacKeyText(const MacRecord& record);
WString RangeKeyText(uint32_t low, uint32_t high);
WString PortKeyText(uint32_t localLow, uint32_t localHigh, uint32_t remoteLow, uint32_t remoteHigh);
WString PayloadKeyText(const PayloadRecord& record);

}  // namespace vex::json
