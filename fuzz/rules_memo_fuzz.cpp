// The writer's memo against a full write: any bytes drive a sequence of
// changes to a rule set (tests/rules/buffer_diff.h), written at every step
// with the memo of the buffer kept from the step before; the bytes must be
// those of a full write into the same allocation.  One sequence is kept
// across inputs and restarted after each: every input starts from the same
// rules, stamps and an empty memo.  Restarting at the end frees what the
// input allocated within its own run: a run that leaves more blocks
// allocated than it freed is run once more by libFuzzer with a leak check.  An input drives at most kSteps writes,
// each of up to a MB (every rule takes about 80 KB, nearly all log slots).
#include "buffer_diff.h"
#include "rules_fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rulesfuzz::SetUpQuietHost();
    return 0;
}

namespace {
constexpr int kSteps = 6;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 512) return 0;
    static bufferdiff::Sequence steps;
    bufferdiff::Bytes in(data, size);
    for (int step = 0; step < kSteps && !in.Empty(); ++step) {
        for (uint32_t changes = in.Take() % 3; changes > 0; --changes) steps.Change(in);
        const std::string differed = steps.WriteAndCompare(in);
        if (!differed.empty()) {
            std::fprintf(stderr, "step %d: %s\n", step, differed.c_str());
            rulesfuzz::Check(false);
        }
    }
    steps.Restart();
    return 0;
}
