// Installation entry points when the installer library is missing.  This
// program lives in a folder of its own (bin/noinstaller) without VexNfCtrl;
// the last test puts a copy there to show that a later call loads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "driver/install.h"
#include "driver_test_util.h"
#include "platform/testplat.h"
#include "support/test_env.h"

namespace {

using drvtest::HasLine;

std::string Folder(const std::string& path) { return path.substr(0, path.find_last_of("\\/")); }

std::string SelfFolder() { return Folder(plat::Utf16ToUtf8(plat::GetModuleFileName(plat::SelfModule()))); }

std::string CopyPath() { return SelfFolder() + "/" VEX_INSTALLER_FILE; }

class NoInstaller : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::remove(CopyPath().c_str()); }
    static void TearDownTestSuite() { std::remove(CopyPath().c_str()); }
};

TEST_F(NoInstaller, SlotsFailWithoutAnInstallerObject) {
    for (int32_t (*slot)() : {vex::InstallNetFwDriver, vex::UninstallNetFwDriver, vex::UpdateNetFwDriver}) {
        vextest::LogCapture log;
        EXPECT_EQ(slot(), VEX_E_FAIL);
        EXPECT_TRUE(HasLine(log.Text(), 35, "create nf sdk instance error"));
        EXPECT_TRUE(HasLine(log.Text(), 25, "<===Enter GetVexNfInstallInstance"));
    }
    EXPECT_EQ(vex::GetVexNfInstallInstance(), nullptr);
}

TEST_F(NoInstaller, UninstallExportFailsBothWays) {
    vextest::LogCapture log;
    EXPECT_EQ(vex::UninstallHostFirewall(), VEX_E_FAIL);
    EXPECT_TRUE(HasLine(log.Text(), 35, "[0-9]+ clear total firewall rules error:0x80004005"));
    EXPECT_TRUE(HasLine(log.Text(), 35, "CreateInstance failed "));
    EXPECT_TRUE(HasLine(log.Text(), 25, "leave UninstallHostFirewall"));
}

TEST_F(NoInstaller, InstallFailsThenLoadsTheInstallerOnceItIsThere) {
    for (int32_t (*entry)() : {vex::InstallHostFirewall, vex::UpdateHostFirewall}) {
        vextest::LogCapture log;
        EXPECT_EQ(entry(), VEX_E_FAIL);
        EXPECT_TRUE(HasLine(log.Text(), 35, "CreateInstance failed "));
        EXPECT_FALSE(log.Contains("CreateInstance Succ"));
    }

    // Put the installer beside this program: the next call loads it.
    std::string source = vextest::ReadFile(Folder(SelfFolder()) + "/" VEX_INSTALLER_FILE);
    ASSERT_FALSE(source.empty());
    vextest::WriteFile(CopyPath(), source);
    plat::SetEnv("VEXNFCTRL_RESULT", "0x80004001");  // inert: installs nothing
    vextest::LogCapture log;
    EXPECT_EQ(vex::InstallHostFirewall(), 0);
    EXPECT_TRUE(HasLine(log.Text(), 25, "CreateInstance Succ "));
    EXPECT_NE(vex::GetVexNfInstallInstance(), nullptr);
    plat::SetEnv("VEXNFCTRL_RESULT", "");
}

}  // namespace
