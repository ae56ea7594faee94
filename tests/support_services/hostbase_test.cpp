// Text conversion through the host base library's converter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hostbase.h"

namespace {

TEST(HostText, ConvertedTextEndsAtItsTerminatingZero) {
    EXPECT_EQ(vex::host::ToUtf16(std::string("ab\0cd", 5)), u"ab");
    EXPECT_EQ(vex::host::ToUtf16("x\0", 2), u"x");
    EXPECT_EQ(vex::host::ToUtf8(std::u16string(u"\u4e2d\0z", 3)), "\xe4\xb8\xad");
    EXPECT_EQ(vex::host::ToUtf8(std::u16string(u"\0z", 2)), "");
}

// Converting into the caller's buffer gives what the text form gives, and
// nothing for a buffer below 3 x length + 1.
TEST(HostText, IntoABufferAsTheTextForm) {
    const std::u16string texts[] = {
        u"update.example.com",
        u"почта.пример.рф",
        u"測試.中国",
        u"\U0001F600.emoji",           // a surrogate pair
        std::u16string{u'a', char16_t{0xD800}, u'b'},  // an unpaired high surrogate
        std::u16string{char16_t{0xDC00}},              // a lone low surrogate
        std::u16string(u"x\0y", 3),    // ends at the zero
        std::u16string(u"\0z", 2),     // a zero first: empty
        std::u16string(u"\u00e9t\u00e9\0", 4),  // a zero last
        u"",
    };
    for (const std::u16string& text : texts) {
        std::vector<char> out(text.size() * 3 + 1, '#');
        const size_t length = vex::host::ToUtf8(text.data(), text.size(), out.data(), out.size());
        EXPECT_EQ(std::string(out.data(), length), vex::host::ToUtf8(text)) << std::string(text.begin(), text.end());
        if (!text.empty()) {
            EXPECT_EQ(vex::host::ToUtf8(text.data(), text.size(), out.data(), out.size() - 1), 0u) << "too small";
        }
    }
    EXPECT_EQ(vex::host::ToUtf8(texts[1]), "\xd0\xbf\xd0\xbe\xd1\x87\xd1\x82\xd0\xb0.\xd0\xbf\xd1\x80\xd0\xb8"
                                         "\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84")
        << "the converter is at work";
}

}  // namespace
