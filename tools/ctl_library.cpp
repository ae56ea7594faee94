// vexnfctl as a host process.
#include "ctl_library.h"

#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "ctl.h"
#include "ctl_sources.h"
#include "driver/device_channel.h"
#include "platform/device.h"
#include "rules/module_table.h"
#include "support/hostbase.h"

namespace ctl {

namespace {

// How the platform layer's cause goes on for a Win32 object whose DACL
// grants more than the product's own, before that entry.
constexpr char kTooWide[] = ", too wide: ";

}  // namespace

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
    folder_ = LibraryFolder(folder);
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

IBwCtrl* Library::Control(unsigned waitSeconds) {
    if (control_) return control_;
    auto create = reinterpret_cast<VEXRESULT (*)(const VEX_GUID*, void**)>(Export("CreateVEXObject"));
    if (!create) {
        Tell("the control library has no export CreateVEXObject");
        return nullptr;
    }
    // What the new object will do beside the command's own work: install
    // the driver when the device does not open, restore the cache files'
    // rules and send them to the driver.
    uint32_t error = 0;
    const bool hadDriver = DeviceOpens(&error);
    CacheFile normal, whiteList;
    ReadCacheFile(folder_, false, &normal);
    ReadCacheFile(folder_, true, &whiteList);

    // A guard that this account may not take (its folder, or the guard
    // itself, belongs to another account) is no other holder: say whose it
    // is instead of trying, which would only report a second instance.
    {
        plat::OwnedHandle guard = plat::OpenNamedMutex(u"" VEX_INSTANCE_GUARD_NAME);
        const std::string refusal = !guard && plat::GetLastError() == plat::kErrorAccessDenied
                                        ? RefusalText("take the control object's instance guard")
                                        : std::string();
        if (!refusal.empty()) {
            // Made first, open to all, by a process of an account the
            // library trusts: that process keeps the name of the guard.
            const bool open = plat::LastRefusalCause().find(kTooWide) != std::string::npos;
            Tell("%s%s", open ? "another process holds the control object: " : "", refusal.c_str());
            return nullptr;
        }
    }
    const VEX_GUID interfaces[VEX_IID_COUNT] = {VEX_IID_LIST(VEX_IID_INITIALIZER)};
    void* object = nullptr;
    // While another process holds the object, the factory refuses and the
    // library says so in its own line each time: a wait looks at the guard
    // instead, says so once, and creates the object when the guard is free.
    VEXRESULT result = VEX_E_INSTANCE_HELD;
    if (waitSeconds == 0 || !ControlObjectHeld()) result = create(&interfaces[0], &object);
    constexpr uint32_t kRetryMilliseconds = 100;
    if (result == VEX_E_INSTANCE_HELD && waitSeconds > 0) {
        Tell("another process holds the control object: waiting up to %u s for it", waitSeconds);
        for (uint64_t waited = 0; result == VEX_E_INSTANCE_HELD && waited < uint64_t{waitSeconds} * 1000;
             waited += kRetryMilliseconds) {
            plat::Sleep(kRetryMilliseconds);
            if (!ControlObjectHeld()) result = create(&interfaces[0], &object);
        }
    }
    if (result == VEX_E_INSTANCE_HELD) {
        Tell("another process holds the control object (the product's service, or another vexnfctl); "
             "only one process at a time may hold it. Stop that process, wait for it with --wait[=SECONDS], or use "
             "a command that does not need it: show, check, decode, encode, watch, clear, driver");
        return nullptr;
    }
    if (result < 0 || !object) {
        Tell("CreateVEXObject: %s; see the log: %s", ResultText(result).c_str(), LogFile().c_str());
        return nullptr;
    }
    control_ = static_cast<IBwCtrl*>(object);
    if (!hadDriver) {
        if (DeviceOpens(&error))
            Tell("the driver was not installed: installed it");
        else if (error == plat::kErrorAccessDenied)
            TellDriverMissing(error);  // refused, not missing: installing changes nothing
        else
            Tell("the driver was not installed, and installing it failed: the device %s does not open "
                 "(system error %u); see the log: %s",
                 NFDRV_DEVICE_NAME, error, LogFile().c_str());
    }
    size_t rules = 0, modules = 0;
    CountCached(normal, whiteList, &rules, &modules);
    // Whether the push went through shows in what the driver holds now:
    // exactly the merge of the cache files, or not.
    std::string sent;
    if (!DeviceOpens(&error)) {
        sent = error == plat::kErrorAccessDenied ? " (not sent: the device refuses this account)"
                                                 : " (no driver to send them to)";
    } else {
        DriverHeld held;
        std::vector<ModuleDiff> diffs;
        std::string problem;
        if (!CompareDriverWithCache(normal, whiteList, &held, &diffs, &problem))
            sent = "; whether the driver holds them does not show (" + problem + "): see the log: " + LogFile();
        else if (!diffs.empty())
            sent = "; sending them to the driver failed (it does not hold them): see the log: " + LogFile();
        else if (rules > 0)
            sent = " and sent them to the driver";
    }
    if (rules == 0)
        Tell("the new control object found no rules in the cache to restore%s", sent.c_str());
    else
        Tell("the new control object restored %zu rule%s of %zu module%s from the cache%s", rules,
             rules == 1 ? "" : "s", modules, modules == 1 ? "" : "s", sent.c_str());
    return control_;
}

namespace {

// What refused the last device open, for TellDriverMissing.
std::string gDeviceRefusal;

// This account's number as the platform layer names owners ("uid N"); empty
// where owners are SIDs.
std::string ThisAccount() {
#ifdef _WIN32
    return {};
#else
    return std::to_string(::geteuid());
#endif
}

// "uid 0" is root's everywhere; other accounts are named by their number.
std::string Owner(const std::string& owner) { return owner == "uid 0" ? "root (uid 0)" : owner; }

}  // namespace

std::string RefusalText(const char* refused) {
    // The platform layer's cause: "folder PATH: owner uid U, mode M",
    // "folder PATH: a link, owner uid U", "folder PATH: not a folder, ...",
    // "folder PATH: missing", "object file PATH: owner uid U, mode M",
    // "object file PATH: a link", Win32 "object NAME: owner SID".
    const std::string cause = plat::LastRefusalCause();
    const char* kinds[] = {"object file ", "object ", "folder "};
    for (const char* kind : kinds) {
        if (cause.rfind(kind, 0) != 0) continue;
        const size_t colon = cause.find(": ", std::strlen(kind));
        if (colon == std::string::npos) break;
        const std::string what = "the " + cause.substr(0, colon);
        const std::string found = cause.substr(colon + 2);
        std::string owner, mode;
        const size_t ownerAt = found.find("owner ");
        if (ownerAt != std::string::npos) owner = found.substr(ownerAt + 6, found.find(',', ownerAt) - ownerAt - 6);
        const size_t modeAt = found.find("mode ");
        if (modeAt != std::string::npos) mode = found.substr(modeAt + 5);
        std::string text = "permission denied: " + what;
        const size_t wide = found.find(kTooWide);
        if (wide != std::string::npos)
            return text + " (owner " + owner + ") grants more than the product's own: " +
                   found.substr(wide + std::strlen(kTooWide)) + "; this account cannot " + refused +
                   "; end the process that made it (the name goes with its last handle)";
        if (found == "missing") return text + " does not exist and cannot be made: this account cannot " + refused;
        std::string odd;  // what else is wrong with it
        if (found.rfind("a link", 0) == 0) odd = " is a link";
        else if (found.rfind("not a folder", 0) == 0) odd = " is not a folder";
        text += odd;
        if (!owner.empty()) text += (odd.empty() ? " belongs to " : ", owned by ") + Owner(owner);
        // Group or others may write it (mode 0775, 0777): anyone could
        // change what lies there.
        const bool open = mode.size() == 4 && ((mode[2] - '0') & 2 || (mode[3] - '0') & 2);
        if (open) text += " and others may write to it (mode " + mode + ")";
        text += std::string(": this account cannot ") + refused;
        // The folder setting that names another place for what was refused.
        const char* setting = std::strstr(refused, "filter device") ? "VEX_DEVICE_DIR" : "VEX_NAMESPACE_DIR";
        const std::string elsewhere = std::string(" or name a private folder with ") + setting;
        if (owner.rfind("uid ", 0) == 0 && owner != "uid 0" && owner != "uid " + ThisAccount())
            // Another account's: it alone could change it, and acting as
            // that account would hand it the product.
            return text + "; remove it (it belongs to " + owner + ")" + elsewhere;
        if (open) return text + "; close it to others' writes (chmod go-w)" + elsewhere;
        if (owner.rfind("S-", 0) == 0) return text + "; end the processes that hold it, then run vexnfctl again";
        if (owner.empty()) return text + "; remove it" + elsewhere;
        return text + "; run vexnfctl as that account";
    }
    return cause.empty() ? std::string() : "permission denied: " + cause + ": this account cannot " + refused;
}

plat::OwnedDevice OpenDevice(uint32_t* error) {
    plat::OwnedDevice device(vex::OpenFilterDevice());
    *error = device ? 0 : plat::GetLastError();
    gDeviceRefusal = *error == plat::kErrorAccessDenied
                         ? RefusalText("open the filter device " NFDRV_DEVICE_NAME)
                         : std::string();
    return device;
}

bool DeviceOpens(uint32_t* error) { return static_cast<bool>(OpenDevice(error)); }

std::string DriverMissingText(uint32_t error) {
    if (error == plat::kErrorAccessDenied && !gDeviceRefusal.empty()) return gDeviceRefusal;
    if (error == plat::kErrorAccessDenied)
        return "permission denied: the filter device " NFDRV_DEVICE_NAME
               " refuses this account (system error 5); run vexnfctl as the account of the product's service "
               "(an administrator)";
    return "the filter driver is not running: the device " NFDRV_DEVICE_NAME " does not open (system error " +
           std::to_string(error) + "). Install it with: vexnfctl driver install";
}

void TellDriverMissing(uint32_t error) {
    // Once per command: a failure that follows the refusal says no more.
    static std::string told;
    const std::string text = DriverMissingText(error);
    if (text == told) return;
    told = text;
    Tell("%s", text.c_str());
}

bool ControlObjectHeld() {
    plat::OwnedHandle guard = plat::OpenNamedMutex(u"" VEX_INSTANCE_GUARD_NAME);
    // Refused (5) with no cause: it exists, made by a trusted account
    // (the product's service) that this one may not open.
    return guard || (plat::GetLastError() == plat::kErrorAccessDenied && plat::LastRefusalCause().empty());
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
