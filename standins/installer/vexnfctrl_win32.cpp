// Installer stand-in on Windows: installing the driver through the service
// control manager is not built yet, so every operation fails with
// E_NOTIMPL.  The library sees an installer object whose operations fail.
#include <windows.h>

#include "VEXNfDrvCtrlIO.h"
#include "vexnfctrl.h"

namespace vexnfctrl {

int32_t Install() { return VEX_E_NOTIMPL; }
int32_t Uninstall() { return VEX_E_NOTIMPL; }
int32_t Update() { return VEX_E_NOTIMPL; }

// The process environment itself: this DLL's C runtime keeps its own copy.
std::string Setting(const char* name) {
    char value[1024];
    DWORD n = ::GetEnvironmentVariableA(name, value, sizeof value);
    return n == 0 || n >= sizeof value ? std::string() : std::string(value, n);
}

}  // namespace vexnfctrl
