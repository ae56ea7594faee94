// The filter-driver stand-in daemon as tests run it: started and stopped by
// the test in the test program's own device folder (VEX_DEVICE_DIR).  POSIX
// only.
#pragma once

#include <map>
#include <string>

#include "platform/testplat.h"

namespace drvtest {

class Daemon {
public:
    Daemon() = default;
    ~Daemon() { Kill(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts vexnfdrv (beside the test program) and waits until it answers.
    // exitOnCode: the daemon dies without a reply on a request with this code.
    bool Start(const std::string& exitOnCode = "");
    // SIGKILL: the sockets stay behind, as after a crash.
    void Kill();
    // SIGTERM; true when it exited with 0.
    bool Terminate();

private:
    plat::Process process_ = nullptr;
};

// The running driver's status ("key" -> "value"); empty when none answers.
std::map<std::string, std::string> DriverStatus();
// The device folder and a device's socket path in it.
std::string DeviceDir();
std::string SocketPath(const char* deviceName);

}  // namespace drvtest
