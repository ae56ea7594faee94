#include "daemon.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "platform/posix/devsock_protocol.h"

namespace drvtest {

namespace ds = plat::devsock;

std::string DeviceDir() { return ds::DefaultDeviceDirectory(plat::GetEnv("VEX_DEVICE_DIR"), ::getuid()); }

std::string SocketPath(const char* deviceName) { return DeviceDir() + "/" + ds::SocketFileName(deviceName); }

namespace {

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

std::string DaemonPath() {
    std::string self = plat::Utf16ToUtf8(plat::GetModuleFileName(plat::SelfModule()));
    // Test programs may live one folder below the others (bin/noinstaller).
    for (std::string folder = self.substr(0, self.rfind('/')); !folder.empty();
         folder = folder.substr(0, folder.rfind('/'))) {
        if (::access((folder + "/vexnfdrv").c_str(), X_OK) == 0) return folder + "/vexnfdrv";
        if (folder.rfind('/') == std::string::npos) break;
    }
    return {};
}

}  // namespace

std::map<std::string, std::string> DriverStatus() {
    std::map<std::string, std::string> status;
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string path = SocketPath("\\\\.\\VexEntBw");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ds::RequestHeader request{ds::kRequestMagic, ds::kStatus, 0, 0, 0, 1u << 16};
    ds::ReplyHeader reply{};
    std::string text;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        Transfer(fd, &request, sizeof request, true) && Transfer(fd, &reply, sizeof reply, false) &&
        reply.Error == 0 && reply.Returned <= request.OutputCapacity) {
        text.resize(reply.Returned);
        if (!Transfer(fd, &text[0], text.size(), false)) text.clear();
    }
    ::close(fd);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) status[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return status;
}

bool Daemon::Start(const std::string& exitOnCode) {
    Kill();
    std::string path = DaemonPath();
    if (path.empty()) return false;
    plat::SetEnv("VEXNFDRV_EXIT_ON_CODE", exitOnCode);
    process_ = plat::SpawnProcess({plat::Utf8ToUtf16(path)}, true);
    plat::SetEnv("VEXNFDRV_EXIT_ON_CODE", "");
    if (process_ == nullptr) return false;
    for (int i = 0; i < 500; ++i) {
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

bool Daemon::Terminate() {
    if (process_ == nullptr) return false;
    auto status = DriverStatus();
    long pid = status.count("pid") ? std::stol(status["pid"]) : 0;
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
    uint32_t code = 1;
    bool ended = plat::WaitProcess(process_, 5000, &code);
    if (!ended) plat::KillProcess(process_);
    plat::WaitProcess(process_, 5000, &code);
    plat::CloseProcess(process_);
    process_ = nullptr;
    return ended && code == 0;
}

}  // namespace drvtest
