// Text conversion through the host base library's converter.
#include <gtest/gtest.h>

#include <string>

#include "support/hostbase.h"

namespace {

TEST(HostText, ConvertedTextEndsAtItsTerminatingZero) {
    EXPECT_EQ(vex::host::ToUtf16(std::string("ab\0cd", 5)), u"ab");
    EXPECT_EQ(vex::host::ToUtf16("x\0", 2), u"x");
    EXPECT_EQ(vex::host::ToUtf8(std::u16string(u"\u4e2d\0z", 3)), "\xe4\xb8\xad");
    EXPECT_EQ(vex::host::ToUtf8(std::u16string(u"\0z", 2)), "");
}

}  // namespace
