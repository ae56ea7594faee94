// The installer stand-in itself, called through its export as the library
// calls it: failures come back negative with the reason on the debugger
// output, and (POSIX) only the daemon it started is ever stopped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "daemon.h"
#include "driver/device_channel.h"
#include "driver/installer_abi.h"
#include "platform/testplat.h"
#include "test_env.h"

#ifdef _WIN32
#include "driver_service.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

std::string Folder(const std::string& path) { return path.substr(0, path.find_last_of("\\/")); }

std::string DebugOutput() { return vextest::ReadFile(plat::GetEnv("VEX_DEBUG_OUTPUT")); }

// A folder of its own for each copy of the installer a test makes: a copy
// stays loaded until the program ends, and writing over a loaded library
// (as a repeated test round would) breaks the code that runs from it.
std::string CopyFolder(const char* name) {
    static int copies = 0;
    return vextest::ProductDir() + "/" + name + "-" + std::to_string(++copies);
}

// The installer object of the installer library at `path`.
VexNfInstaller* LoadInstaller(const std::string& path) {
    plat::Module module = plat::LoadLibrary(plat::Utf8ToUtf16(path));
    if (module == nullptr) return nullptr;
    auto create = reinterpret_cast<VexNfCreateObjectFn>(plat::GetProcAddress(module, "CreateObject"));
    VexNfInstaller* installer = nullptr;
    if (create == nullptr || create(&installer, 1) != 0) return nullptr;
    return installer;
}

// A copy of the installer in a folder without the driver beside it.
TEST(InstallerStandin, MissingDriverIsReportedAndNothingIsInstalled) {
    const std::string self = plat::Utf16ToUtf8(plat::GetModuleFileName(plat::SelfModule()));
    const std::string lonely = CopyFolder("lonely");
    ASSERT_TRUE(plat::CreateFolders(plat::Utf8ToUtf16(lonely)));
    std::string image = vextest::ReadFile(Folder(self) + "/" VEX_INSTALLER_FILE);
    ASSERT_FALSE(image.empty());
    vextest::WriteFile(lonely + "/" VEX_INSTALLER_FILE, image);
    VexNfInstaller* installer = LoadInstaller(lonely + "/" VEX_INSTALLER_FILE);
    ASSERT_NE(installer, nullptr);

    const size_t before = DebugOutput().size();
    EXPECT_EQ(installer->lpVtbl->Install(installer), static_cast<int32_t>(0x80070002u));
    const std::string reason = DebugOutput().substr(before);
    EXPECT_NE(reason.find("VexNfCtrl: the driver"), std::string::npos) << reason;
    EXPECT_NE(reason.find("missing"), std::string::npos) << reason;
    EXPECT_NE(reason.find("lonely"), std::string::npos) << "the reason names the path it looked at: " << reason;
    EXPECT_TRUE(drvtest::DriverStatus().empty());
    EXPECT_FALSE(drvtest::DeviceNameExists(vex::driver::kDeviceName));
#ifdef _WIN32
    EXPECT_FALSE(vexnfctrl::DriverServiceInstalled());
#endif
    // Nothing to stop: uninstalling is a success.
    EXPECT_EQ(installer->lpVtbl->Uninstall(installer), 0);
}

// A copy of the installer beside a driver that does not start: the failing
// step and its error are reported, and nothing stays installed.
TEST(InstallerStandin, DriverThatDoesNotStartIsReported) {
    const std::string self = plat::Utf16ToUtf8(plat::GetModuleFileName(plat::SelfModule()));
    const std::string broken = CopyFolder("broken");
    ASSERT_TRUE(plat::CreateFolders(plat::Utf8ToUtf16(broken)));
    vextest::WriteFile(broken + "/" VEX_INSTALLER_FILE, vextest::ReadFile(Folder(self) + "/" VEX_INSTALLER_FILE));
#ifdef _WIN32
    const char* driver = "/vexnfdrv.sys";
    const char* expected = "StartServiceW of the driver service VexEntBw failed, error ";
#else
    const char* driver = "/vexnfdrv";
    const char* expected = "did not start the driver";
#endif
    // Not an image the system can load: a program that ends at once.
    vextest::WriteFile(broken + driver, "#!/bin/sh\nexit 1\n");
#ifndef _WIN32
    ASSERT_EQ(::chmod((broken + driver).c_str(), 0755), 0);
#endif
    VexNfInstaller* installer = LoadInstaller(broken + "/" VEX_INSTALLER_FILE);
    ASSERT_NE(installer, nullptr);
    const size_t before = DebugOutput().size();
    EXPECT_LT(installer->lpVtbl->Install(installer), 0);
    const std::string reason = DebugOutput().substr(before);
    EXPECT_NE(reason.find(expected), std::string::npos) << reason;
    EXPECT_TRUE(drvtest::DriverStatus().empty());
    EXPECT_EQ(installer->lpVtbl->Uninstall(installer), 0);
#ifdef _WIN32
    EXPECT_FALSE(vexnfctrl::DriverServiceInstalled());
#endif
}

#ifndef _WIN32
// The record of the daemon that the installer started, in the device folder.
void WriteRecord(const std::string& text) {
    std::string path = drvtest::DeviceDir() + "/vexnfdrv.pid";
    ::unlink(path.c_str());
    vextest::WriteFile(path, text);
}

// Whatever the record or a peer says, the installer signals only a recorded
// process that still runs the daemon program beside it.
TEST(InstallerStandin, StopsOnlyTheDaemonItRecorded) {
    const std::string self = plat::Utf16ToUtf8(plat::GetModuleFileName(plat::SelfModule()));
    VexNfInstaller* installer = LoadInstaller(Folder(self) + "/" VEX_INSTALLER_FILE);
    ASSERT_NE(installer, nullptr);
    // A driver that the test started itself, and a process of another
    // program whose id a record may name.
    drvtest::Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    plat::Process other = plat::SpawnProcess({u"/bin/sleep", u"60"});
    ASSERT_NE(other, nullptr);
    const std::string otherPid = std::to_string(plat::ProcessId(other));
    struct Case {
        const char* tag;
        std::string record;  // empty: no record
    } cases[] = {
        {"no record", ""},
        {"zero", "0\n"},
        {"negative", "-1\n"},
        {"not a number", "driver\n"},
        {"another program", otherPid + "\n"},
        {"this test program", std::to_string(plat::CurrentProcessId()) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        if (c.record.empty()) {
            ::unlink((drvtest::DeviceDir() + "/vexnfdrv.pid").c_str());
        } else {
            WriteRecord(c.record);
        }
        const size_t before = DebugOutput().size();
        EXPECT_EQ(installer->lpVtbl->Uninstall(installer), static_cast<int32_t>(0x80070005u));
        EXPECT_NE(DebugOutput().substr(before).find("not started by this installer"), std::string::npos);
        EXPECT_FALSE(drvtest::DriverStatus().empty()) << "the driver it did not start runs on";
        uint32_t code = 0;
        EXPECT_FALSE(plat::WaitProcess(other, 0, &code)) << "the other program runs on";
    }
    // A record that is a link is not read.
    const std::string target = vextest::ProductDir() + "/record-target";
    vextest::WriteFile(target, drvtest::DriverStatus()["pid"] + "\n");
    ::unlink((drvtest::DeviceDir() + "/vexnfdrv.pid").c_str());
    ASSERT_EQ(::symlink(target.c_str(), (drvtest::DeviceDir() + "/vexnfdrv.pid").c_str()), 0);
    EXPECT_EQ(installer->lpVtbl->Uninstall(installer), static_cast<int32_t>(0x80070005u));
    EXPECT_FALSE(drvtest::DriverStatus().empty());

    // A record that names a process of the daemon program is the installer's
    // own: that driver is stopped.
    WriteRecord(drvtest::DriverStatus()["pid"] + "\n");
    EXPECT_EQ(installer->lpVtbl->Uninstall(installer), 0);
    EXPECT_TRUE(drvtest::DriverStatus().empty());
    EXPECT_FALSE(drvtest::DeviceNameExists(vex::driver::kDeviceName));

    plat::KillProcess(other);
    uint32_t code = 0;
    plat::WaitProcess(other, 5000, &code);
    plat::CloseProcess(other);
}

// What the installer starts, it records and stops again.
TEST(InstallerStandin, InstallRecordsTheDaemonAndUninstallStopsIt) {
    const std::string self = plat::Utf16ToUtf8(plat::GetModuleFileName(plat::SelfModule()));
    VexNfInstaller* installer = LoadInstaller(Folder(self) + "/" VEX_INSTALLER_FILE);
    ASSERT_NE(installer, nullptr);
    ASSERT_EQ(installer->lpVtbl->Install(installer), 0);
    auto status = drvtest::DriverStatus();
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(vextest::ReadFile(drvtest::DeviceDir() + "/vexnfdrv.pid"), status["pid"] + "\n");
    EXPECT_EQ(installer->lpVtbl->Install(installer), 0) << "already running";
    EXPECT_EQ(drvtest::DriverStatus()["pid"], status["pid"]);
    EXPECT_EQ(installer->lpVtbl->Uninstall(installer), 0);
    EXPECT_TRUE(drvtest::DriverStatus().empty());
    EXPECT_TRUE(vextest::ReadFile(drvtest::DeviceDir() + "/vexnfdrv.pid").empty()) << "the record goes with it";
}
#endif

}  // namespace
