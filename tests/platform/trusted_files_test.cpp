// The one trust check of the files the library reads (ReadWholeTextFile,
// CheckTrustedFile, and the INI reader behind GetPrivateProfileString) and
// appends to (AppendToFile, the debugger output file).  Links of folders,
// modes and owners are POSIX cases: Wine 8 makes no reparse points, so the
// Windows build runs the size, second-name and append cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/profile.h"
#include "platform/testplat.h"
#include "test_env.h"

#include <filesystem>

#ifndef _WIN32
#include <fcntl.h>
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

// A second name of the file (a hard link) may lie where others reach it:
// every reader refuses the file, and nothing is appended to it.  The INI
// reader reads the bytes of the handle it checked, so it refuses it too
// (the system's reader, by name, would not).
TEST(TrustedFiles, AFileWithASecondNameIsRefused) {
    const std::string folder = NewFolder("second-name");
    const std::string file = folder + "/smart.dat", other = folder + "/elsewhere.dat";
    vextest::WriteFile(file, kIni);
    std::filesystem::create_hard_link(std::filesystem::u8path(file), std::filesystem::u8path(other));
    for (const std::string& path : {file, other}) {
        SCOPED_TRACE(path);
        std::string text, reason;
        EXPECT_EQ(plat::ReadWholeTextFile(W(path), 1000, &text, &reason), plat::kErrorInvalidOwner);
        EXPECT_EQ(reason, "has 2 hard links");
        EXPECT_TRUE(text.empty());
        uint32_t error = 0;
        EXPECT_EQ(ProfileValue(path, &error), "none");
        EXPECT_EQ(error, plat::kErrorInvalidOwner);
        reason.clear();
        EXPECT_EQ(plat::AppendToFile(W(path), "appended\n", &reason), plat::kErrorInvalidOwner);
        EXPECT_EQ(reason, "has 2 hard links");
    }
    // Nor does the debugger output go into it.
    const std::string saved = plat::GetEnv("VEX_DEBUG_OUTPUT");
    plat::SetEnv("VEX_DEBUG_OUTPUT", other);
    plat::OutputDebugStringA("a debug line\n");
    plat::SetEnv("VEX_DEBUG_OUTPUT", saved);
    EXPECT_EQ(vextest::ReadFile(file), kIni);
    ASSERT_TRUE(std::filesystem::remove(std::filesystem::u8path(other)));
    uint32_t error = 99;
    EXPECT_EQ(ProfileValue(file, &error), "10.0.0.20") << "with one name again it is read";
    EXPECT_EQ(error, 0u);
}

// The INI reader makes the bound of configuration files on the handle it
// reads from: a larger file gives the default and 223.
TEST(TrustedFiles, TheProfileReaderRefusesAFileOverTheBound) {
    const std::string file = NewFolder("big-ini") + "/smart.dat";
    vextest::WriteFile(file, kIni + std::string(plat::kMostConfigurationFileBytes, ' '));
    uint32_t error = 0;
    EXPECT_EQ(ProfileValue(file, &error), "none");
    EXPECT_EQ(error, plat::kErrorFileTooLarge);
    vextest::WriteFile(file, kIni + std::string(plat::kMostConfigurationFileBytes - sizeof kIni + 1, ' '));
    EXPECT_EQ(ProfileValue(file, &error), "10.0.0.20") << "at the bound it is read";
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
    {"hard-link", [](const std::string& p) {
         PlainFile(p + ".first", 0644);
         ASSERT_EQ(link((p + ".first").c_str(), p.c_str()), 0);
     },
     plat::kErrorInvalidOwner, "has 2 hard links"},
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

// A folder on the path that is a link or that others may write is refused
// by every reader and by the appending, and named; a sticky folder (as
// /tmp is) is not.
TEST(TrustedFiles, AFolderOnThePathThatIsALinkOrOpenToOthersIsRefused) {
    const std::string base = NewFolder("folders");
    struct Case {
        const char* tag;
        mode_t mode;       // of the folder that holds the file
        bool linked;       // the path reaches it through a link
        const char* fault; // what the reason says of the folder; null: accepted
    } cases[] = {
        {"link", 0755, true, "is a link"},
        {"open", 0777, false, "may be written by others (mode 0777)"},
        {"group", 0775, false, "may be written by others (mode 0775)"},
        {"sticky", 01777, false, nullptr},
        {"private", 0700, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string real = base + "/" + c.tag;
        ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
        ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
        PlainFile(real + "/smart.dat", 0644);
        std::string folder = real;
        if (c.linked) {
            folder = real + "-link";
            ASSERT_EQ(symlink(real.c_str(), folder.c_str()), 0);
        }
        const std::string path = folder + "/smart.dat";
        const std::string reason = c.fault ? "lies in folder " + folder + ", which " + c.fault : "";
        const uint32_t expected = c.fault ? plat::kErrorInvalidOwner : 0;
        std::string text, found = "stale";
        EXPECT_EQ(plat::ReadWholeTextFile(W(path), 1000, &text, &found), expected);
        EXPECT_EQ(found, reason);
        EXPECT_EQ(text, c.fault ? "" : kIni);
        EXPECT_EQ(plat::CheckTrustedFile(W(path), 1000, &found), expected);
        EXPECT_EQ(found, reason);
        uint32_t error = 99;
        EXPECT_EQ(ProfileValue(path, &error), c.fault ? "none" : "10.0.0.20");
        EXPECT_EQ(error, expected);
        EXPECT_EQ(plat::AppendToFile(W(folder + "/debug.txt"), "line\n", &found), expected);
        EXPECT_EQ(found, reason);
        EXPECT_EQ(std::filesystem::exists(std::filesystem::u8path(real + "/debug.txt")), c.fault == nullptr);
    }
}

// Appending takes the trust rule of reading: a file others may write, or
// one another account made first (root only: chown), is not written.
TEST(TrustedFiles, AppendingRefusesAFileOthersMayChange) {
    const std::string folder = NewFolder("append-refused");
    struct Case {
        const char* tag;
        mode_t mode;
        bool foreign;
        const char* reason;
    } cases[] = {
        {"world-writable", 0666, false, "may be written by others (mode 0666)"},
        {"group-writable", 0620, false, "may be written by others (mode 0620)"},
        {"another account's", 0666, true, "is owned by uid 65534"},
        {"another account's, closed", 0600, true, "is owned by uid 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        if (c.foreign && geteuid() != 0) continue;  // only root gives a file away
        const std::string path = folder + "/" + std::to_string(c.mode) + (c.foreign ? "-foreign" : "") + ".log";
        PlainFile(path, c.mode);
        if (c.foreign) ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        std::string reason;
        EXPECT_EQ(plat::AppendToFile(W(path), "root's line\n", &reason), plat::kErrorInvalidOwner);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(vextest::ReadFile(path), kIni);
    }
}

// Standard error into a file while `body` runs; what was written there.
std::string StandardErrorOf(const std::function<void()>& body) {
    const std::string file = NewFolder("stderr") + "/captured.txt";
    std::fflush(stderr);
    const int saved = dup(2);
    const int into = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(into, 0);
    dup2(into, 2);
    close(into);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return vextest::ReadFile(file);
}

// The debugger output file another account made first (or one others may
// write) gets no line; it is named once on standard error, not per line.
TEST(TrustedFiles, ARefusedDebuggerOutputFileIsNamedOnce) {
    const std::string folder = NewFolder("debug-refused");
    const std::string target = folder + "/vex-debug.log";
    vextest::WriteFile(target, "");
    ASSERT_EQ(chmod(target.c_str(), 0666), 0);
    std::string reason = "may be written by others (mode 0666)";
    if (geteuid() == 0) {
        ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
        reason = "is owned by uid 65534";
    }
    const std::string saved = plat::GetEnv("VEX_DEBUG_OUTPUT");
    plat::SetEnv("VEX_DEBUG_OUTPUT", target);
    const std::string told = StandardErrorOf([] {
        plat::OutputDebugStringA("first debug line\n");
        plat::OutputDebugStringA("second debug line\n");
    });
    plat::SetEnv("VEX_DEBUG_OUTPUT", saved);
    EXPECT_EQ(vextest::ReadFile(target), "");
    EXPECT_EQ(told, "VEX_DEBUG_OUTPUT file " + target + " refused: " + reason + " (error 1307)\n");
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
