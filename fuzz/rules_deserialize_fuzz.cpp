// Feeds any bytes to DeserializeFilterRule, then checks that what it gives
// back is a valid rule set the writer takes and the reader reads back again.
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"
#include "rules_fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rulesfuzz::SetUpQuietHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x1000000) return 0;
    rulesfuzz::ExactBuffer buffer(data, size);
    vex::RuleArray out;
    const int32_t result = vex::DeserializeFilterRule(buffer.data(), buffer.size(), &out);
    if (result < 0) {
        rulesfuzz::Check(size < 16 || result == VEX_E_FAIL);
        return 0;
    }
    rulesfuzz::Check(result == 0 || result == 1);
    rulesfuzz::Check(out.Version == 2 && out.Rules.size() <= 255);

    // Every rule read passed validation, so the writer takes them all.
    uint32_t needed = 0;
    vex::SerializeFilterRule(&out, nullptr, 0, &needed);
    rulesfuzz::Check(needed >= 16 && needed <= vex::RuleBufferSize(&out));
    std::vector<uint8_t> again(needed);
    rulesfuzz::Check(vex::SerializeFilterRule(&out, again.data(), needed, &needed) >= 0);
    vex::RuleArray reread;
    rulesfuzz::Check(vex::DeserializeFilterRule(again.data(), needed, &reread) >= 0);
    return 0;
}
