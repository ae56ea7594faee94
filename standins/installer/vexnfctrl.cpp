// Installer stand-in "VexNfCtrl": exports "CreateObject", which fills the
// caller's pointer with the one installer object.
#include "vexnfctrl.h"

#include "driver/installer_abi.h"

namespace {

int32_t VEXAPI InstallSlot(VexNfInstaller*) { return vexnfctrl::Install(); }
int32_t VEXAPI UninstallSlot(VexNfInstaller*) { return vexnfctrl::Uninstall(); }
int32_t VEXAPI UpdateSlot(VexNfInstaller*) { return vexnfctrl::Update(); }

const VexNfInstallerVtbl kTable = {InstallSlot, UninstallSlot, UpdateSlot};
VexNfInstaller g_installer = {&kTable};

}  // namespace

extern "C" VEXEXPORT int32_t VEXAPI CreateObject(VexNfInstaller** out, uint32_t kind) {
    (void)kind;  // always 1
    if (out == nullptr) return static_cast<int32_t>(0x80004003u);  // E_POINTER
    *out = &g_installer;
    return 0;
}
