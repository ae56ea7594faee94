// The library's host base access working with the stand-ins, as in a
// product process: text conversion, folders and logging end to end.
#include <string>

#include "standin_test_util.h"
#include "support/hostbase.h"
#include "support/log.h"
#include "support/test_env.h"

namespace standintest {
namespace {

TEST(StandinsWithLibrary, ConversionRoundTripsAndRefusalGivesEmptyText) {
    // U+1F600 lies outside the 16-bit range, so it is a surrogate pair in UTF-16 and the four
    // bytes F0 9F 98 80 in UTF-8.
    const std::u16string wide = u"白名单 \U0001F600 list";
    const std::string utf8 = vex::host::ToUtf8(wide);
    EXPECT_EQ(utf8, "\xE7\x99\xBD\xE5\x90\x8D\xE5\x8D\x95 \xF0\x9F\x98\x80 list");
    EXPECT_EQ(vex::host::ToUtf16(utf8), wide);
    // A lone high surrogate, and below it the overlong form C0 AF, cannot be converted. The result
    // is empty, not the valid prefix "bad ", so half a text is not taken for the whole.
    EXPECT_EQ(vex::host::ToUtf8(std::u16string(u"bad ") + char16_t(0xD800)), "");
    EXPECT_EQ(vex::host::ToUtf16(std::string("bad \xC0\xAF")), u"");
}

TEST(StandinsWithLibrary, FoldersComeFromThePathService) {
    const std::u16string product = vex::host::GetPath(hb::kPathProductFolder);
    ASSERT_FALSE(product.empty());
    EXPECT_TRUE(product.back() == u'/' || product.back() == u'\\');
    // GetPath ends the product folder with a separator, which is cut off here because ProductDir()
    // has none.
    EXPECT_EQ(plat::Utf16ToUtf8(product.substr(0, product.size() - 1)), vextest::ProductDir());
    EXPECT_EQ(plat::Utf16ToUtf8(vex::host::GetPath(hb::kPathConfigFolder)), vextest::ConfigDir());
}

TEST(StandinsWithLibrary, LoggedMessagesReachTheLogFile) {
    vextest::LogCapture log;
    VEX_LOG_INFO(u"%u standin info %s\n", 11u, u"控制台");
    VEX_LOGN_ERROR("%u standin narrow %s\n", 12u, "\xE7\x99\xBD\xE5\x90\x8D\xE5\x8D\x95");
    // Find gives offsets, so comparing the two proves the order of the messages as well as their
    // presence.
    const size_t info = log.Find(" 25 11 standin info \xE6\x8E\xA7\xE5\x88\xB6\xE5\x8F\xB0\n");
    const size_t error = log.Find(" 35 12 standin narrow \xE7\x99\xBD\xE5\x90\x8D\xE5\x8D\x95\n");
    ASSERT_NE(info, std::string::npos) << log.Text();
    ASSERT_NE(error, std::string::npos) << log.Text();
    EXPECT_LT(info, error);
}

}  // namespace
}  // namespace standintest
