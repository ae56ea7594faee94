// Installer stand-in "VexNfCtrl": the three operations each platform file
// implements, behind the installer object of driver/installer_abi.h.
#pragma once

#include <cstdint>

namespace vexnfctrl {

int32_t Install();
int32_t Uninstall();
int32_t Update();

}  // namespace vexnfctrl
