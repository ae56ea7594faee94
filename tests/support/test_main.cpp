// Shared main of the test programs: a private product folder per program,
// then GoogleTest.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_env.h"

namespace vextest {
void SetUpEnvironment();
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    vextest::SetUpEnvironment();
    return RUN_ALL_TESTS();
}
