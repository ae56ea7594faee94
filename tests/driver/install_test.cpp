// Installation entry points with the installer stand-in beside the test
// program, steered by its settings: VEXNFCTRL_RESULT fixes what its
// operations return (so nothing is really installed) and VEXNFCTRL_TRACE
// records which operations ran.  No filter device is present.
#include <gtest/gtest.h>

#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "driver/install.h"
#include "driver_test_util.h"
#include "platform/testplat.h"
#include "support/test_env.h"

namespace {

using drvtest::HasLine;

// Each test starts from an empty trace file and a forced result of "0", calls an entry point, then
// compares three things: the returned code, the operations in the trace and the captured log.
// TearDown empties both settings so that they do not steer whatever runs next in this process.
class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        trace_ = vextest::ProductDir() + "/installer-trace.txt";
        vextest::WriteFile(trace_, "");
        plat::SetEnv("VEXNFCTRL_TRACE", trace_);
        Force("0");
    }
    void TearDown() override {
        plat::SetEnv("VEXNFCTRL_TRACE", "");
        plat::SetEnv("VEXNFCTRL_RESULT", "");
    }
    // Tests call this again between operations on an installer that stays loaded, so they rely on
    // each operation seeing the setting of that moment.
    void Force(const std::string& result) { plat::SetEnv("VEXNFCTRL_RESULT", result); }
    std::string Trace() const { return vextest::ReadFile(trace_); }

    std::string trace_;
};

TEST_F(Installer, InstanceIsLoadedOnceAndKept) {
    vextest::LogCapture log;
    VexNfInstaller* first = vex::GetVexNfInstallInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(vex::GetVexNfInstallInstance(), first);
    std::string text = log.Text();
    size_t enter = text.find(" 25 <===Enter GetVexNfInstallInstance\n");
    ASSERT_NE(enter, std::string::npos);
    // The search resumes one character past the first match, so it can only find a second line:
    // the entry message is logged again even when the kept instance is returned.
    EXPECT_NE(text.find(" 25 <===Enter GetVexNfInstallInstance\n", enter + 1), std::string::npos);
    EXPECT_FALSE(log.Contains("funtion pointer failed"));
}

TEST_F(Installer, SlotsPassTheInstallersResultOn) {
    struct Slot {
        int32_t (*call)();
        const char* operation;
        const char* failure;
    };
    const Slot slots[] = {
        {vex::InstallNetFwDriver, "install", "install net fw driver fail:"},
        {vex::UninstallNetFwDriver, "uninstall", "uninstall net fw driver fail:"},
        {vex::UpdateNetFwDriver, "update", "update net fw driver fail:"},
    };
    struct Outcome {
        const char* forced;
        int32_t result;
        const char* logged;  // hexadecimal in the failure message, or null
    };
    // Only negative results count as failures. 1 is passed on without a message, while 0x80070005
    // is -2147024891 as an int32_t and is logged in hexadecimal.
    const Outcome outcomes[] = {{"0", 0, nullptr},
                                {"1", 1, nullptr},
                                {"0x80070005", VEX_RESULT_FROM_WIN32(plat::kErrorAccessDenied), "80070005"}};
    for (const Slot& slot : slots) {
        for (const Outcome& outcome : outcomes) {
            Force(outcome.forced);
            // Trace() returns the whole file and is compared exactly, so it must hold nothing but
            // this round's operation.
            vextest::WriteFile(trace_, "");
            vextest::LogCapture log;
            EXPECT_EQ(slot.call(), outcome.result) << slot.operation << " " << outcome.forced;
            EXPECT_EQ(Trace(), std::string(slot.operation) + "\n");
            if (outcome.logged)
                EXPECT_TRUE(HasLine(log.Text(), 35, std::string(slot.failure) + outcome.logged)) << log.Text();
            else
                EXPECT_FALSE(log.Contains(slot.failure)) << slot.operation;
        }
    }
    // The last round's 0x80070005 is still forced here, so the update message is expected even
    // though the operation fails. The pattern allows for a number that varies in front of the
    // text.
    vextest::LogCapture log;
    vex::UpdateNetFwDriver();
    EXPECT_TRUE(HasLine(log.Text(), 25, "[0-9]+ update firewall"));
}

TEST_F(Installer, InstallAndUpdateExportsIgnoreTheOperationsResult) {
    struct Export {
        int32_t (*call)();
        const char* operation;
        const char* name;
    };
    const Export exports[] = {{vex::InstallHostFirewall, "install", "InstallHostFirewall"},
                              {vex::UpdateHostFirewall, "update", "UpdateHostFirewall"}};
    for (const Export& e : exports) {
        // The slots would return this failure; the exports must return 0, and the trace proves
        // that the operation was still asked for.
        Force("0x80070005");
        vextest::WriteFile(trace_, "");
        vextest::LogCapture log;
        EXPECT_EQ(e.call(), 0) << e.name;
        EXPECT_EQ(Trace(), std::string(e.operation) + "\n");
        std::string text = log.Text();
        size_t enter = text.find(std::string(" 25 enter ") + e.name + "\n");
        size_t found = text.find(" 25 CreateInstance Succ \n");
        size_t leave = text.find(std::string(" 25 leave ") + e.name + "\n");
        ASSERT_NE(enter, std::string::npos) << e.name;
        EXPECT_LT(enter, found);
        EXPECT_LT(found, leave);
        // npos is the largest size_t, so a missing "leave" line would satisfy the comparison
        // above. A missing "CreateInstance" line needs no such check, because npos is less than
        // nothing.
        EXPECT_NE(leave, std::string::npos);
        EXPECT_FALSE(log.Contains("fail:")) << e.name;
    }
}

TEST_F(Installer, UninstallExportReturnsTheClearingFailure) {
    // No device: clearing fails; the installer is still asked and its
    // success does not change the result.
    vextest::LogCapture log;
    // SetUp forced "0", so the installer reports success and VEX_E_FAIL can only come from the
    // clearing step, which runs before the installer instance is fetched.
    EXPECT_EQ(vex::UninstallHostFirewall(), VEX_E_FAIL);
    EXPECT_EQ(Trace(), "uninstall\n");
    std::string text = log.Text();
    size_t enter = text.find(" 25 enter UninstallHostFirewall\n");
    // No level is given here because a varying number stands between it and the text; the HasLine
    // pattern at the end checks level 35.
    size_t cleared = text.find(" clear total firewall rules error:0x80004005\n");
    size_t found = text.find(" 25 CreateInstance Succ \n");
    size_t leave = text.find(" 25 leave UninstallHostFirewall\n");
    ASSERT_NE(enter, std::string::npos);
    EXPECT_LT(enter, cleared);
    EXPECT_LT(cleared, found);
    EXPECT_LT(found, leave);
    EXPECT_NE(leave, std::string::npos);
    EXPECT_TRUE(HasLine(text, 35, "[0-9]+ clear total firewall rules error:0x80004005"));
}

// The library's exports: each Nf entry point is its HostFirewall twin.
TEST_F(Installer, NfExportsEqualTheirHostFirewallTwins) {
    std::u16string self = plat::GetModuleFileName(plat::SelfModule());
    // Adding 1 keeps the separator: "/a/b/test" gives "/a/b/". Without any separator npos + 1
    // wraps to 0, leaving the bare library name.
    plat::Module library =
        plat::LoadLibrary(self.substr(0, self.find_last_of(u"\\/") + 1) + u"VEXNfDrvCtrlIO.dll");
    ASSERT_NE(library, nullptr);
    using Export = VEXRESULT (*)();
    const char* pairs[][2] = {{"InstallHostFirewall", "InstallNfNetDrv"},
                              {"UninstallHostFirewall", "UninstallNfNetDrv"},
                              {"UpdateHostFirewall", "UpdateNfNetDrv"}};
    for (auto& pair : pairs) {
        auto host = reinterpret_cast<Export>(plat::GetProcAddress(library, pair[0]));
        auto nf = reinterpret_cast<Export>(plat::GetProcAddress(library, pair[1]));
        ASSERT_NE(host, nullptr) << pair[0];
        ASSERT_NE(nf, nullptr) << pair[1];
        // Twins are compared under success and failure, since agreement on one result alone would
        // not show that they treat the other alike.
        for (const char* forced : {"0", "0x80070005"}) {
            Force(forced);
            vextest::WriteFile(trace_, "");
            VEXRESULT a = host();
            std::string traceA = Trace();
            // The first trace is already saved in traceA; emptying the file keeps the host call's
            // line out of the twin's trace.
            vextest::WriteFile(trace_, "");
            VEXRESULT b = nf();
            EXPECT_EQ(a, b) << pair[1];
            EXPECT_EQ(Trace(), traceA) << pair[1];
            // Two empty traces would also be equal, so this rules out a pair where neither export
            // reached the installer.
            EXPECT_FALSE(traceA.empty()) << pair[0];
        }
    }
}

}  // namespace
