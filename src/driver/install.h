// Driver installation through the installer library "VexNfCtrl.dll" beside
// this library, and the entry points that need no control object.
#pragma once

#include <cstdint>

#include "driver/installer_abi.h"

namespace vex {

// The installer object, loaded on first use and kept for the life of the
// process; null while it cannot be obtained (every call then tries again).
// Takes the installer lock for writing.
VexNfInstaller* GetVexNfInstallInstance();

// Control interface slots 3, 4 and 15: the installer's install, uninstall
// and update results, or VEX_E_FAIL without an installer object.  These
// and the exports below close every channel's device handle first
// (CloseAllChannels): the next request opens the device afresh.
int32_t InstallNetFwDriver();
int32_t UninstallNetFwDriver();
int32_t UpdateNetFwDriver();

// Exports.  The Nf* twins (InstallNfNetDrv, UninstallNfNetDrv,
// UpdateNfNetDrv) call the same three HostFirewall functions.
//
// 0 when an installer object was found (the operation's own result is not
// looked at), VEX_E_FAIL otherwise.
int32_t InstallHostFirewall();
int32_t UpdateHostFirewall();
// Clears the rules first; the clearing's failure code, else 0, or
// VEX_E_FAIL without an installer object.
int32_t UninstallHostFirewall();

}  // namespace vex
