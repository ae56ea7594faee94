// The one trust check of the files the library reads (ReadWholeTextFile,
// CheckTrustedFile, and the POSIX INI reader behind GetPrivateProfileString)
// and the appending that never writes through a link (AppendToFile, the
// debugger output file).  Links, modes and owners are POSIX cases: Wine 8
// makes no reparse points, so the Windows build runs the size and append
// cases only.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/profile.h"
#include "platform/testplat.h"
#include "test_env.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::u16string W(const std::string& path) { return plat::Utf8ToUtf16(path); }

std::string NewFolder(const char* name) {
    const std::string folder = vextest::ProductDir() + "/trust-" + name;
    EXPECT_TRUE(plat::CreateFolders(W(folder)));
    return folder;
}

constexpr char kIni[] = "[info]\nsev=10.0.0.20\n";

// The profile reader's answer for "sev" and the last error it left.
std::string ProfileValue(const std::string& path, uint32_t* error) {
    char16_t buffer[64];
    const uint32_t n = plat::GetPrivateProfileString(u"info", u"sev", u"none", buffer, 64, W(path));
    *error = plat::GetLastError();
    return plat::Utf16ToUtf8(std::u16string(buffer, n));
}

TEST(TrustedFiles, AFileOfThisAccountWithinTheBoundIsRead) {
    const std::string file = NewFolder("plain") + "/smart.dat";
    vextest::WriteFile(file, kIni);
    std::string text, reason = "stale";
    EXPECT_EQ(plat::ReadWholeTextFile(W(file), 1000, &text, &reason), 0u);
    EXPECT_EQ(text, kIni);
    EXPECT_EQ(reason, "");
    EXPECT_EQ(plat::CheckTrustedFile(W(file), 1000, &reason), 0u);
    uint32_t error = 99;
    EXPECT_EQ(ProfileValue(file, &error), "10.0.0.20");
    EXPECT_EQ(error, 0u);
}

TEST(TrustedFiles, AFileOverTheBoundIsRefusedWithTheBound) {
    const std::string file = NewFolder("big") + "/smart.dat";
    vextest::WriteFile(file, std::string(101, 'x'));
    std::string text, reason;
    EXPECT_EQ(plat::ReadWholeTextFile(W(file), 100, &text, &reason), plat::kErrorFileTooLarge);
    EXPECT_EQ(reason, "holds more than 100 bytes");
    EXPECT_TRUE(text.empty());
    reason.clear();
    EXPECT_EQ(plat::CheckTrustedFile(W(file), 100, &reason), plat::kErrorFileTooLarge);
    EXPECT_EQ(reason, "holds more than 100 bytes");
    EXPECT_EQ(plat::CheckTrustedFile(W(file), 101, &reason), 0u);
}

TEST(TrustedFiles, AMissingFileHasNoReason) {
    const std::string file = NewFolder("missing") + "/none";
    std::string reason = "stale";
    EXPECT_EQ(plat::CheckTrustedFile(W(file), 100, &reason), plat::kErrorFileNotFound);
    EXPECT_EQ(reason, "");
}

TEST(TrustedFiles, AppendingCreatesAndExtendsAPlainFile) {
    const std::string file = NewFolder("append") + "/debug.txt";
    EXPECT_EQ(plat::AppendToFile(W(file), "one\n"), 0u);
    EXPECT_EQ(plat::AppendToFile(W(file), "two\n"), 0u);
    EXPECT_EQ(vextest::ReadFile(file), "one\ntwo\n");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "nobody else reads the debugger output";
#endif
}

#ifndef _WIN32

struct Refusal {
    const char* tag;
    // Puts `path` in place: a file holding kIni, or what stands in for one.
    void (*plant)(const std::string& path);
    uint32_t error;
    const char* reason;
};

void PlainFile(const std::string& path, mode_t mode) {
    vextest::WriteFile(path, kIni);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

const Refusal kRefusals[] = {
    {"world-writable", [](const std::string& p) { PlainFile(p, 0666); }, plat::kErrorInvalidOwner,
     "may be written by others (mode 0666)"},
    {"group-writable", [](const std::string& p) { PlainFile(p, 0664); }, plat::kErrorInvalidOwner,
     "may be written by others (mode 0664)"},
    {"link", [](const std::string& p) {
         PlainFile(p + ".target", 0644);
         ASSERT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
     },
     plat::kErrorInvalidOwner, "is a link"},
    // Read through, a link to /dev/zero never ends.
    {"link-to-dev-zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
     plat::kErrorInvalidOwner, "is a link"},
    {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, plat::kErrorInvalidOwner,
     "is not a regular file"},
    {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, plat::kErrorAccessDenied,
     "is a folder"},
};

// Each reader refuses the same files for the same reason; the INI reader
// gives the default and the check's error.
TEST(TrustedFiles, LinksFilesOthersMayWriteAndSpecialFilesAreRefused) {
    const std::string folder = NewFolder("refused");
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.tag);
        const std::string path = folder + "/" + r.tag;
        r.plant(path);
        std::string text, reason;
        EXPECT_EQ(plat::ReadWholeTextFile(W(path), 1000, &text, &reason), r.error);
        EXPECT_EQ(reason, r.reason);
        EXPECT_TRUE(text.empty());
        reason.clear();
        EXPECT_EQ(plat::CheckTrustedFile(W(path), 1000, &reason), r.error);
        EXPECT_EQ(reason, r.reason);
        uint32_t error = 0;
        EXPECT_EQ(ProfileValue(path, &error), "none");
        EXPECT_EQ(error, r.error);
    }
}

// A file of another account: made by a second account (a child process
// that runs as nobody), else refused whatever its mode.
TEST(TrustedFiles, AFileOfAnotherAccountIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "a file of another account needs root to make (chown)";
    const std::string path = NewFolder("foreign") + "/smart.dat";
    PlainFile(path, 0644);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    std::string text, reason;
    EXPECT_EQ(plat::ReadWholeTextFile(W(path), 1000, &text, &reason), plat::kErrorInvalidOwner);
    EXPECT_EQ(reason, "is owned by uid 65534");
    uint32_t error = 0;
    EXPECT_EQ(ProfileValue(path, &error), "none");
    EXPECT_EQ(error, plat::kErrorInvalidOwner);
    // The administrator's file is trusted by every account.
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    EXPECT_EQ(plat::CheckTrustedFile(W(path), 1000, &reason), 0u);
}

// A link (or a second name) planted where the appended file should be is
// not written through: the file it names keeps its content.
TEST(TrustedFiles, AppendingNeverWritesThroughALink) {
    const std::string folder = NewFolder("planted");
    const std::string victim = folder + "/nf_rules_cache";
    struct Case {
        const char* tag;
        int (*plant)(const char* victim, const char* path);
    } cases[] = {{"symbolic", symlink}, {"hard", link}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        vextest::WriteFile(victim, "cached rules");
        const std::string path = folder + "/" + c.tag + ".log";
        ASSERT_EQ(c.plant(victim.c_str(), path.c_str()), 0);
        EXPECT_EQ(plat::AppendToFile(W(path), "debug line\n"), plat::kErrorInvalidOwner);
        EXPECT_EQ(vextest::ReadFile(victim), "cached rules");
        unlink(path.c_str());
    }
}

// The debugger output file is appended to the same way.
TEST(TrustedFiles, TheDebuggerOutputFileIsNotWrittenThroughALink) {
    const std::string folder = NewFolder("debug");
    const std::string victim = folder + "/nf_rules_cache";
    const std::string target = folder + "/debug.txt";
    vextest::WriteFile(victim, "cached rules");
    ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
    const std::string saved = plat::GetEnv("VEX_DEBUG_OUTPUT");
    plat::SetEnv("VEX_DEBUG_OUTPUT", target);
    plat::OutputDebugStringA("a debug line\n");
    unlink(target.c_str());
    plat::OutputDebugStringA("into the file\n");
    plat::SetEnv("VEX_DEBUG_OUTPUT", saved);
    EXPECT_EQ(vextest::ReadFile(victim), "cached rules");
    EXPECT_EQ(vextest::ReadFile(target), "into the file\n") << "without the link the file is written";
}

#endif

}  // namespace
