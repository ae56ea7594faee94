// Installer stand-in "VexNfCtrl": exports "CreateObject", which fills the
// caller's pointer with the one installer object.
//
// Two settings let tests observe and steer it on every platform:
//   VEXNFCTRL_TRACE=<file>    each operation appends its name and a line end
//   VEXNFCTRL_RESULT=<value>  each operation returns that value (C syntax,
//                             e.g. 0x80070005) and does nothing else
#include <cstdio>
#include <cstdlib>

#include "driver/installer_abi.h"
#include "vexnfctrl.h"

namespace {

int32_t Run(const char* name, int32_t (*operation)()) {
    std::string trace = vexnfctrl::Setting("VEXNFCTRL_TRACE");
    if (!trace.empty()) {
        if (std::FILE* f = std::fopen(trace.c_str(), "ab")) {
            std::fprintf(f, "%s\n", name);
            std::fclose(f);
        }
    }
    std::string forced = vexnfctrl::Setting("VEXNFCTRL_RESULT");
    if (!forced.empty()) return static_cast<int32_t>(std::strtoul(forced.c_str(), nullptr, 0));
    return operation();
}

int32_t VEXAPI InstallSlot(VexNfInstaller*) { return Run("install", vexnfctrl::Install); }
int32_t VEXAPI UninstallSlot(VexNfInstaller*) { return Run("uninstall", vexnfctrl::Uninstall); }
int32_t VEXAPI UpdateSlot(VexNfInstaller*) { return Run("update", vexnfctrl::Update); }

const VexNfInstallerVtbl kTable = {InstallSlot, UninstallSlot, UpdateSlot};
VexNfInstaller g_installer = {&kTable};

}  // namespace

extern "C" VEXEXPORT int32_t VEXAPI CreateObject(VexNfInstaller** out, uint32_t kind) {
    (void)kind;  // always 1
    if (out == nullptr) return static_cast<int32_t>(0x80004003u);  // E_POINTER
    *out = &g_installer;
    return 0;
}
