// _Compatible_RegDeleteKeyExW goes through the host's function lookup and
// never calls through an empty pointer.
#include <gtest/gtest.h>

#include "component/factory.h"
#include "platform/platform.h"

namespace {

TEST(CompatibleRegDeleteKeyExW, MissingKeyOrMissingFunction) {
    void* const kCurrentUser = reinterpret_cast<void*>(static_cast<uintptr_t>(0x80000001u));
    const VEXWCHAR* missing = reinterpret_cast<const VEXWCHAR*>(u"Software\\vexnf-test-no-such-key\\sub");
    int32_t result = vex::CompatibleRegDeleteKeyExW(kCurrentUser, missing, 0, 0);
#ifdef _WIN32
    EXPECT_EQ(result, static_cast<int32_t>(plat::kErrorFileNotFound))
        << "the real RegDeleteKeyExW reports the missing key";
#else
    EXPECT_EQ(result, static_cast<int32_t>(plat::kErrorProcNotFound)) << "no such function on this platform";
#endif
}

}  // namespace
