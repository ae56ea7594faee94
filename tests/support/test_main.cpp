// Shared main of the test programs: a private product folder per program,
// then GoogleTest.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/testplat.h"
#include "support/test_env.h"
#include "test_env.h"

namespace vextest {
// True when this program made its own product folder (a scenario child
// uses its parent's).
bool SetUpEnvironment();
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    bool ownFolder = vextest::SetUpEnvironment();
    int result = RUN_ALL_TESTS();
    // A passing program leaves nothing behind; a failing one keeps its
    // folder (logs, debug output) for inspection.
    if (result == 0 && ownFolder && plat::GetEnv("VEX_KEEP_TEST_FOLDERS").empty())
        plat::RemoveTree(plat::Utf8ToUtf16(vextest::ProductDir()));
    return result;
}
