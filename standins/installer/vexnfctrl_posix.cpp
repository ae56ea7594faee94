// Installer stand-in on POSIX: "installing" the driver starts the driver
// daemon vexnfdrv (found beside this library) detached in a session of its
// own and waits until the device answers; uninstalling asks it to stop
// (SIGTERM) and waits until the device is gone; updating does both.
// Waits are bounded (kWaitMilliseconds).
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "nfdrv_interface.h"
#include "platform/platform.h"
#include "platform/posix/devsock_client.h"
#include "vexnfctrl.h"

extern char** environ;

namespace vexnfctrl {
namespace {

namespace ds = plat::devsock;

constexpr int32_t kTimeout = VEX_RESULT_FROM_WIN32(plat::kErrorTimeout);
constexpr int kWaitMilliseconds = 5000;
constexpr int kPollMilliseconds = 10;

std::string DevicePath(const char* name = NFDRV_DEVICE_NAME) {
    const char* setting = std::getenv("VEX_DEVICE_DIR");
    return ds::DefaultDeviceDirectory(setting ? setting : "", ::getuid()) + "/" + ds::SocketFileName(name);
}

// Neither device name is left in the device folder.
bool DevicesGone() {
    struct stat st;
    return ::stat(DevicePath().c_str(), &st) != 0 && ::stat(DevicePath(NFDRV_GLOBAL_DEVICE_NAME).c_str(), &st) != 0;
}

// The running driver's process id from its status report; 0 when no driver
// answers on the device.
pid_t DriverProcess() {
    std::string text = ds::QueryStatus(DevicePath());
    return text.compare(0, 4, "pid=") == 0 ? static_cast<pid_t>(std::strtol(text.c_str() + 4, nullptr, 10)) : 0;
}

void SleepMilliseconds(int milliseconds) {
    timespec t{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// Polls until the device answers (running true) or is gone (running false).
bool WaitForDevice(bool running) {
    for (int waited = 0; waited <= kWaitMilliseconds; waited += kPollMilliseconds) {
        if (running ? DriverProcess() != 0 : DriverProcess() == 0 && DevicesGone()) return true;
        SleepMilliseconds(kPollMilliseconds);
    }
    return false;
}

std::string DaemonPath() {
    Dl_info info;
    if (::dladdr(reinterpret_cast<void*>(&DaemonPath), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string self = info.dli_fname;
    size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/vexnfdrv";
}

}  // namespace

int32_t Install() {
    if (DriverProcess() != 0) return 0;  // already running
    std::string daemon = DaemonPath();
    if (daemon.empty()) return VEX_E_FAIL;
    char* argv[] = {&daemon[0], const_cast<char*>("--detach"), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, daemon.c_str(), nullptr, nullptr, argv, environ) != 0) return VEX_E_FAIL;
    // The daemon returns once its sockets listen; the driver runs on.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return VEX_E_FAIL;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return VEX_E_FAIL;
    return WaitForDevice(true) ? 0 : kTimeout;
}

int32_t Uninstall() {
    pid_t pid = DriverProcess();
    if (pid == 0) return 0;  // not running
    if (::kill(pid, SIGTERM) != 0) return VEX_E_FAIL;
    return WaitForDevice(false) ? 0 : kTimeout;
}

std::string Setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

int32_t Update() {
    int32_t result = Uninstall();
    return result < 0 ? result : Install();
}

}  // namespace vexnfctrl
