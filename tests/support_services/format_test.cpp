// Formatting follows the Windows conventions in both builds.
#include <gtest/gtest.h>

#include "support/format.h"

namespace {

// Each row formats while the table is built, and the loop then compares. "%S" takes a string of
// the other width, here a narrow one. "%05d" pads 42 with zeros to 00042, while "%.3s" cuts
// "abcdef" to "abc". 0x100000000 is 4294967296, one more than 32 bits can hold, so "%I64u" must
// read a full 64-bit argument.
TEST(Format, WideConversions) {
    struct Case {
        std::u16string got, want;
    } cases[] = {
        {vex::FormatWide(u"%u invalid parameter\n", 42u), u"42 invalid parameter\n"},
        {vex::FormatWide(u"%s %u\n", u"ReleaseFilterRules", 7u), u"ReleaseFilterRules 7\n"},
        {vex::FormatWide(u"%S!", "narrow"), u"narrow!"},
        {vex::FormatWide(u"%d|%5d|%-5d|%05d", -3, 42, 42, 42), u"-3|   42|42   |00042"},
        {vex::FormatWide(u"%x %X %08x %02x", 0xabcu, 0xabcu, 0x1fu, 5u), u"abc ABC 0000001f 05"},
        {vex::FormatWide(u"%0.8x", 0x80070057u), u"80070057"},
        {vex::FormatWide(u"%u", 0xFFFFFFFFu), u"4294967295"},
        {vex::FormatWide(u"%I64u %llu", 0x100000000ull, 18446744073709551615ull),
         u"4294967296 18446744073709551615"},
        {vex::FormatWide(u"%lu", 0xFFFFFFFFul), u"4294967295"},
        {vex::FormatWide(u"%c%c", u'\u4e0b', u'A'), u"\u4e0bA"},
        {vex::FormatWide(u"%.3s|%6s", u"abcdef", u"ab"), u"abc|    ab"},
        {vex::FormatWide(u"100%%"), u"100%"},
        {vex::FormatWide(u"*************下发规则如下*************\r\n"), u"*************下发规则如下*************\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, NarrowConversions) {
    EXPECT_EQ(vex::FormatNarrow("create shared memory map error:%u\n", 5u), "create shared memory map error:5\n");
    EXPECT_EQ(vex::FormatNarrow("%s=%S", "key", u"value"), "key=value");
    // The smallest int is written as a subtraction because 2147483648 itself does not fit an int.
    EXPECT_EQ(vex::FormatNarrow("%d", -2147483647 - 1), "-2147483648");
}

TEST(Format, PointersUseThePointerWidthInUpperCaseHex) {
    std::u16string text = vex::FormatWide(u"%p", reinterpret_cast<void*>(0xAB));
    // Two digits per byte: 16 with 8-byte pointers, 8 with 4-byte ones.
    EXPECT_EQ(text.size(), sizeof(void*) * 2);
    EXPECT_EQ(text.substr(text.size() - 2), u"AB");
    // The first character other than "0" must be the "A", so the padding is zeros and there is no
    // "0x" in front.
    EXPECT_EQ(text.find_first_not_of(u'0'), text.size() - 2);
}

}  // namespace
