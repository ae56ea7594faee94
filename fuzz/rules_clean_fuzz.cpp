// Feeds any bytes to CleanRulesData.  The module is the header's first
// reserved byte (0 in a written buffer: then the first block's MID), so the
// seed buffers written by the serializer make sense as they stand.  A
// successful cut must leave a buffer that reads back into rules of that
// module only.
#include "rule_buffer_layout.h"
#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"
#include "rules_fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rulesfuzz::SetUpQuietHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x1000000) return 0;
    uint32_t module = size > VEX_RB_RESERVED0 ? data[VEX_RB_RESERVED0] : 1;
    if (module == 0) {
        module = size >= VEX_RB_FIRST_RECORD_END ? data[VEX_RB_HEADER_SIZE + VEX_RR_MID] : 1;
    }
    if (module == 0) module = 1;
    rulesfuzz::ExactBuffer buffer(data, size);
    uint32_t newSize = 0xFFFFFFFF;
    const int32_t result = vex::CleanRulesData(buffer.data(), buffer.size(), module, &newSize);
    if (result != 0) {
        rulesfuzz::Check(newSize == 0);
        return 0;
    }
    rulesfuzz::Check(newSize >= VEX_RB_HEADER_SIZE && newSize <= size);

    vex::RuleArray out;
    rulesfuzz::Check(vex::DeserializeFilterRule(buffer.data(), newSize, &out) >= 0);
    for (const vex::FilterRule* rule : out.Rules) {
        // The private ARP rule is never kept by validation, so every rule
        // came from a kept block.
        rulesfuzz::Check(rule->MID == module);
    }
    return 0;
}
