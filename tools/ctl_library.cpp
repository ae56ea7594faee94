// vexnfctl as a host process.
#include "ctl_library.h"

#include "component/factory.h"
#include "ctl.h"
#include "driver/device_channel.h"
#include "platform/device.h"
#include "rules/module_table.h"
#include "support/hostbase.h"

namespace ctl {

std::u16string ToolFolder() {
    const std::u16string self = plat::GetModuleFileName(nullptr);
    const size_t cut = self.find_last_of(u"/\\");
    return cut == std::u16string::npos ? std::u16string() : self.substr(0, cut + 1);
}

void LoadHostBase() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    // The platform layer maps the Windows file names to the local ones.
    for (const char16_t* name : {u"Corvane.dll", u"VEXBase.dll", u"VEXBase.win32.dll"}) {
        if (!plat::LoadLibrary(ToolFolder() + name))
            Tell("host base library %s is missing beside the tool: the library runs without it "
                 "(no log, no text conversion)",
                 Utf8(name).c_str());
    }
}

std::string LogFile() {
    // The product folder the host base library's path service gives, as
    // the library's log sink uses it.
    std::u16string product = vex::host::GetPath(0x200002);
    if (product.empty()) product = ToolFolder();
    const char* separator = !product.empty() && product.back() == u'\\' ? "\\" : "/";
    return Utf8(product) + "log" + separator + "module.vexnfdrvctrlIO.log";
}

bool Library::Load(const std::string& folder) {
    LoadHostBase();
    folder_ = folder.empty() ? ToolFolder() : Utf16(folder);
    if (!folder_.empty() && folder_.back() != u'/' && folder_.back() != u'\\') folder_ += u'/';
    module_ = plat::LoadLibrary(folder_ + u"VEXNfDrvCtrlIO.dll");
    if (!module_) {
        Tell("cannot load the control library VEXNfDrvCtrlIO from %s (system error %u); "
             "give its folder with --library-dir",
             Utf8(folder_).c_str(), plat::GetLastError());
        return false;
    }
    return true;
}

void* Library::Export(const char* name) const { return module_ ? plat::GetProcAddress(module_, name) : nullptr; }

int32_t Library::Run(const char* name) const {
    auto run = reinterpret_cast<VEXRESULT (*)()>(Export(name));
    if (!run) {
        Tell("the control library has no export %s", name);
        return VEX_E_NOTIMPL;
    }
    return run();
}

IBwCtrl* Library::Control() {
    if (control_) return control_;
    auto create = reinterpret_cast<VEXRESULT (*)(const VEX_GUID*, void**)>(Export("CreateVEXObject"));
    if (!create) {
        Tell("the control library has no export CreateVEXObject");
        return nullptr;
    }
    const VEX_GUID interfaces[VEX_IID_COUNT] = {VEX_IID_LIST(VEX_IID_INITIALIZER)};
    void* object = nullptr;
    const VEXRESULT result = create(&interfaces[0], &object);
    if (result == VEX_E_INSTANCE_HELD) {
        Tell("another process holds the control object (the product's service, or another vexnfctl); "
             "only one process at a time may hold it. Stop that process, or use a command that does not "
             "need it: check, decode, encode, watch, clear, driver");
        return nullptr;
    }
    if (result < 0 || !object) {
        Tell("CreateVEXObject: %s; see the log: %s", ResultText(result).c_str(), LogFile().c_str());
        return nullptr;
    }
    control_ = static_cast<IBwCtrl*>(object);
    return control_;
}

bool DeviceOpens(uint32_t* error) {
    plat::OwnedDevice device(vex::OpenFilterDevice());
    *error = device ? 0 : plat::GetLastError();
    return static_cast<bool>(device);
}

void TellDriverMissing(uint32_t error) {
    Tell("the filter driver is not running: the device %s does not open (system error %u). "
         "Install it with: vexnfctl driver install",
         NFDRV_DEVICE_NAME, error);
}

bool ControlObjectHeld() {
    plat::OwnedHandle guard = plat::OpenNamedMutex(vex::kInstanceGuardName);
    // Refused (5): it exists, made by another account.
    return guard || plat::GetLastError() == plat::kErrorAccessDenied;
}

bool KnownModule(const std::string& name, bool allowAll) {
    if (allowAll && name == "all") return true;
    if (vex::ModuleIdFromName(Utf16(name).c_str()) != VEX_MODULE_UNKNOWN) return true;
    std::string names;
    for (const vex::ModuleEntry& row : vex::FullModuleTable()) names += " " + Utf8(row.Name);
    Tell("unknown module \"%s\"; the modules are:%s%s", name.c_str(), names.c_str(), allowAll ? " all" : "");
    return false;
}

}  // namespace ctl
