// Installer stand-in "VexNfCtrl": exports "CreateObject", which fills the
// caller's pointer with the one installer object.
//
// Two settings let tests observe and steer it on every platform:
//   VEXNFCTRL_TRACE=<file>    each operation appends its name and a line end
//   VEXNFCTRL_RESULT=<value>  each operation returns that value (C syntax,
//                             e.g. 0x80070005) and does nothing else
//
// The faulting build (VEXNFCTRL_FAULTS, for tests only) fails on purpose as
// VEXNFCTRL_FAULT=<where>:<how> says: where is "create" (CreateObject) or
// an operation ("install", "uninstall", "update"); how is "access" (a write
// through a null pointer), "raise" (Windows: the structured exception that
// a C++ throw of another compiler's runtime raises, 0xE06D7363) or "throw"
// (a C++ exception).
#include <cstdlib>
#include <stdexcept>

#include "driver/installer_abi.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "vexnfctrl.h"

#ifdef VEXNFCTRL_FAULTS
#ifdef _WIN32
#include <windows.h>
#endif
#endif

namespace {

#ifdef VEXNFCTRL_FAULTS
void FaultIfAsked(const char* where) {
    std::string fault = vexnfctrl::Setting("VEXNFCTRL_FAULT");
    size_t colon = fault.find(':');
    if (colon == std::string::npos || fault.compare(0, colon, where) != 0) return;
    std::string how = fault.substr(colon + 1);
    if (how == "access") {
        *static_cast<int volatile*>(nullptr) = 1;
    } else if (how == "throw") {
        throw std::runtime_error(std::string("installer fault in ") + where);
#ifdef _WIN32
    } else if (how == "raise") {
        ::RaiseException(0xE06D7363u, EXCEPTION_NONCONTINUABLE, 0, nullptr);
#endif
    }
}
#else
void FaultIfAsked(const char*) {}
#endif

int32_t Run(const char* name, int32_t (*operation)()) {
    std::string trace = vexnfctrl::Setting("VEXNFCTRL_TRACE");
    // Appended under the trust rule of the files the library reads.
    if (!trace.empty()) plat::AppendToFile(plat::Utf8ToUtf16(trace), std::string(name) + "\n");
    FaultIfAsked(name);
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
    FaultIfAsked("create");
    *out = &g_installer;
    return 0;
}
