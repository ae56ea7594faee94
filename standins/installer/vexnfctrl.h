// Installer stand-in "VexNfCtrl": the three operations each platform file
// implements, behind the installer object of driver/installer_abi.h.
#pragma once

#include <cstdint>
#include <string>

namespace vexnfctrl {

int32_t Install();
int32_t Uninstall();
int32_t Update();

// A setting of the process environment; empty when unset.
std::string Setting(const char* name);

}  // namespace vexnfctrl
