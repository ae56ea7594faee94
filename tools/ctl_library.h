// vexnfctl as a host process: the host base library and the control library
// loaded as a product process loads them, the control object, and the
// checks that need neither (the filter device, the instance guard).
#pragma once

#include <cstdint>
#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "platform/device.h"
#include "platform/platform.h"

namespace ctl {

// The folder of the tool's own program, with a separator at the end.
std::u16string ToolFolder();

// Loads the three host base modules from the tool's folder, once.  The
// tool's own rule code converts text through them, as the library does; a
// missing one is told, not fatal.
void LoadHostBase();

// The log file the host base library's sink writes for the control library.
std::string LogFile();

class Library {
public:
    // Loads the control library from `folder` (the tool's folder when
    // empty); false after telling why.
    bool Load(const std::string& folder);
    // An export of the library, null when it has none.
    void* Export(const char* name) const;
    // Runs an export that takes no arguments; VEX_E_NOTIMPL when missing.
    int32_t Run(const char* name) const;
    // The control object (CreateVEXObject), or null after telling why:
    // another process holds it (waited for up to `waitSeconds`), or the
    // factory refused.  Tells what the new object did beside: installed
    // the driver, restored the cache files' rules and sent them.
    IBwCtrl* Control(unsigned waitSeconds = 0);
    // The library's folder, with a separator at the end.
    const std::u16string& Folder() const { return folder_; }

private:
    plat::Module module_ = nullptr;
    std::u16string folder_;
    IBwCtrl* control_ = nullptr;
};

// Why this thread's last open of a named object or of the filter device
// was refused with 5, in the operator's words, when a folder or object of
// another account (or one others may change) was the cause, with what this
// account cannot do (`refused`) and the advice: "permission denied: the
// folder /run/vexnf-ns belongs to root (uid 0): this account cannot open
// the rule-state objects; run vexnfctl as that account" for the
// administrator's; for another account's "...; remove it (it belongs to uid
// N) or name a private folder with VEX_NAMESPACE_DIR" (VEX_DEVICE_DIR for
// the filter device), never to act as that account; for one open to
// others' writes "...; close it to others' writes (chmod go-w) or name a
// private folder with ..."; Win32: "the object Global\\X belongs to
// S-1-1-0: ...; end the processes that hold it, then run vexnfctl again".
// Empty otherwise.
std::string RefusalText(const char* refused);

// The filter device opened as the tool's looking commands open it (no
// installation); null with the system error, and the refusal remembered
// for TellDriverMissing.
plat::OwnedDevice OpenDevice(uint32_t* error);
// True when the filter device opens; else false with the system error.
bool DeviceOpens(uint32_t* error);
// Why the filter device does not open and what to do: not running (install
// it), or refused to this account (the folder or the device's security).
std::string DriverMissingText(uint32_t error);
void TellDriverMissing(uint32_t error);

// True while some process holds the control object (its instance guard
// exists, or it exists and this account may not open it).  A guard folder
// of another account is no holder.
bool ControlObjectHeld();

// A module name of the full module table, or "all" where `allowAll`; else
// false after telling the valid names.  The tool's copy of the table is the
// library's: both come from the same module table, and a module
// configuration file changes the table only in the process that loads it
// (slot 16), never in the tool's own control object, which is made with the
// built-in rows; the library exports no list of its own.
bool KnownModule(const std::string& name, bool allowAll);

}  // namespace ctl
