// The control object and its method table.
#include "component/control.h"

#include <cstring>
#include <exception>

#include "component/factory.h"
#include "component/guarded.h"
#include "component/module_config.h"
#include "console/policy.h"
#include "console/super_rules.h"
#include "driver/driver_state.h"
#include "driver/install.h"
#include "persist/text_file.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "support/log.h"

namespace vex {
namespace {

// Each list entry expands to an initializer followed by a comma, so the nine entries fill the
// array exactly. An entry added without raising VEX_IID_COUNT fails to compile, while one removed
// without lowering it leaves a zeroed element that the lookup would still compare against.
constexpr VEX_GUID kAcceptedInterfaces[VEX_IID_COUNT] = {VEX_IID_LIST(VEX_IID_INITIALIZER)};

// Callers hold only the address of the small C struct whose one field is the table pointer. Every
// slot that needs object state converts that address back here before touching a member.
BwCtrlImp* Self(IBwCtrl* iface) { return BwCtrlImp::FromInterface(iface); }

// --- ISmartUnknown ---------------------------------------------------------
uint32_t VEXAPI SlotAddRef(IBwCtrl* self) { return Self(self)->AddRef(); }
uint32_t VEXAPI SlotRelease(IBwCtrl* self) { return Self(self)->Release(); }
VEXRESULT VEXAPI SlotQueryInterface(IBwCtrl* self, const VEX_GUID* iid, void** out) {
    // The lambda may capture the parameters by reference because its result is the slot's own
    // return value, so it has finished before they go out of scope.
    return Guarded(u"QueryInterface", [&] { return Self(self)->QueryInterface(iid, out); });
}

// --- Driver installation and the small driver values ------------------------
VEXRESULT VEXAPI SlotInstallNetFwDriver(IBwCtrl*) {
    return Guarded(u"InstallNetFwDriver", [] { return InstallNetFwDriver(); });
}
// The number is ignored but has to stay in the signature: under __stdcall on i686 the callee
// removes the arguments, so a shorter list would leave the caller's stack off by four bytes.
VEXRESULT VEXAPI SlotUninstallNetFwDriver(IBwCtrl*, uint32_t) {
    return Guarded(u"UninstallNetFwDriver", [] { return UninstallNetFwDriver(); });
}
VEXRESULT VEXAPI SlotGetDriverValue64(IBwCtrl* self, void* out8) {
    return Guarded(u"GetDriverValue64", [&] { return GetDriverValue64(Self(self)->Device(), out8); });
}
VEXRESULT VEXAPI SlotSetDriverValue(IBwCtrl* self, uint32_t value) {
    return Guarded(u"SetDriverValue", [&] { return SetDriverValue(Self(self)->Device(), value); });
}
VEXRESULT VEXAPI SlotGetDriverValue(IBwCtrl* self, uint32_t* out) {
    return Guarded(u"GetDriverValue", [&] { return GetDriverValue(Self(self)->Device(), out); });
}
VEXRESULT VEXAPI SlotSetSuperBlock(IBwCtrl* self, const VEX_SUPER_BLOCK* block) {
    return Guarded(u"SetSuperBlock", [&] { return SetSuperBlock(Self(self)->Device(), block); });
}
VEXRESULT VEXAPI SlotGetSuperBlock(IBwCtrl* self, VEX_SUPER_BLOCK* out) {
    return Guarded(u"GetSuperBlock", [&] { return GetSuperBlock(Self(self)->Device(), out); });
}
VEXRESULT VEXAPI SlotSetDriverValue2(IBwCtrl* self, uint32_t value) {
    return Guarded(u"SetDriverValue2", [&] { return SetDriverValue2(Self(self)->Device(), value); });
}

// Slot 11 (a module's rules by name) and slot 15 (the driver's update).
VEXRESULT VEXAPI SlotSetNamedModuleRules(IBwCtrl* self, void* buffer, uint32_t size, const VEXWCHAR* name) {
    // VEXWCHAR is wchar_t on Windows and char16_t elsewhere, 16 bits wide in both cases. The casts
    // in these slots therefore change only the pointer type and convert no text.
    return Guarded(u"SetNamedModuleRules", [&] {
        return Self(self)->Rules().SetNamedModuleRules(buffer, size, reinterpret_cast<const char16_t*>(name));
    });
}
VEXRESULT VEXAPI SlotUpdateNetFwDriver(IBwCtrl*) {
    return Guarded(u"UpdateNetFwDriver", [] { return UpdateNetFwDriver(); });
}
VEXRESULT VEXAPI SlotLoadModuleConfig(IBwCtrl*, const VEXWCHAR* path) {
    return Guarded(u"LoadModuleConfig", [&] { return LoadModuleConfig(reinterpret_cast<const char16_t*>(path)); });
}
VEXRESULT VEXAPI SlotGetConfigSuperRules(IBwCtrl*, VEX_SUPER_BLOCK* block, void* buffer, uint32_t size,
                                         uint32_t* written) {
    return Guarded(u"GetConfigSuperRules",
                   [&] { return console::GetConfigSuperRules(block, buffer, size, written); });
}
VEXRESULT VEXAPI SlotGetDriverModuleRules(IBwCtrl* self, void* buffer, uint32_t size, uint32_t* returned,
                                          const VEXWCHAR* name) {
    return Guarded(u"GetDriverModuleRules", [&] {
        return Self(self)->Rules().GetDriverModuleRules(buffer, size, returned, reinterpret_cast<const char16_t*>(name));
    });
}
VEXRESULT VEXAPI SlotGetSuperRules(IBwCtrl*, const VEXWCHAR* console, VEX_SUPER_BLOCK* block, void* buffer,
                                   uint32_t size, uint32_t* written) {
    return Guarded(u"GetSuperRules", [&] {
        return console::GetSuperRules(reinterpret_cast<const char16_t*>(console), block, buffer, size, written);
    });
}
VEXRESULT VEXAPI SlotSetModuleName(IBwCtrl* self, const VEXWCHAR* name) {
    return Guarded(u"SetModuleName",
                   [&] { return Self(self)->SetModuleName(reinterpret_cast<const char16_t*>(name)); });
}
VEXRESULT VEXAPI SlotSetModuleRules(IBwCtrl* self, void* buffer, uint32_t size, uint32_t kind, uint32_t flags) {
    // CurrentModuleName returns a copy and drops nameLock_ before the rules are processed. A slot
    // 20 call from another thread can change the name for later calls, but not halfway through
    // this one, and it never waits for the rule work to end.
    return Guarded(u"SetModuleRules", [&] {
        // One copy of the name serves the whole call.
        return Self(self)->Rules().SetModuleRules(Self(self)->CurrentModuleName(), buffer, size, kind, flags);
    });
}
VEXRESULT VEXAPI SlotRegisterRuleNotifier(IBwCtrl* self, void* notifier, uint32_t value, const VEXWCHAR* name,
                                          uint32_t flags) {
    return Guarded(u"RegisterRuleNotifier", [&] {
        return Self(self)->Notifier().RegisterRuleNotifier(notifier, value, reinterpret_cast<const char16_t*>(name),
                                                           flags);
    });
}
VEXRESULT VEXAPI SlotGetModuleRules(IBwCtrl* self, void* buffer, uint32_t size, uint32_t* needed,
                                    const VEXWCHAR* name, uint32_t selector) {
    return Guarded(u"GetModuleRules", [&] {
        return Self(self)->Rules().GetModuleRules(buffer, size, needed, reinterpret_cast<const char16_t*>(name),
                                                  selector);
    });
}
// What a C++ caller's `delete` reaches through the virtual destructor; the
// flags are not looked at, as nothing frees the object.
void* VEXDTORAPI SlotDestroy(IBwCtrl* self, uint32_t) {
    // The result of Guarded is dropped because this slot returns a pointer, not a result code. The
    // lambda returns VEX_S_OK only to have the same shape as the other slots' lambdas.
    Guarded(u"Destroy", [&] {
        Self(self)->Destroy();
        return VEX_S_OK;
    });
    // The storage is still there, so the pointer can be returned even after the teardown. A
    // repeated call gets the same pointer back, as BwCtrlImp::Destroy leaves at its destroyed_
    // check.
    return self;
}
VEXRESULT VEXAPI SlotGetRulesCachePath(IBwCtrl* self, VEXWCHAR* out) {
    return Guarded(u"GetRulesCachePath",
                   [&] { return Self(self)->Cache().GetRulesCachePath(reinterpret_cast<char16_t*>(out)); });
}
VEXRESULT VEXAPI SlotGetWhiteListCachePath(IBwCtrl* self, VEXWCHAR* out) {
    return Guarded(u"GetWhiteListCachePath",
                   [&] { return Self(self)->Cache().GetWhiteListCachePath(reinterpret_cast<char16_t*>(out)); });
}
VEXRESULT VEXAPI SlotLoadRulesCache(IBwCtrl* self) {
    // This goes through the object's own LoadRulesCache and not through Cache(), because the
    // object's method also announces the modules whose rules changed.
    return Guarded(u"LoadRulesCache", [&] { return Self(self)->LoadRulesCache(); });
}
VEXRESULT VEXAPI SlotGetConsoleHosts(IBwCtrl*, VEXWCHAR* buffer, uint32_t size, uint32_t* length) {
    return Guarded(u"GetConsoleHosts",
                   [&] { return console::GetConsoleHosts(reinterpret_cast<char16_t*>(buffer), size, length); });
}

// Reserved slots: fixed results, no state touched.
VEXRESULT VEXAPI SlotReserved12(IBwCtrl*, uint32_t, uint32_t, uint32_t) { return VEX_E_NOTIMPL; }
VEXRESULT VEXAPI SlotReserved13(IBwCtrl*, uint32_t) { return VEX_E_NOTIMPL; }
VEXRESULT VEXAPI SlotReserved14(IBwCtrl*) { return VEX_E_NOTIMPL; }
VEXRESULT VEXAPI SlotReserved23(IBwCtrl*, uint32_t, uint32_t, uint32_t, uint32_t) { return VEX_E_NOTIMPL; }
VEXRESULT VEXAPI SlotReserved24(IBwCtrl*, uint32_t, uint32_t, uint32_t, uint32_t) { return VEX_E_NOTIMPL; }
VEXRESULT VEXAPI SlotReserved25(IBwCtrl*) { return VEX_E_NOTIMPL; }
// Unlike the other reserved slots this one reports success, so a caller that checks its result
// carries on.
VEXRESULT VEXAPI SlotReserved31(IBwCtrl*) { return VEX_S_OK; }
VEXRESULT VEXAPI SlotReserved32(IBwCtrl*, uint32_t, uint32_t) { return VEX_E_NOTIMPL; }
VEXRESULT VEXAPI SlotReserved33(IBwCtrl*, uint32_t, uint32_t) { return VEX_E_NOTIMPL; }
VEXRESULT VEXAPI SlotReserved35(IBwCtrl*, uint32_t, uint32_t, uint32_t) { return VEX_E_NOTIMPL; }
VEXRESULT VEXAPI SlotReserved36(IBwCtrl*, uint32_t, uint32_t, uint32_t) { return VEX_E_NOTIMPL; }

// The initializer is positional, so the order of the entries is the binary contract. Swapping two
// functions with the same signature, such as slots 6 and 10 or 28 and 29, compiles without
// complaint and passes the assertions below, which check the layout of the struct and not which
// function sits where.
const IBwCtrlVtbl kControlVtbl = {
    SlotAddRef,               // 0
    SlotRelease,              // 1
    SlotQueryInterface,       // 2
    SlotInstallNetFwDriver,   // 3
    SlotUninstallNetFwDriver, // 4
    SlotGetDriverValue64,     // 5
    SlotSetDriverValue,       // 6
    SlotGetDriverValue,       // 7
    SlotSetSuperBlock,        // 8
    SlotGetSuperBlock,        // 9
    SlotSetDriverValue2,      // 10
    SlotSetNamedModuleRules,  // 11
    SlotReserved12,           // 12
    SlotReserved13,           // 13
    SlotReserved14,           // 14
    SlotUpdateNetFwDriver,    // 15
    SlotLoadModuleConfig,     // 16
    SlotGetConfigSuperRules,  // 17
    SlotGetDriverModuleRules, // 18
    SlotGetSuperRules,        // 19
    SlotSetModuleName,        // 20
    SlotSetModuleRules,       // 21
    SlotRegisterRuleNotifier, // 22
    SlotReserved23,           // 23
    SlotReserved24,           // 24
    SlotReserved25,           // 25
    SlotGetModuleRules,       // 26
    SlotDestroy,              // 27
    SlotGetRulesCachePath,    // 28
    SlotGetWhiteListCachePath,// 29
    SlotLoadRulesCache,       // 30
    SlotReserved31,           // 31
    SlotReserved32,           // 32
    SlotReserved33,           // 33
    SlotGetConsoleHosts,      // 34
    SlotReserved35,           // 35
    SlotReserved36,           // 36
};

// With 4-byte pointers the table is 148 bytes, with 8-byte pointers 296. A slot added or removed
// in the header stops the build here.
static_assert(sizeof(IBwCtrlVtbl) == VEX_SLOT_COUNT * sizeof(void*), "37 slots, one pointer each");
// The offset is 108 bytes with 4-byte pointers and 216 with 8-byte ones. It is pinned separately
// because a compiled C++ `delete` calls through this fixed position, and a reordering would leave
// the total size unchanged.
static_assert(offsetof(IBwCtrlVtbl, Destroy) == 27 * sizeof(void*), "destructor is slot 27");
static_assert(offsetof(IBwCtrlVtbl, Reserved36) == 36 * sizeof(void*), "last slot is 36");

}  // namespace

bool IsAcceptedInterface(const VEX_GUID* iid) {
    // A null identifier counts as not accepted, so QueryInterface answers it with
    // VEX_E_NOINTERFACE and not VEX_E_INVALIDARG.
    if (!iid) return false;
    // Comparing raw bytes is exact here: the fields take 4 + 2 + 2 + 8 = 16 bytes and leave no
    // padding that could differ between equal identifiers.
    for (const VEX_GUID& accepted : kAcceptedInterfaces)
        if (std::memcmp(iid, &accepted, sizeof accepted) == 0) return true;
    return false;
}

const IBwCtrlVtbl& ControlVtbl() { return kControlVtbl; }

// The table pointer is set during construction, so the interface can be called through as soon as
// it is handed out. All objects point to the one constant table.
VexNfDrvCtrlCommon::VexNfDrvCtrlCommon() { iface_.lpVtbl = &kControlVtbl; }

VexNfDrvCtrlCommon::~VexNfDrvCtrlCommon() = default;

void VexNfDrvCtrlCommon::TearDownRuleState() {
    // Store and notifier are torn down before nameLock_ is taken, so that lock covers just the
    // clearing of the name and is not held during their work.
    store_.TearDown();
    notifier_.TearDown();
    plat::LockGuard hold(nameLock_);
    currentModuleName_.clear();
}

int32_t VexNfDrvCtrlCommon::SetModuleName(const char16_t* name) {
    if (!name) return VEX_E_INVALIDARG;
    // The copy is made before locking, so a failed allocation leaves the old name in place. After
    // the swap it holds the old name, which is freed after the lock is released, since locals are
    // destroyed in reverse order. An empty name is stored like any other; only null is refused.
    WString copy(name);
    plat::LockGuard hold(nameLock_);
    currentModuleName_.swap(copy);
    return VEX_S_OK;
}

WString VexNfDrvCtrlCommon::CurrentModuleName() const {
    plat::LockGuard hold(nameLock_);
    // The returned copy is built before the guard is destroyed, so it cannot mix two names.
    // Returning a reference would let the text change under the caller.
    return currentModuleName_;
}

// A callable is passed on, not a finished path, so this constructor does not look up the library's
// file name itself.
BwCtrlImp::BwCtrlImp() : BwCtrlImp([] { return plat::GetModuleFileName(LibraryModule()); }) {}

// The cache works on the same store_ that TearDownRuleState tears down, so there is one set of
// rules and not a second copy to keep in step.
BwCtrlImp::BwCtrlImp(RuleCache::ModuleFileFn moduleFile) : cache_(store_, std::move(moduleFile)) {
    // The hooks join the rules to the notifier and the cache. The first two capture this, so the
    // object must stay at its address for as long as rules_ can call them.
    rules_.SetAnnounce([this](const std::vector<uint32_t>& normal, const std::vector<uint32_t>& white) {
        notifier_.AnnounceChanges(normal, white);
    });
    rules_.SetCache([this](uint32_t moduleId, uint32_t flags) { return cache_.CacheModuleRules(moduleId, flags); });
    // Here the argument is false, whereas Destroy passes true for the last landing before
    // teardown.
    rules_.SetAfterPush([] { LandWaitingSaves(false); });
}

// Does nothing if slot 27 has already torn the object down.
BwCtrlImp::~BwCtrlImp() { Destroy(); }

int32_t BwCtrlImp::QueryInterface(const VEX_GUID* iid, void** out) {
    if (!IsAcceptedInterface(iid)) return VEX_E_NOINTERFACE;
    // A null out is tolerated: the call still succeeds and still raises the count. On a refused
    // identifier *out is left as it was, so callers must check the result before using it.
    if (out) *out = Interface();
    refCount_.fetch_add(1);
    return VEX_S_OK;
}

void BwCtrlImp::Arm() {
    // Creation announces nothing: the rule-state objects start with every
    // change bit cleared, and the cache load reports no change.
    notifier_.CreateRuleStateObjects();
    cache_.SweepLeftovers();
    // Calls the cache directly; this class's own LoadRulesCache would go on to announce the
    // changes.
    cache_.LoadRulesCache();
    // Comes after the load so that the cached rules are in place before anything is pushed.
    rules_.PushAtCreation();
}

int32_t BwCtrlImp::LoadRulesCache() {
    // Both tables' changes are announced together: one hold of the
    // rule-state lock, one pulse.
    std::vector<uint32_t> normal, white;
    // The callback assigns, so each table's list replaces what its vector held. A call with module
    // 5 and whiteList true puts 5 in white and leaves normal empty, as does a table that is not
    // reported at all.
    const int32_t result = cache_.LoadRulesCache(
        [&](const std::vector<uint32_t>& modules, bool whiteList) { (whiteList ? white : normal) = modules; });
    // Runs whatever the load returned, so changes collected before a failure are announced too.
    rules_.Announce(normal, white);
    return result;
}

void BwCtrlImp::Destroy() {
    if (destroyed_) return;
    // Set before the work starts, so a later entry, such as the destructor running after slot 27,
    // does not repeat the steps.
    destroyed_ = true;
    // Before the guard is given back: the next object loads what lands here.
    LandWaitingSaves(true);
    device_.CloseDevice();
    // The hook is optional. It runs once the saves have landed and the device is closed, but while
    // the rule state still exists.
    if (tornDown_) tornDown_();
    TearDownRuleState();
}

}  // namespace vex
