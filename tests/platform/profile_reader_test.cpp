// The INI reader takes the file in pieces: the answer must not
// depend on where the pieces end, byte-order marks included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/profile_reader.h"

namespace {

std::u16string Answer(const std::string& file, size_t piece) {
    plat::ini::ProfileScanner scanner(u"info", u"sev", 64);
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    for (size_t at = 0; at < file.size(); at += piece)
        if (!scanner.Feed(bytes + at, std::min(piece, file.size() - at))) break;
    scanner.Finish();
    if (!scanner.Found()) return u"<none>";
    char16_t buffer[64];
    const uint32_t count = plat::ini::CopyProfileValue(scanner.Value(), true, buffer, 64);
    return std::u16string(buffer, count);
}

TEST(ProfileScanner, PiecesOfAnySizeGiveTheSameAnswer) {
    // The lengths are given because a plain const char* would end at the first zero byte: 12
    // characters make 24 bytes.
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("[\0i\0n\0f\0o\0]\0\n\0s\0e\0v\0=\0x\0", 24);
    const std::string utf8 = "\xEF\xBB\xBF[info]\nsev=\xE6\x8E\xA7\n";
    const std::string plain = "[info]\r\nsev=\"a b\"\r\n";
    // One byte splits every UTF-16 unit, three put the first half of '[' with the mark, and 64
    // takes each file whole.
    for (size_t piece : {1u, 2u, 3u, 5u, 64u}) {
        EXPECT_EQ(Answer(utf16, piece), u"x") << "UTF-16 in pieces of " << piece;
        EXPECT_EQ(Answer(utf8, piece), u"控") << "UTF-8 in pieces of " << piece;
        EXPECT_EQ(Answer(plain, piece), u"a b") << "8-bit text in pieces of " << piece;
    }
    // Input that ends right after the mark, or inside a section header, must finish as not found.
    EXPECT_EQ(Answer(std::string("\xFF\xFE", 2), 1), u"<none>");
    EXPECT_EQ(Answer("[", 1), u"<none>");
}

}  // namespace
