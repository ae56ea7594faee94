/*
 * Runs the driver daemon as a child process of the test and reads its state over its socket. Start
 * kills an earlier child, spawns a new one and polls the status until it answers; Kill ends it
 * abruptly, Terminate by signal. They share process_: whichever ends the child also closes the
 * handle and sets it to null.
 */
#include "daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "nfdrv_interface.h"
#include "platform/posix/devsock_client.h"
#include "platform/posix/private_folder.h"

namespace drvtest {

namespace ds = plat::devsock;

std::string DeviceDir() { return plat::posix::DeviceFolder(); }

std::string SocketPath(const char* deviceName) { return DeviceDir() + "/" + ds::SocketFileName(deviceName); }

namespace {

std::string DaemonPath() {
    std::string self = plat::Utf16ToUtf8(plat::GetModuleFileName(plat::SelfModule()));
    // Test programs may live one folder below the others (bin/noinstaller).
    for (std::string folder = self.substr(0, self.rfind('/')); !folder.empty();
         folder = folder.substr(0, folder.rfind('/'))) {
        if (::access((folder + "/vexnfdrv").c_str(), X_OK) == 0) return folder + "/vexnfdrv";
        // Without a slash, substr(0, npos) returns the whole string again, and the loop would
        // never end.
        if (folder.rfind('/') == std::string::npos) break;
    }
    return {};
}

}  // namespace

std::map<std::string, std::string> DriverStatus() {
    return StatusFromText(ds::QueryStatus(SocketPath(NFDRV_DEVICE_NAME)));
}

bool DeviceNameExists(const char16_t* deviceName) {
    struct stat st;
    return ::stat(SocketPath(plat::Utf16ToUtf8(deviceName).c_str()).c_str(), &st) == 0;
}

Daemon::~Daemon() { Kill(); }

bool Daemon::Start(const std::string& loseOnCode) {
    Kill();
    std::string path = DaemonPath();
    if (path.empty()) return false;
    // The child takes its environment when spawned, so the variable can be cleared right
    // afterwards.
    plat::SetEnv("VEXNFDRV_EXIT_ON_CODE", loseOnCode);
    process_ = plat::SpawnProcess({plat::Utf8ToUtf16(path)}, true);
    plat::SetEnv("VEXNFDRV_EXIT_ON_CODE", "");
    if (process_ == nullptr) return false;
    for (int i = 0; i < 3000; ++i) {
        auto status = DriverStatus();
        if (!status.empty()) return true;
        uint32_t code = 0;
        if (plat::WaitProcess(process_, 0, &code)) return false;  // it gave up
        plat::Sleep(10);
    }
    return false;
}

void Daemon::Kill() {
    if (process_ == nullptr) return;
    plat::KillProcess(process_);
    uint32_t code = 0;
    plat::WaitProcess(process_, 5000, &code);
    plat::CloseProcess(process_);
    process_ = nullptr;
}

bool Daemon::Stop() { return Terminate(); }

bool Daemon::Resume() { return Start(); }

bool Daemon::Terminate() {
    if (process_ == nullptr) return false;
    auto status = DriverStatus();
    long pid = status.count("pid") ? std::stol(status["pid"]) : 0;
    // A pid of 0 means no status came; passing it to kill would signal the test's own process
    // group.
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
    uint32_t code = 1;
    bool ended = plat::WaitProcess(process_, 5000, &code);
    // ended keeps the first wait's answer, so a child that had to be killed is reported as false.
    if (!ended) plat::KillProcess(process_);
    plat::WaitProcess(process_, 5000, &code);
    plat::CloseProcess(process_);
    process_ = nullptr;
    return ended && code == 0;
}

}  // namespace drvtest
