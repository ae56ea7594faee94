// Installer stand-in on POSIX: "installing" the driver starts the driver
// daemon vexnfdrv (found beside this library) detached in a session of its
// own, records its process id in the device folder ("vexnfdrv.pid") and
// waits until the device answers; uninstalling stops the daemon it recorded
// (SIGTERM) and waits until the device is gone; updating does both.
//
// Only that daemon is ever signalled: a recorded id above 0 whose process
// still runs the daemon program beside this library.  A driver that answers
// on the device but was not started so is left alone (uninstall fails), and
// no process id that a peer reports is trusted.  The record is kept only in
// a device folder private to the user.  Waits are bounded
// (kWaitMilliseconds).  Failures are reported on the debugger output.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "nfdrv_interface.h"
#include "platform/platform.h"
#include "platform/posix/devsock_client.h"
#include "platform/posix/private_folder.h"
#include "vexnfctrl.h"

extern char** environ;

namespace vexnfctrl {
namespace {

namespace ds = plat::devsock;

constexpr int32_t kTimeout = VEX_RESULT_FROM_WIN32(plat::kErrorTimeout);
constexpr int32_t kFileNotFound = VEX_RESULT_FROM_WIN32(plat::kErrorFileNotFound);
constexpr int32_t kAccessDenied = VEX_RESULT_FROM_WIN32(plat::kErrorAccessDenied);
constexpr int kWaitMilliseconds = 5000;
constexpr int kPollMilliseconds = 10;

int32_t Report(int32_t result, const std::string& reason) {
    plat::OutputDebugStringA(("VexNfCtrl: " + reason + "\n").c_str());
    return result;
}

// The device folder this installer and the library use (for root under
// /run, see private_folder.h); the daemon it starts is told the same folder.
std::string DeviceFolder() { return plat::posix::DeviceFolder(); }

// This process's environment with VEX_DEVICE_DIR set to the device folder,
// for the daemon: whatever default the daemon would choose, it serves the
// folder the library connects to.
std::vector<std::string> DaemonEnvironment() {
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "VEX_DEVICE_DIR=", 15) != 0) out.emplace_back(*entry);
    out.push_back("VEX_DEVICE_DIR=" + DeviceFolder());
    return out;
}

std::string DevicePath(const char* name = NFDRV_DEVICE_NAME) { return DeviceFolder() + "/" + ds::SocketFileName(name); }

std::string RecordPath() { return DeviceFolder() + "/vexnfdrv.pid"; }

// Neither device name is left in the device folder.
bool DevicesGone() {
    struct stat st;
    return ::stat(DevicePath().c_str(), &st) != 0 && ::stat(DevicePath(NFDRV_GLOBAL_DEVICE_NAME).c_str(), &st) != 0;
}

// True while a driver answers on the device.
bool DriverAnswers() { return !ds::QueryStatus(DevicePath()).empty(); }

void SleepMilliseconds(int milliseconds) {
    timespec t{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// Polls until the device answers (running true) or is gone (running false).
bool WaitForDevice(bool running) {
    for (int waited = 0; waited <= kWaitMilliseconds; waited += kPollMilliseconds) {
        if (running ? DriverAnswers() : !DriverAnswers() && DevicesGone()) return true;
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

// The program a process runs, as a resolved path; empty when it is gone.
std::string ProgramOf(pid_t pid) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    return std::string(target, static_cast<size_t>(n));
}

// Waits until the process `pid` has ended: it runs no program any more
// (gone, or a zombie its parent has not reaped yet).
bool WaitForExit(pid_t pid) {
    for (int waited = 0; waited <= kWaitMilliseconds; waited += kPollMilliseconds) {
        if (ProgramOf(pid).empty()) return true;
        SleepMilliseconds(kPollMilliseconds);
    }
    return false;
}

std::string Resolved(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The daemon this installer recorded, when that process still runs the
// daemon program; 0 otherwise.
pid_t RecordedDaemon() {
    if (!plat::posix::IsPrivateFolder(DeviceFolder())) return 0;
    int fd = ::open(RecordPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32] = {};
    struct stat st {};
    bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    ssize_t n = own ? ::read(fd, text, sizeof text - 1) : -1;
    ::close(fd);
    if (n <= 0) return 0;
    long pid = std::strtol(text, nullptr, 10);
    if (pid <= 0 || pid > INT_MAX) return 0;
    std::string daemon = Resolved(DaemonPath());
    if (daemon.empty() || ProgramOf(static_cast<pid_t>(pid)) != daemon) return 0;
    return static_cast<pid_t>(pid);
}

bool Record(pid_t pid) {
    std::string path = RecordPath();
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text = std::to_string(pid) + "\n";
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Starts the daemon detached; its process id, or 0 after reporting why not.
pid_t StartDaemon(const std::string& daemon, int32_t* result) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        *result = Report(VEX_E_FAIL, std::string("pipe: ") + std::strerror(errno));
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(daemon.c_str()), const_cast<char*>("--detach"), nullptr};
    std::vector<std::string> environment = DaemonEnvironment();
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    pid_t child = 0;
    int spawned = posix_spawn(&child, daemon.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The daemon prints its process id once its sockets listen; the pipe
    // ends when the starter exits.
    std::string text;
    char buffer[64];
    for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (spawned != 0) {
        *result = Report(VEX_E_FAIL, "cannot start " + daemon + ": " + std::strerror(spawned));
        return 0;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    long pid = std::strtol(text.c_str(), nullptr, 10);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || pid <= 0 || pid > INT_MAX) {
        *result = Report(VEX_E_FAIL, daemon + " did not start the driver");
        return 0;
    }
    return static_cast<pid_t>(pid);
}

}  // namespace

int32_t Install() {
    if (DriverAnswers()) return 0;  // already running
    std::string daemon = DaemonPath();
    if (daemon.empty() || ::access(daemon.c_str(), X_OK) != 0)
        return Report(kFileNotFound, "the driver program " + daemon + " is missing");
    int32_t result = 0;
    pid_t pid = StartDaemon(daemon, &result);
    if (pid == 0) return result;
    // The daemon made the device folder private to this user, or refused it.
    if (!Record(pid)) {
        ::kill(pid, SIGTERM);
        return Report(VEX_E_FAIL, "cannot record the driver's process id in " + DeviceFolder());
    }
    return WaitForDevice(true) ? 0 : Report(kTimeout, "the driver did not answer in time");
}

int32_t Uninstall() {
    pid_t pid = RecordedDaemon();
    if (pid == 0) {
        if (plat::posix::IsPrivateFolder(DeviceFolder())) ::unlink(RecordPath().c_str());  // stale
        if (DriverAnswers()) return Report(kAccessDenied, "the driver that answers was not started by this installer");
        return 0;  // not running
    }
    if (::kill(pid, SIGTERM) != 0) return Report(VEX_E_FAIL, std::string("cannot stop the driver: ") + std::strerror(errno));
    // Gone means the process has ended too: until then it may still answer
    // on connections it accepted before its sockets went away.
    bool gone = WaitForDevice(false) && WaitForExit(pid);
    ::unlink(RecordPath().c_str());
    return gone ? 0 : Report(kTimeout, "the driver did not stop in time");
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
