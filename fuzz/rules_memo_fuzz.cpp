// The writer's memo against a full write: any bytes drive a sequence of
// changes to a rule set (tests/rules/buffer_diff.h), written at every step
// with the memo of the buffer kept from the step before; the bytes must be
// those of a full write into the same allocation.
#include "buffer_diff.h"
#include "rules_fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rulesfuzz::SetUpQuietHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    bufferdiff::Bytes in(data, size);
    bufferdiff::Sequence steps;
    for (int step = 0; step < 64 && !in.Empty(); ++step) {
        for (uint32_t changes = in.Take() % 3; changes > 0; --changes) steps.Change(in);
        const std::string differed = steps.WriteAndCompare(in);
        if (!differed.empty()) {
            std::fprintf(stderr, "step %d: %s\n", step, differed.c_str());
            rulesfuzz::Check(false);
        }
    }
    return 0;
}
