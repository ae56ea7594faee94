// INI profile strings: one table of files and questions, run against the
// platform's reader (Win32: GetPrivateProfileStringW, the reference under
// Wine; POSIX: the reader of our own, which must give the same answers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/testplat.h"
#include "platform/profile.h"
#include "test_env.h"

namespace {

// The explicit length keeps zero bytes inside the text, which a std::string made from the bare
// pointer would lose. It counts the bytes without the literal's own terminator:
// "[info]\nsev=ab\0cd\n" is 17.
std::string Bytes(const char* text, size_t length) { return std::string(text, length); }

// "[info]\n" + the lines, as UTF-16 with a byte-order mark.
std::string Utf16(const std::u16string& text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    // Works on code units, so a surrogate pair would go out as two units in order. 控 (0x63A7)
    // becomes A7 63 in little endian and 63 A7 in big endian.
    for (char16_t c : text) {
        const char low = static_cast<char>(c & 0xFF), high = static_cast<char>(c >> 8);
        out += bigEndian ? high : low;
        out += bigEndian ? low : high;
    }
    return out;
}

// One question to the reader and its full answer. The test derives the expected count from the
// expected text, so a row does not state it.
struct Case {
    const char* name;
    std::string file;  // empty: no file at all
    const char16_t* section;
    const char16_t* key;
    // Null stands for no default, which answers with an empty string when the key is not found.
    const char16_t* fallback;
    // Counted in characters with the terminator included: size 4 leaves room for "abc", and size 1
    // for the terminator alone.
    uint32_t size;
    std::u16string expected;
    uint32_t error;  // the last error afterwards
};

// A row's position becomes its file name in the test. The row without a file writes nothing and
// expects kErrorFileNotFound, so no file of that number may be in the folder when it runs.
std::vector<Case> Cases() {
    // Longer than the 26000-character buffer of its row, so the answer is cut to 25999 characters
    // and a terminator.
    const std::string longValue(30000, 'a');
    // Used on both sides of "sev=x", which makes one line of over 200000 characters; the answer
    // must still be just "x" in a buffer of 100.
    const std::string blanks(100000, ' ');
    // Quotes and buffer size act together, so the rows for 'abcd' belong side by side: sizes 4, 5
    // and 6 give "abc", "abc" and "abcd". The text alone would fit in 5, yet only 6 returns it
    // whole. The default is stripped too: "'d'  " comes back as "d", even when the file is
    // missing.
    return {
        {"plain", "[info]\r\nsev=10.0.0.1:443\r\n", u"info", u"sev", nullptr, 26000, u"10.0.0.1:443", 0},
        {"names ignore ASCII case", "[INFO]\nSeV=x\n", u"info", u"sev", nullptr, 100, u"x", 0},
        {"blanks around lines, names and values", "  [info]  \n \t sev  =   a b c \t \n", u"info", u"sev",
         nullptr, 100, u"a b c", 0},
        {"blanks around the asked names", "[info]\nsev=x\n", u" info ", u"\tsev ", nullptr, 100, u"x", 0},
        {"blanks inside the brackets", "[ info\t]\nsev=x\n", u"info", u"sev", u"d", 100, u"x", 0},
        {"an inner blank in a section name", "[in fo]\nsev=x\n", u"in fo", u"sev", u"d", 100, u"x", 0},
        {"text after the last bracket", "[info] rest\nsev=x\n", u"info", u"sev", nullptr, 100, u"x", 0},
        {"the name runs to the last bracket", "[info]]\nsev=x\n", u"info", u"sev", u"d", 100, u"d", 0},
        {"only the first section of the name", "[info]\na=1\n[other]\nsev=o\n[info]\nsev=x\n", u"info", u"sev",
         u"d", 100, u"d", 0},
        {"the first key line decides", "[info]\nsev=1\nsev=2\n", u"info", u"sev", nullptr, 100, u"1", 0},
        {"a key without a value gives the default", "[info]\nsev\nsev=2\n", u"info", u"sev", u"d", 100, u"d", 0},
        {"an empty value", "[info]\nsev=\n", u"info", u"sev", u"d", 100, u"", 0},
        {"keys before the first section", "sev=x\n[info]\n", u"info", u"sev", u"d", 100, u"d", 0},
        {"a commented line is another key", "[info]\n;sev=1\nsev=2\n", u"info", u"sev", nullptr, 100, u"2", 0},
        {"a carriage return ends a line", "[info]\rsev=x\r", u"info", u"sev", u"d", 100, u"x", 0},
        {"a carriage return inside a value ends it", "[info]\nsev=a\rb\n", u"info", u"sev", u"d", 100, u"a", 0},
        {"no-break spaces are no blanks", "\xEF\xBB\xBF[info]\nsev=\xC2\xA0v\xE3\x80\x80\n", u"info", u"sev",
         nullptr, 100, u"\u00A0v\u3000", 0},
        {"an inner blank in a key name", "[info]\nse v = 1\n", u"info", u"se v", nullptr, 100, u"1", 0},
        {"vertical tab, form feed and ^Z are blanks", "[info]\n\vsev\f=\x1Av\x1A\n", u"info", u"sev", nullptr, 100,
         u"v", 0},
        {"double quotes", "[info]\nsev=\"a b\"\n", u"info", u"sev", nullptr, 100, u"a b", 0},
        {"single quotes", "[info]\nsev='a b'\n", u"info", u"sev", nullptr, 100, u"a b", 0},
        {"quotes that do not match stay", "[info]\nsev=\"ab'\n", u"info", u"sev", nullptr, 100, u"\"ab'", 0},
        {"a lone quote stays", "[info]\nsev=\"\n", u"info", u"sev", nullptr, 100, u"\"", 0},
        {"an empty quoted value", "[info]\nsev=''\n", u"info", u"sev", nullptr, 100, u"", 0},
        {"blanks inside quotes stay", "[info]\nsev=' x '  \n", u"info", u"sev", nullptr, 100, u" x ", 0},
        {"cut to the buffer", "[info]\nsev=abcdefgh\n", u"info", u"sev", nullptr, 4, u"abc", 0},
        {"cut to a buffer of one", "[info]\nsev=abc\n", u"info", u"sev", nullptr, 1, u"", 0},
        {"a quoted value cut short keeps its opening cut", "[info]\nsev='abcd'\n", u"info", u"sev", nullptr, 4,
         u"abc", 0},
        {"a quoted value that just fits loses one more", "[info]\nsev='abcd'\n", u"info", u"sev", nullptr, 5, u"abc",
         0},
        {"a quoted value with room to spare", "[info]\nsev='abcd'\n", u"info", u"sev", nullptr, 6, u"abcd", 0},
        {"a value ends at a zero character", Bytes("[info]\nsev=ab\0cd\n", 17), u"info", u"sev", nullptr, 100,
         u"ab", 0},
        {"blanks before a zero stay", Bytes("[info]\nsev=ab \0cd\n", 18), u"info", u"sev", nullptr, 100, u"ab ", 0},
        {"a value longer than the buffer", "[info]\nsev=" + longValue + "\n", u"info", u"sev", nullptr, 26000,
         std::u16string(25999, u'a'), 0},
        {"a long run of blanks before the key", "[info]\n" + blanks + "sev=x" + blanks + "\n", u"info", u"sev",
         nullptr, 100, u"x", 0},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF[info]\nsev=\xE6\x8E\xA7\xE5\x88\xB6\xE5\x8F\xB0\n", u"info",
         u"sev", nullptr, 100, u"控制台", 0},
        {"UTF-16 little endian", Utf16(u"[info]\r\nsev=控制台:8443\r\n", false), u"info", u"sev", nullptr, 100,
         u"控制台:8443", 0},
        {"UTF-16 big endian", Utf16(u"[info]\nsev=x;y\n", true), u"info", u"sev", nullptr, 100, u"x;y", 0},
        {"a missing section", "[base]\nsev=x\n", u"info", u"sev", u"d", 100, u"d", 0},
        {"the default loses its trailing spaces", "[info]\n", u"info", u"sev", u"d  ", 100, u"d", 0},
        {"the default loses its quotes", "[info]\n", u"info", u"sev", u"'d'", 100, u"d", 0},
        {"no default", "[info]\n", u"info", u"sev", nullptr, 100, u"", 0},
        {"an empty key name", "[info]\n=x\n", u"info", u"", u"d", 100, u"", 0},
        {"no file", "", u"info", u"sev", u"'d'  ", 100, u"d", plat::kErrorFileNotFound},
    };
}

std::u16string CaseFolder() {
    // The path is worked out once, at the first call, while the folder is asked for at every call;
    // later calls normally find it in place.
    static const std::u16string folder = plat::Utf8ToUtf16(vextest::ProductDir() + "/profile");
    plat::CreateFolders(folder);
    return folder;
}

TEST(ProfileString, AnswersAsTheWindowsReader) {
    const std::vector<Case> cases = Cases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // A number for each case keeps one row from reading the file of another.
        const std::u16string path = CaseFolder() + u"/case" + plat::Utf8ToUtf16(std::to_string(i)) + u".ini";
        if (!c.file.empty()) vextest::WriteFile(plat::Utf16ToUtf8(path), c.file);
        // One character more than the reader is told of, all filled with '#'. With size 1 the
        // reader may write buffer[0] only, and buffer[1] must still be '#' afterwards.
        std::vector<char16_t> buffer(c.size + 1, u'#');
        // A value that no row expects: a row expecting 0 passes only if the reader sets the last
        // error itself, on success as well.
        plat::SetLastError(1234);
        const uint32_t count = plat::GetPrivateProfileString(c.section, c.key, c.fallback, buffer.data(), c.size, path);
        // Taken straight after the call, before the checks and their string building can change
        // it.
        const uint32_t error = plat::GetLastError();
        // Reads up to the first zero, so this checks the terminator as well as the text. The count
        // is compared separately and leaves the terminator out.
        EXPECT_EQ(std::u16string(buffer.data()), c.expected) << c.name;
        EXPECT_EQ(count, c.expected.size()) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(buffer[c.size], u'#') << c.name << ": written past the buffer";
    }
}

// Differs from the table's row without a file: there the folder exists, the error is
// kErrorFileNotFound and the default loses its quotes. Here the folder itself is missing, the
// error is kErrorPathNotFound and 'd' keeps its quotes, hence a count of 3.
TEST(ProfileString, AFileInAMissingFolderGivesTheDefaultAsItIs) {
    char16_t buffer[16];
    const uint32_t count =
        plat::GetPrivateProfileString(u"info", u"sev", u"'d'", buffer, 16, CaseFolder() + u"/missing/smart.dat");
    EXPECT_EQ(plat::GetLastError(), plat::kErrorPathNotFound);
    EXPECT_EQ(std::u16string(buffer), u"'d'");
    EXPECT_EQ(count, 3u);
}

TEST(ProfileString, NoBufferWritesNothing) {
    const std::u16string path = CaseFolder() + u"/nobuffer.ini";
    // The key exists with a value, so the zero counts below come from the missing buffer and not
    // from a failed lookup.
    vextest::WriteFile(plat::Utf16ToUtf8(path), "[info]\nsev=x\n");
    char16_t buffer[2] = {u'#', u'#'};
    // With size 0 there is no room even for a terminator, so the first character must stay '#'.
    EXPECT_EQ(plat::GetPrivateProfileString(u"info", u"sev", nullptr, buffer, 0, path), 0u);
    EXPECT_EQ(buffer[0], u'#');
    // A null buffer gives 0 even though the size claims room for 10 characters.
    EXPECT_EQ(plat::GetPrivateProfileString(u"info", u"sev", nullptr, nullptr, 10, path), 0u);
}

}  // namespace
