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

#include "platform/posix/devsock_protocol.h"
#include "vexnfctrl.h"

extern char** environ;

namespace vexnfctrl {
namespace {

namespace ds = plat::devsock;

constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);
constexpr int32_t kTimeout = static_cast<int32_t>(0x800705B4u);  // ERROR_TIMEOUT
constexpr int kWaitMilliseconds = 5000;
constexpr int kPollMilliseconds = 10;

std::string DevicePath(const char* name = "\\\\.\\VexEntBw") {
    const char* setting = std::getenv("VEX_DEVICE_DIR");
    return ds::DefaultDeviceDirectory(setting ? setting : "", ::getuid()) + "/" + ds::SocketFileName(name);
}

// Neither device name is left in the device folder.
bool DevicesGone() {
    struct stat st;
    return ::stat(DevicePath().c_str(), &st) != 0 && ::stat(DevicePath("\\\\.\\Global\\VexEntBw").c_str(), &st) != 0;
}

bool Transfer(int fd, void* data, size_t size, bool sending) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        ssize_t n = sending ? ::send(fd, p, size, MSG_NOSIGNAL) : ::recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The running driver's process id from its status report; 0 when no driver
// answers on the device.
pid_t DriverProcess() {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string path = DevicePath();
    if (path.size() >= sizeof address.sun_path) return 0;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    pid_t pid = 0;
    ds::RequestHeader request{ds::kRequestMagic, ds::kStatus, 0, 0, 0, 1u << 16};
    ds::ReplyHeader reply{};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        Transfer(fd, &request, sizeof request, true) && Transfer(fd, &reply, sizeof reply, false) &&
        reply.Magic == ds::kReplyMagic && reply.Error == 0 && reply.Returned <= request.OutputCapacity) {
        std::string text(reply.Returned, '\0');
        if (Transfer(fd, &text[0], text.size(), false) && text.compare(0, 4, "pid=") == 0)
            pid = static_cast<pid_t>(std::strtol(text.c_str() + 4, nullptr, 10));
    }
    ::close(fd);
    return pid;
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
    if (daemon.empty()) return kFail;
    char* argv[] = {&daemon[0], const_cast<char*>("--detach"), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, daemon.c_str(), nullptr, nullptr, argv, environ) != 0) return kFail;
    // The daemon returns once its sockets listen; the driver runs on.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return kFail;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return kFail;
    return WaitForDevice(true) ? 0 : kTimeout;
}

int32_t Uninstall() {
    pid_t pid = DriverProcess();
    if (pid == 0) return 0;  // not running
    if (::kill(pid, SIGTERM) != 0) return kFail;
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
