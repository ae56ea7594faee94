// The platform's file operations behind the rule cache, on real files.
#include <gtest/gtest.h>

#include <string>

#include "cache_test_util.h"
#include "file_access.h"
#include "platform/files.h"
#include "test_env.h"

namespace {

using cachetest::Join;

// The tests build paths as UTF-8 strings, while the platform calls take UTF-16, so each path
// passes through here on its way in.
std::u16string W(const std::string& path) { return plat::Utf8ToUtf16(path); }

// The "files-" prefix keeps these folders apart from others below the product folder. Asking twice
// for one name gives the same folder, which the text test relies on.
std::string Folder(const std::string& name) { return cachetest::NewFolder(vextest::ProductDir(), "files-" + name); }

TEST(Files, TextModeTranslatesLineEndsBothWays) {
    const std::string file = Join(Folder("text"), "t");
    const std::string text = "a\nb\r\nc\n";
#ifdef _WIN32
    // On Windows every "\n" gains a "\r", even one that already follows a "\r", so "b\r\n" is
    // stored as "b\r\r\n". Reading drops one "\r" per line end, which is why the text comes back
    // unchanged.
    const std::string bytes = "a\r\nb\r\r\nc\r\n";
#else
    const std::string bytes = text;
#endif
    ASSERT_EQ(plat::OverwriteTextFile(W(file), text), 0u);
    EXPECT_EQ(vextest::ReadFile(file), bytes);
    std::string back;
    EXPECT_EQ(plat::ReadWholeTextFile(W(file), 1000, &back), 0u);
    EXPECT_EQ(back, text);

    // A second name is needed because WriteNewTextFile refuses an existing file. Both ways of
    // writing must give the same bytes.
    const std::string fresh = Join(Folder("text"), "n");
    ASSERT_EQ(plat::WriteNewTextFile(W(fresh), text), 0u);
    EXPECT_EQ(vextest::ReadFile(fresh), bytes);
}

TEST(Files, OverwriteCutsALongerOldContent) {
    const std::string file = Join(Folder("cut"), "f");
    // If the second write kept the old length, 4995 of the x's would still follow "short".
    ASSERT_EQ(plat::OverwriteTextFile(W(file), std::string(5000, 'x')), 0u);
    ASSERT_EQ(plat::OverwriteTextFile(W(file), "short"), 0u);
    EXPECT_EQ(vextest::ReadFile(file), "short");
}

TEST(Files, ANewFileMustNotExistYet) {
    const std::string file = Join(Folder("new"), "f");
    ASSERT_EQ(plat::WriteNewTextFile(W(file), "first"), 0u);
    EXPECT_EQ(plat::WriteNewTextFile(W(file), "second"), plat::kErrorFileExists);
    EXPECT_EQ(vextest::ReadFile(file), "first");
}

TEST(Files, MoveFileOverReplacesTheTargetWholeAndTakesTheSourceAway) {
    const std::string folder = Folder("move");
    const std::string target = Join(folder, "target");
    const std::string source = Join(folder, "source");
    // The first round has no target at all, the second a longer one, so leftover old bytes would
    // show. The cast gives both list elements one type, without which the list's type could not be
    // deduced.
    for (const char* old : {static_cast<const char*>(nullptr), "old content, longer than the new"}) {
        if (old) {
            ASSERT_EQ(plat::OverwriteTextFile(W(target), old), 0u);
        }
        ASSERT_EQ(plat::WriteNewTextFile(W(source), "new"), 0u);
        EXPECT_EQ(plat::MoveFileOver(W(source), W(target)), 0u);
        EXPECT_EQ(vextest::ReadFile(target), "new");
        EXPECT_FALSE(plat::FileExists(W(source)));
        // Both names are free again after each round, so the next one can create its source anew,
        // and the two checks after the loop find neither file.
        ASSERT_TRUE(plat::RemoveFile(W(target)));
    }
    EXPECT_TRUE(plat::RemoveFile(W(target))) << "a missing file is gone already";
    EXPECT_NE(plat::MoveFileOver(W(source), W(target)), 0u) << "no source";
}

TEST(Files, ReadsTellWhyAFileCannotBeTaken) {
    const std::string folder = Folder("read");
    const std::string file = Join(folder, "f");
    ASSERT_EQ(plat::OverwriteTextFile(W(file), "12345"), 0u);
    // The old content shows that a read replaces the string instead of appending to it.
    std::string text = "stale";
    EXPECT_EQ(plat::ReadWholeTextFile(W(file), 5, &text), 0u);
    EXPECT_EQ(text, "12345");
    // The limit is inclusive: five bytes pass with a limit of 5 and are refused with 4. A refused
    // read also empties the string, so the caller can't mistake earlier text for the file's.
    EXPECT_EQ(plat::ReadWholeTextFile(W(file), 4, &text), plat::kErrorFileTooLarge);
    EXPECT_EQ(text, "");

    const uint32_t missing = plat::ReadWholeTextFile(W(Join(folder, "none")), 100, &text);
    EXPECT_EQ(missing, plat::kErrorFileNotFound);
    const uint32_t noFolder = plat::ReadWholeTextFile(W(Join(Join(folder, "none"), "f")), 100, &text);
    // Systems differ in whether a missing parent folder is reported as a missing file or a missing
    // path, so either is accepted.
    EXPECT_TRUE(noFolder == plat::kErrorFileNotFound || noFolder == plat::kErrorPathNotFound) << noFolder;
    EXPECT_EQ(plat::ReadWholeTextFile(W(folder), 100, &text), plat::kErrorAccessDenied) << "a folder";

#ifdef _WIN32
    {
        // Sharing nothing makes every other open fail while the holder lives, so even a plain read
        // is refused. The block's end closes the handle before the next holder opens the file.
        cachetest::FileHolder holder(file, 0);
        ASSERT_TRUE(holder.Held());
        EXPECT_EQ(plat::ReadWholeTextFile(W(file), 100, &text), plat::kErrorSharingViolation);
    }
    {
        // Shared for reading and writing, not for deletion: readable and
        // writable, but not to be replaced.
        cachetest::FileHolder holder(file, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(holder.Held());
        EXPECT_EQ(plat::ReadWholeTextFile(W(file), 100, &text), 0u);
        const std::string source = Join(folder, "source");
        ASSERT_EQ(plat::WriteNewTextFile(W(source), "new"), 0u);
        const uint32_t refused = plat::MoveFileOver(W(source), W(file));
        EXPECT_TRUE(refused == plat::kErrorSharingViolation || refused == plat::kErrorAccessDenied) << refused;
        // A refused move must leave the target's content whole. The source stays behind as well
        // and is removed by hand.
        EXPECT_EQ(vextest::ReadFile(file), "12345");
        EXPECT_TRUE(plat::RemoveFile(W(source)));
        EXPECT_EQ(plat::OverwriteTextFile(W(file), "678"), 0u);
    }
    EXPECT_EQ(vextest::ReadFile(file), "678");
#endif
}

}  // namespace
