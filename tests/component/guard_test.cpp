// The factory and its instance guard, each scenario in processes of its own.
#include <gtest/gtest.h>

#include <string>

#include "component/factory.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "squatter.h"
#include "support/test_env.h"
#include "test_env.h"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#undef GetModuleFileName  // the platform layer's, not the system's wide/narrow switch
#else
#include <sys/stat.h>
#include <unistd.h>

#include "other_account.h"
#endif

namespace {

// Builds the scenario program's path from the test's own: the folder part is kept with its
// separator and the file name replaced, so C:\t\a.exe gives C:\t\scenario_host.exe. If there is no
// separator, npos + 1 wraps to 0 and the bare name is left.
std::u16string HostPath() {
    std::u16string self = plat::GetModuleFileName(nullptr);
    // The length check comes first because size() - 4 would wrap around on a shorter path.
    std::string ext = self.size() > 4 && self.substr(self.size() - 4) == u".exe" ? ".exe" : "";
    return self.substr(0, self.find_last_of(u"/\\") + 1) + plat::Utf8ToUtf16("scenario_host" + ext);
}

std::string OutFile(const char* name) { return vextest::ProductDir() + "/" + name + ".out"; }

// The argument order is the contract with the host: output file, scenario, then an option only if
// one is given. A failed start is recorded but still returned as null. The caller closes the
// process.
plat::Process Start(const char* name, const char* scenario, const char* option = nullptr) {
    std::vector<std::u16string> argv = {HostPath(), plat::Utf8ToUtf16(OutFile(name)), plat::Utf8ToUtf16(scenario)};
    if (option) argv.push_back(plat::Utf8ToUtf16(option));
    plat::Process process = plat::SpawnProcess(argv);
    EXPECT_NE(process, nullptr) << "cannot start " << plat::Utf16ToUtf8(argv[0]);
    return process;
}

// Runs a scenario to its end and returns its findings.
std::string RunScenario(const char* name, const char* scenario, const char* option = nullptr) {
    plat::Process process = Start(name, scenario, option);
    // 99 makes the exit code check fail if the wait ends without writing a code.
    uint32_t code = 99;
    EXPECT_TRUE(plat::WaitProcess(process, 60000, &code));
    EXPECT_EQ(code, 0u) << name;
    plat::CloseProcess(process);
    // Read only after the process has ended, so the findings are complete.
    return vextest::ReadFile(OutFile(name));
}

// For hosts that stay alive after reporting, where waiting for the exit would not work. Polls 3000
// times with 10 ms between, so it gives up after at least 30 seconds. Callers wait for "done=" and
// then read the other findings, so those must be written before it.
bool WaitForText(const std::string& file, const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
        if (vextest::ReadFile(file).find(text) != std::string::npos) return true;
        plat::Sleep(10);
    }
    return false;
}

TEST(Guard, OneProcessHoldsTheObjectUntilItDies) {
    plat::Process holder = Start("holder", "hold");
    ASSERT_TRUE(WaitForText(OutFile("holder"), "done=")) << vextest::ReadFile(OutFile("holder"));
    EXPECT_NE(vextest::ReadFile(OutFile("holder")).find("create=0x00000000"), std::string::npos);

    // The debug file keeps growing across processes, so its length is noted here and only text
    // added after this point is searched below.
    std::string debugBefore = vextest::ReadFile(plat::GetEnv("VEX_DEBUG_OUTPUT"));
    vextest::LogCapture log;
    std::string second = RunScenario("second", "create");
    EXPECT_NE(second.find("create=0xFFFFFFFF"), std::string::npos) << second;
    EXPECT_EQ(second.find("addref="), std::string::npos) << "no object for the second process";
    EXPECT_TRUE(log.Contains("VEX nf drv ctrl io is already running, can not start second instance\n"))
        << log.Text();
    std::string debug = vextest::ReadFile(plat::GetEnv("VEX_DEBUG_OUTPUT")).substr(debugBefore.size());
    EXPECT_NE(debug.find("nf drvier control is already exist,can not running again\n"), std::string::npos)
        << debug;

    // A holder that is killed leaves the guard to the next process.
    ASSERT_TRUE(plat::KillProcess(holder));
    uint32_t code = 0;
    // The next process may start only once the holder is really gone, or it could still find the
    // guard taken. The exit code of a killed process says nothing here and is not compared.
    EXPECT_TRUE(plat::WaitProcess(holder, 30000, &code));
    plat::CloseProcess(holder);
    std::string third = RunScenario("third", "create");
    EXPECT_NE(third.find("create=0x00000000"), std::string::npos) << third;
    EXPECT_NE(third.find("addref=0x00000002"), std::string::npos) << third;
    EXPECT_NE(third.find("release=0x00000001"), std::string::npos) << third;
    EXPECT_NE(third.find("reserved31=0x00000000"), std::string::npos) << third;
    EXPECT_NE(third.find("reserved14=0x80004001"), std::string::npos) << third;
}

// Slot 27 gives the guard back: another process may take it, while the
// process whose object was torn down never gets that object again.
TEST(Guard, TornDownObjectIsNeverHandedOutAgainAndTheGuardIsFree) {
    vextest::LogCapture log;
    // This host stays alive after tearing its object down and is killed only at the end. The
    // creation in "after-destroy" therefore succeeds because of the teardown, not because a
    // process exit freed the guard.
    plat::Process holder = Start("destroyer", "destroy");
    ASSERT_TRUE(WaitForText(OutFile("destroyer"), "done=")) << vextest::ReadFile(OutFile("destroyer"));
    std::string out = vextest::ReadFile(OutFile("destroyer"));
    EXPECT_NE(out.find("create=0x00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("destroyed=0x00000001"), std::string::npos) << out;
    EXPECT_NE(out.find("again=0xFFFFFFFF"), std::string::npos) << out;
    EXPECT_NE(out.find("again_untouched=0x00000001"), std::string::npos) << out;
    EXPECT_TRUE(log.Contains("VEX nf drv ctrl io is already running, can not start second instance\n"))
        << log.Text();

    std::string other = RunScenario("after-destroy", "create");
    EXPECT_NE(other.find("create=0x00000000"), std::string::npos) << "the guard was given back: " << other;

    ASSERT_TRUE(plat::KillProcess(holder));
    uint32_t code = 0;
    EXPECT_TRUE(plat::WaitProcess(holder, 30000, &code));
    plat::CloseProcess(holder);
}

// The guard refuses a second call even from the process that holds the object. The out pointer
// stays as it was, whereas an unknown identifier leaves it null.
TEST(Guard, SecondCallInTheSameProcessFailsAndLeavesTheOutPointer) {
    std::string out = RunScenario("twice", "twice");
    EXPECT_NE(out.find("create=0x00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("second=0xFFFFFFFF"), std::string::npos) << out;
    EXPECT_NE(out.find("second_untouched=0x00000001"), std::string::npos) << out;
}

// The failed call and the good one share a process, so a guard kept after the 0x80004002 answer
// would turn the later creation into 0xFFFFFFFF.
TEST(Guard, UnknownIdentifierGivesTheGuardBack) {
    std::string out = RunScenario("badiid", "badiid");
    EXPECT_NE(out.find("bad=0x80004002"), std::string::npos) << out;
    EXPECT_NE(out.find("bad_out_null=0x00000001"), std::string::npos) << out;
    EXPECT_NE(out.find("create=0x00000000"), std::string::npos) << out;
}

TEST(Guard, ConcurrentUnknownIdentifiersLeaveTheGuardFree) {
    std::string out = RunScenario("race", "race");
    EXPECT_NE(out.find("race_unexpected=0x00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("create=0x00000000"), std::string::npos) << out;
}

// A guard that another account made or can change is no second instance:
// creation fails, and the log names what was found instead of the second
// instance text.  POSIX: the namespace folder taken first by another
// account (a child that drops to nobody makes it in a folder open to all,
// as /tmp is, and VEX_NAMESPACE_DIR names it); Win32: the guard object made
// first with another owner (Everyone).
TEST(Guard, AGuardOfAnotherAccountIsNamedInTheLog) {
#ifndef _WIN32
    if (const char* why = vextest::OtherAccountUnavailable()) GTEST_SKIP() << why;
    const std::string shared = plat::MakeTempFolder("vexnf-squat");
    // Others must be able to create entries here for the child to plant its folder; the sticky bit
    // keeps them from removing what is not theirs.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string squatted = shared + "/vexnf-ns-0";
    ASSERT_EQ(vextest::RunAsOtherAccount([&] {
                  // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022, so chmod
                  // sets it again; the expected log text names mode 0777 exactly.
                  return mkdir(squatted.c_str(), 0777) == 0 && chmod(squatted.c_str(), 0777) == 0 ? 0 : 1;
              }),
              0);
    const std::string cause = "folder " + squatted + ": owner uid 65534, mode 0777";
    const std::string saved = plat::GetEnv("VEX_NAMESPACE_DIR");
    // Set before the scenario starts, because the host process takes its environment from this
    // one.
    plat::SetEnv("VEX_NAMESPACE_DIR", squatted);
#else
    PSECURITY_DESCRIPTOR foreign = nullptr;
    // Owner Everyone, with full access granted to Everyone: the access list shuts nobody out, so
    // the foreign owner is what remains to be refused.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:WDD:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                     &foreign, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, foreign, FALSE};
    // Created without initial ownership, so nobody holds the mutex and a refusal cannot come from
    // it being locked. The handle stays open until the scenario has run, since a named mutex
    // disappears with its last handle.
    HANDLE planted = CreateMutexW(&attributes, FALSE, reinterpret_cast<const wchar_t*>(vex::kInstanceGuardName));
    // The converted descriptor is the caller's to free; doing it before the skip covers both ways
    // out.
    LocalFree(foreign);
    if (!planted) GTEST_SKIP() << "this system does not let an object be given another owner";
    const std::string cause = "object " + plat::Utf16ToUtf8(vex::kInstanceGuardName) + ": owner S-1-1-0";
#endif
    vextest::LogCapture log;
    const std::string out = RunScenario("squatted", "create");
#ifndef _WIN32
    // Put back so that hosts started by later tests use the usual namespace folder again.
    plat::SetEnv("VEX_NAMESPACE_DIR", saved);
    plat::RemoveTree(plat::Utf8ToUtf16(shared));
#else
    CloseHandle(planted);
#endif
    EXPECT_NE(out.find("create=0xFFFFFFFF"), std::string::npos) << out;
    EXPECT_TRUE(log.Contains("VEX nf drv ctrl instance guard refused, error 5: " + cause + "\n")) << log.Text();
    EXPECT_FALSE(log.Contains("is already running")) << log.Text();
}

// A guard made first, open to every account, by a process of this very
// account (Win32: under a restricted token, without Administrators, with
// the DACL D:(A;;GA;;;WD); POSIX: its file opened to all) is refused, held
// or not: the log names it, its owner and what is too wide, and the
// creation does not wait for it.
TEST(Guard, AGuardMadeFirstOpenToAllIsRefusedAndNamed) {
    const std::string guard = plat::Utf16ToUtf8(vex::kInstanceGuardName);
#ifndef _WIN32
    std::string file = guard;
    file[file.find('\\')] = '_';
    file = plat::GetEnv("VEX_NAMESPACE_DIR") + "/" + file + ".mutex";
    const std::string start = "VEX nf drv ctrl instance guard refused, error 5: object file " + file +
                              ": owner uid " + std::to_string(geteuid());
    const std::string end = ", mode 0666\n";
#else
    const std::string start = "VEX nf drv ctrl instance guard refused, error 5: object " + guard + ": owner S-1-";
    const std::string end = ", too wide: (A;;0x001F0001;;;S-1-1-0)\n";
#endif
    for (const bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        vextest::Squatter squatter("guard-squatter", vex::kInstanceGuardName, "mutex", hold);
        ASSERT_EQ(squatter.Ready(), "");
        vextest::LogCapture log;
        const std::string out = RunScenario(hold ? "squatted-held" : "squatted-open", "create");
        EXPECT_NE(out.find("create=0xFFFFFFFF"), std::string::npos) << out;
        const std::string text = log.Text();
        const size_t at = text.find(start);
        ASSERT_NE(at, std::string::npos) << text;
        const size_t lineEnd = text.find('\n', at);
        ASSERT_NE(lineEnd, std::string::npos);
        EXPECT_EQ(text.substr(lineEnd + 1 - end.size(), end.size()), end) << text;
        EXPECT_FALSE(log.Contains("is already running")) << text;
        EXPECT_TRUE(squatter.Kill());
#ifndef _WIN32
        unlink(file.c_str());  // its file outlives it
#endif
    }
}

TEST(Guard, WorksWithoutTheHostBaseLibrary) {
    vextest::LogCapture log;
    // The first "nohost" only names the output file; the last one is the option handed to the
    // host.
    std::string out = RunScenario("nohost", "create", "nohost");
    EXPECT_NE(out.find("create=0x00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("reserved31=0x00000000"), std::string::npos) << out;
    EXPECT_EQ(log.Text(), "") << "no sink without the host base library";
}

}  // namespace
