// Installer stand-in on Windows: installing the driver through the service
// control manager is not built yet, so every operation fails with
// E_NOTIMPL.  The library sees an installer object whose operations fail.
#include "vexnfctrl.h"

namespace vexnfctrl {

constexpr int32_t kNotImplemented = static_cast<int32_t>(0x80004001u);

int32_t Install() { return kNotImplemented; }
int32_t Uninstall() { return kNotImplemented; }
int32_t Update() { return kNotImplemented; }

}  // namespace vexnfctrl
