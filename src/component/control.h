// The control object: one method table of 37 slots (include/VEXNfDrvCtrlIO.h)
// in front of the rule state (VexNfDrvCtrlCommon) and the device channel
// (BwCtrlImp).  The table is built by hand, not by the compiler, so that the
// slot order and the single destructor slot are the same in every build.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "driver/device_channel.h"
#include "persist/rule_notify.h"
#include "persist/rule_cache.h"
#include "platform/sync.h"
#include "rules/filter_rule.h"
#include "store/module_rule_store.h"
#include "store/module_rules.h"

namespace vex {

class VexNfDrvCtrlCommon {
public:
    VexNfDrvCtrlCommon();
    VexNfDrvCtrlCommon(const VexNfDrvCtrlCommon&) = delete;
    VexNfDrvCtrlCommon& operator=(const VexNfDrvCtrlCommon&) = delete;

    IBwCtrl* Interface() { return &iface_; }

    // Slot 20: stores a copy of the name; a null name is refused unread.
    int32_t SetModuleName(const char16_t* name);
    // A copy of the current module name: slot 20 may replace it meanwhile.
    WString CurrentModuleName() const;

    // Both rule tables and the object lock.
    ModuleRuleStore& Store() { return store_; }
    // The rule-state objects, the announcements and the slot 22 registrations.
    RuleChangeNotifier& Notifier() { return notifier_; }
    // Announces changes of both tables (the store and slot 30 come here;
    // creation does not, it clears every bit): one hold of the rule-state
    // lock and one pulse.
    int32_t AnnounceChanges(const std::vector<uint32_t>& normalModules, const std::vector<uint32_t>& whiteModules) {
        return notifier_.AnnounceChanges(normalModules, whiteModules);
    }

protected:
    ~VexNfDrvCtrlCommon();
    void TearDownRuleState();

    IBwCtrl iface_;  // first: callers see the method table here
    mutable plat::Mutex nameLock_;  // guards the current module name only
    WString currentModuleName_;
    ModuleRuleStore store_;
    RuleChangeNotifier notifier_;
};

class BwCtrlImp final : public VexNfDrvCtrlCommon {
public:
    // The cache files lie beside the library's own module file.
    BwCtrlImp();
    // The cache files lie beside the module file `moduleFile` names (tests:
    // a folder of their own).
    explicit BwCtrlImp(RuleCache::ModuleFileFn moduleFile);
    // Not destroyed while the process runs; tests construct their own.
    ~BwCtrlImp();

    static BwCtrlImp* FromInterface(IBwCtrl* iface) { return reinterpret_cast<BwCtrlImp*>(iface); }

    uint32_t AddRef() { return 2; }
    uint32_t Release() { return 1; }
    int32_t QueryInterface(const VEX_GUID* iid, void** out);
    // Slot 27: closes the device, gives the instance guard back (the factory
    // then fails as on a second call) and releases the rule state; the
    // memory stays (nothing frees the object).
    void Destroy();

    // The filter device, opened on demand.
    DeviceChannel& Device() { return device_; }
    // The module rule operations on this object's store and device.
    ModuleRules& Rules() { return rules_; }
    // The rule cache files of this object's store.
    RuleCache& Cache() { return cache_; }
    // Slot 30: both cache files into the tables; the modules whose stored
    // rules changed are announced.
    int32_t LoadRulesCache();
    // The rest of creating the factory's object: the cache files are loaded
    // (nothing announced) and the driver is armed with what the tables hold.
    // Failures are logged; the object works anyway.
    void Arm();
    // Run once when the object is torn down (slot 27): the factory gives its
    // instance guard back through it; objects that tests construct have none.
    void OnTornDown(std::function<void()> hook) { tornDown_ = std::move(hook); }

private:
    friend struct BwCtrlImpTestAccess;  // tests read the reference count through it

    std::atomic<uint32_t> refCount_{0};
    DeviceChannel device_;
    ModuleRules rules_{store_, device_};
    RuleCache cache_;
    std::function<void()> tornDown_;
    bool destroyed_ = false;
};

// True when the 16 bytes name one of the nine accepted interfaces.
bool IsAcceptedInterface(const VEX_GUID* iid);

// The method table every control object points to.
const IBwCtrlVtbl& ControlVtbl();

}  // namespace vex
