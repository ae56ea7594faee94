// The filter-driver stand-in as tests run it, started and stopped by the
// test itself.  POSIX: the daemon vexnfdrv in the test program's own device
// folder (VEX_DEVICE_DIR).  Windows: the kernel image vexnfdrv.sys under the
// kernel-driver service "VexEntBw" (the Windows test programs run one at a
// time).
#pragma once

#include <map>
#include <string>

#include "platform/testplat.h"

namespace drvtest {

class Daemon {
public:
    Daemon() = default;
    // Nothing of the driver it started is left running.
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts a fresh driver (found beside the test program) and waits until
    // it answers.  loseOnCode: a request with this control code loses every
    // handle open at that moment (POSIX: the daemon dies without a reply;
    // Windows: the kernel image drops them, nfdrv_kernel.h).
    bool Start(const std::string& loseOnCode = "");
    // Every handle open now is lost: requests on them fail with error 6.
    // POSIX: SIGKILL, the sockets stay behind as after a crash, and nothing
    // serves the device until Start.  Windows: a kernel driver does not die
    // under its callers; the kernel image drops the handles and goes on
    // serving new ones.
    void Kill();
    // Stops the driver the orderly way; true when it stopped and its device
    // names are gone.
    bool Terminate();
    // Stops the driver so that Resume can start it again.  Windows: the
    // service is stopped and stays installed; POSIX: as Terminate.
    bool Stop();
    // Starts a driver stopped by Stop.  Windows: the same service is started
    // again; POSIX: a fresh daemon, as Start.
    bool Resume();

private:
#ifdef _WIN32
    bool running_ = false;
#else
    plat::Process process_ = nullptr;
#endif
};

// The running driver's status ("key" -> "value", nfdrv_status.h); empty
// when none answers.
std::map<std::string, std::string> DriverStatus();
// The "key=value" lines of a status report.
inline std::map<std::string, std::string> StatusFromText(const std::string& text) {
    std::map<std::string, std::string> status;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t eq = text.find('=', start);
        if (eq < end) status[text.substr(start, eq - start)] = text.substr(eq + 1, end - eq - 1);
    }
    return status;
}
// True while something answers to the device name (POSIX: its socket file
// exists).
bool DeviceNameExists(const char16_t* deviceName);

#ifndef _WIN32
// The device folder and a device's socket path in it.
std::string DeviceDir();
std::string SocketPath(const char* deviceName);
#endif

}  // namespace drvtest
