// Faults inside the installer library: this program lives in a folder of its
// own (bin/faultinstaller) beside the installer build that fails on purpose
// (VEXNFCTRL_FAULT, standins/installer/vexnfctrl.cpp).  Whatever the
// installer does, the call ends with 0x80004005 and the entry point's
// exception message, and the process goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/install.h"
#include "driver_test_util.h"
#include "platform/testplat.h"
#include "support/test_env.h"

namespace {

using drvtest::HasLine;

constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);

// The ways the installer fails that this platform can survive: Windows
// catches structured exceptions (an access violation; the exception that a
// C++ throw of another compiler's runtime raises); C++ exceptions cross the
// library boundary on POSIX, where the C++ runtime is shared.
std::vector<std::string> Kinds() {
#ifdef _WIN32
    return {"access", "raise"};
#else
    return {"throw"};
#endif
}

class FaultingInstaller : public ::testing::Test {
protected:
    void SetUp() override { plat::SetEnv("VEXNFCTRL_RESULT", "0"); }  // installs nothing
    void TearDown() override {
        plat::SetEnv("VEXNFCTRL_FAULT", "");
        plat::SetEnv("VEXNFCTRL_RESULT", "");
    }
};

// First: the installer object is not obtained yet.
TEST_F(FaultingInstaller, FaultWhileCreatingTheObjectLeavesNoObject) {
    for (const std::string& kind : Kinds()) {
        SCOPED_TRACE(kind);
        plat::SetEnv("VEXNFCTRL_FAULT", "create:" + kind);
        vextest::LogCapture log;
        EXPECT_EQ(vex::GetVexNfInstallInstance(), nullptr);
        EXPECT_TRUE(HasLine(log.Text(), 35, "create nf sdk intance except")) << log.Text();
        EXPECT_EQ(vex::InstallNetFwDriver(), kFail);
        EXPECT_TRUE(HasLine(log.Text(), 35, "create nf sdk instance error")) << log.Text();
    }
    plat::SetEnv("VEXNFCTRL_FAULT", "");
    EXPECT_NE(vex::GetVexNfInstallInstance(), nullptr) << "a later call tries again";
}

TEST_F(FaultingInstaller, FaultInAnOperationFailsTheCallWithItsMessage) {
    struct Entry {
        const char* name;
        int32_t (*call)();
        const char* operation;
        const char* message;
    };
    const Entry entries[] = {
        {"InstallNetFwDriver", vex::InstallNetFwDriver, "install", "create nf sdk intance except"},
        {"UninstallNetFwDriver", vex::UninstallNetFwDriver, "uninstall", "create nf sdk intance except"},
        {"UpdateNetFwDriver", vex::UpdateNetFwDriver, "update", "create nf sdk intance except"},
        {"InstallHostFirewall", vex::InstallHostFirewall, "install", "nf driver install except "},
        {"UpdateHostFirewall", vex::UpdateHostFirewall, "update", "nf driver update except "},
        {"UninstallHostFirewall", vex::UninstallHostFirewall, "uninstall", "uninstall except"},
    };
    ASSERT_NE(vex::GetVexNfInstallInstance(), nullptr);
    for (const std::string& kind : Kinds()) {
        for (const Entry& e : entries) {
            SCOPED_TRACE(std::string(e.name) + " " + kind);
            plat::SetEnv("VEXNFCTRL_FAULT", std::string(e.operation) + ":" + kind);
            vextest::LogCapture log;
            EXPECT_EQ(e.call(), kFail);
            EXPECT_TRUE(HasLine(log.Text(), 35, e.message)) << log.Text();
            // The same call without the fault: the installer answers again.
            plat::SetEnv("VEXNFCTRL_FAULT", "");
            vextest::LogCapture after;
            int32_t result = e.call();
            EXPECT_FALSE(after.Contains("except")) << after.Text();
            if (std::string(e.name) != "UninstallHostFirewall") {  // that one also clears the rules: no device
                EXPECT_EQ(result, 0);
            }
        }
    }
}

#ifdef _WIN32
TEST_F(FaultingInstaller, CppExceptionOfAMinGWInstaller) {
    GTEST_SKIP() << "a C++ exception cannot leave a MinGW DLL whose C++ runtime is linked into it: the "
                    "installer's own runtime finds no handler and ends the process (std::terminate); an "
                    "installer built with another compiler raises a structured exception instead (\"raise\")";
}
#endif

}  // namespace
