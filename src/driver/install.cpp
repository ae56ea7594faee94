// Driver installation entry points and the installer object.
#include "driver/install.h"

#include "VEXNfDrvCtrlIO.h"
#include "driver/device_channel.h"
#include "platform/platform.h"
#include "support/log.h"
#include "support/rwlock.h"

namespace vex {

namespace {

// Guarded by the installer lock while it is obtained; never released.
VexNfInstaller* g_installer = nullptr;

// The installer library's full path, beside this library's own file; empty
// when this library's path is not an absolute one that fits MAX_PATH.
std::u16string InstallerPath() {
    std::u16string path = plat::GetModuleFileName(plat::SelfModule());
    if (path.empty() || path.size() >= VEX_MAX_PATH || !plat::IsAbsolutePath(path)) return {};
    size_t slash = path.find_last_of(u"\\/");
    if (slash == std::u16string::npos) return {};
    return path.substr(0, slash + 1) + u"VexNfCtrl.dll";
}

// A structured exception raised inside the installer library (an access
// violation, the C++ exception of another compiler's runtime): it ended the
// installer's call, and the caller handles it as any exception.
struct InstallerFault {
    uint32_t code;
};

// Runs `body` under a structured exception frame; a fault comes out as an
// InstallerFault.
template <class Body>
void GuardedCall(Body&& body) {
    uint32_t code = 0;
    if (!plat::CallCatchingFaults(body, &code)) throw InstallerFault{code};
}

enum class Operation { kInstall, kUninstall, kUpdate };

int32_t Call(VexNfInstaller* installer, Operation operation) {
    int32_t result = 0;
    GuardedCall([&] {
        switch (operation) {
        case Operation::kInstall:
            result = installer->lpVtbl->Install(installer);
            break;
        case Operation::kUninstall:
            result = installer->lpVtbl->Uninstall(installer);
            break;
        default:
            result = installer->lpVtbl->Update(installer);
            break;
        }
    });
    return result;
}

// Slots 3, 4 and 15.  Every channel lets its handle go first: a driver
// with an open handle cannot stop, and a handle of the driver that was
// stopped never reaches the one started after it.
int32_t RunSlot(Operation operation, const char16_t* failure) {
    CloseAllChannels();
    try {
        VexNfInstaller* installer = GetVexNfInstallInstance();
        if (installer == nullptr) {
            VEX_LOG_ERROR(u"create nf sdk instance error\n");
            return VEX_E_FAIL;
        }
        int32_t result = Call(installer, operation);
        if (result < 0) VEX_LOG_ERROR(failure, result);
        return result;
    } catch (...) {
        VEX_LOG_ERROR(u"create nf sdk intance except\n");
        return VEX_E_FAIL;
    }
}

// InstallHostFirewall and UpdateHostFirewall.
int32_t RunExport(Operation operation, const char16_t* enter, const char16_t* except, const char16_t* leave) {
    VEX_LOG_INFO(enter);
    CloseAllChannels();
    int32_t result = 0;
    try {
        VexNfInstaller* installer = GetVexNfInstallInstance();
        if (installer != nullptr) {
            VEX_LOG_INFO(u"CreateInstance Succ \n");
            Call(installer, operation);  // not looked at
        } else {
            VEX_LOG_ERROR(u"CreateInstance failed \n");
            result = VEX_E_FAIL;
        }
    } catch (...) {
        VEX_LOG_ERROR(except);
        result = VEX_E_FAIL;
    }
    VEX_LOG_INFO(leave);
    return result;
}

}  // namespace

VexNfInstaller* GetVexNfInstallInstance() {
    CAutoRWLock hold(InstallerLock(), CAutoRWLock::kWrite);
    VEX_LOG_INFO(u"<===Enter GetVexNfInstallInstance\n");
    if (g_installer != nullptr) return g_installer;
    std::u16string path = InstallerPath();
    if (path.empty()) return nullptr;
    // Stays loaded for the life of the process; the handle is not kept.
    plat::Module module = plat::LoadLibrary(path);
    if (module == nullptr) return nullptr;
    auto create = reinterpret_cast<VexNfCreateObjectFn>(plat::GetProcAddress(module, "CreateObject"));
    if (create == nullptr) {
        VEX_LOG_ERROR(u"get create object funtion pointer failed\n");
        return nullptr;
    }
    try {
        GuardedCall([&] { create(&g_installer, 1); });
    } catch (...) {
        g_installer = nullptr;
        VEX_LOG_ERROR(u"create nf sdk intance except\n");
    }
    return g_installer;
}

int32_t InstallNetFwDriver() { return RunSlot(Operation::kInstall, u"install net fw driver fail:%x\n"); }

int32_t UninstallNetFwDriver() { return RunSlot(Operation::kUninstall, u"uninstall net fw driver fail:%x\n"); }

int32_t UpdateNetFwDriver() {
    VEX_LOG_INFO(u"%u update firewall\n", __LINE__);
    return RunSlot(Operation::kUpdate, u"update net fw driver fail:%x\n");
}

int32_t InstallHostFirewall() {
    return RunExport(Operation::kInstall, u"enter InstallHostFirewall\n", u"nf driver install except \n",
                     u"leave InstallHostFirewall\n");
}

int32_t UpdateHostFirewall() {
    return RunExport(Operation::kUpdate, u"enter UpdateHostFirewall\n", u"nf driver update except \n",
                     u"leave UpdateHostFirewall\n");
}

int32_t UninstallHostFirewall() {
    VEX_LOG_INFO(u"enter UninstallHostFirewall\n");
    int32_t result = ClearFirewallRules();
    if (result < 0) VEX_LOG_ERROR(u"%u clear total firewall rules error:0x%0.8x\n", __LINE__, result);
    CloseAllChannels();
    try {
        VexNfInstaller* installer = GetVexNfInstallInstance();
        if (installer != nullptr) {
            VEX_LOG_INFO(u"CreateInstance Succ \n");
            Call(installer, Operation::kUninstall);  // not looked at
        } else {
            VEX_LOG_ERROR(u"CreateInstance failed \n");
            result = VEX_E_FAIL;
        }
    } catch (...) {
        VEX_LOG_ERROR(u"uninstall except\n");
        result = VEX_E_FAIL;
    }
    VEX_LOG_INFO(u"leave UninstallHostFirewall\n");
    return result;
}

}  // namespace vex
