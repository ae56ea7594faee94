// Shared main of the test programs: a private product folder per program,
// then GoogleTest.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/testplat.h"
#include "support/test_env.h"
#include "test_env.h"

#ifdef _WIN32
#include "driver_service.h"
#endif

namespace vextest {
// True when this program made its own product folder (a scenario child
// uses its parent's).
bool SetUpEnvironment();
}

namespace {

// Windows: a program that may reach the driver (VEX_TEST_DRIVER_SERVICE,
// tests/CMakeLists.txt) finds no driver installed when it starts, as a POSIX
// program finds an empty device folder, and leaves none behind.
void RemoveDriverServiceIfAsked(bool ownFolder) {
#ifdef _WIN32
    if (ownFolder && plat::GetEnv("VEX_TEST_DRIVER_SERVICE") == "remove") vexnfctrl::RemoveDriverService();
#else
    (void)ownFolder;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    bool ownFolder = vextest::SetUpEnvironment();
    RemoveDriverServiceIfAsked(ownFolder);
    int result = RUN_ALL_TESTS();
    RemoveDriverServiceIfAsked(ownFolder);
    // A passing program leaves nothing behind; a failing one keeps its
    // folder (logs, debug output) for inspection.
    if (result == 0 && ownFolder && plat::GetEnv("VEX_KEEP_TEST_FOLDERS").empty())
        plat::RemoveTree(plat::Utf8ToUtf16(vextest::ProductDir()));
    return result;
}
