// Installer stand-in on Windows: installing the driver creates and starts
// the kernel-driver service "VexEntBw" on the kernel image vexnfdrv.sys
// beside this library; uninstalling stops and deletes it and waits until the
// device is gone; updating stops it and starts it again (driver_service.h).
#include <windows.h>

#include "driver_service.h"
#include "vexnfctrl.h"

namespace vexnfctrl {

namespace {
std::u16string Image() { return DriverImageBeside(reinterpret_cast<const void*>(&Image)); }
}  // namespace

int32_t Install() { return InstallDriverService(Image()); }
int32_t Uninstall() { return RemoveDriverService(); }
int32_t Update() {
    int32_t result = StopDriverService();
    return result < 0 ? result : InstallDriverService(Image());
}

// The process environment itself: this DLL's C runtime keeps its own copy.
std::string Setting(const char* name) {
    char value[1024];
    DWORD n = ::GetEnvironmentVariableA(name, value, sizeof value);
    return n == 0 || n >= sizeof value ? std::string() : std::string(value, n);
}

}  // namespace vexnfctrl
