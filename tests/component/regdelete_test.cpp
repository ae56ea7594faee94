// _Compatible_RegDeleteKeyExW goes through the host's function lookup and
// never calls through an empty pointer.
#include <gtest/gtest.h>

#include "component/factory.h"

namespace {

TEST(CompatibleRegDeleteKeyExW, MissingKeyOrMissingFunction) {
    void* const kCurrentUser = reinterpret_cast<void*>(static_cast<uintptr_t>(0x80000001u));
    const VEXWCHAR* missing = reinterpret_cast<const VEXWCHAR*>(u"Software\\vexnf-test-no-such-key\\sub");
    int32_t result = vex::CompatibleRegDeleteKeyExW(kCurrentUser, missing, 0, 0);
#ifdef _WIN32
    EXPECT_EQ(result, 2) << "the real RegDeleteKeyExW reports the missing key";
#else
    EXPECT_EQ(result, 127) << "no such function on this platform: ERROR_PROC_NOT_FOUND";
#endif
}

}  // namespace
