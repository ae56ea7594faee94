// Module rule operations: a module's rules into the store, every module's
// rules merged and pushed to the driver, a module's stored rules and the
// driver's rules read back.
//
// Locks: the object lock (inside the store) while a table changes or the
// merged set is built; the device lock for reading around each request, never
// together with the object lock; every push under the push serializer, which
// is taken with neither held and never across cache I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "driver/device_channel.h"
#include "driver/rule_requests.h"
#include "rules/filter_rule.h"
#include "store/module_rule_store.h"
#include "store/push_serializer.h"

namespace vex {

class ModuleRules {
public:
    // Tells other processes that the stored rules of these modules changed,
    // normal and white-list rules apart, with one pulse.  A table change
    // calls it with the object lock held (lock order: object lock, then
    // rule-state lock); a cache load after its tables are filled.
    using AnnounceFn =
        std::function<void(const std::vector<uint32_t>& normalModules, const std::vector<uint32_t>& whiteModules)>;
    // Writes one module's rules (VEX_MODULE_ALL: the whole table the flags
    // choose) to its cache file; called with no lock held.
    using CacheFn = std::function<int32_t(uint32_t moduleId, uint32_t flags)>;

    ModuleRules(ModuleRuleStore& store, DeviceChannel& device);
    ModuleRules(const ModuleRules&) = delete;
    ModuleRules& operator=(const ModuleRules&) = delete;

    void SetAnnounce(AnnounceFn announce) { announce_ = std::move(announce); }
    // Announces that the stored rules of these modules changed, through the
    // announce hook; values that name no module are left out.
    void Announce(const std::vector<uint32_t>& normalModules, const std::vector<uint32_t>& whiteModules) const;
    void SetCache(CacheFn cache) { cache_ = std::move(cache); }
    // Runs after every push, with no lock held (the saves that wait for
    // their cache file are tried again there).
    void SetAfterPush(std::function<void()> afterPush) { afterPush_ = std::move(afterPush); }

    ModuleRuleStore& Store() { return store_; }

    // Stores (rules given) or releases (null) module m's rules in the table
    // the module and flags choose, announcing the change.  With `take` the
    // store takes the rules themselves over (ModuleRuleStore::Replace).
    int32_t UpdateModulePolicies(RuleArray* rules, uint32_t moduleId, uint32_t flags, bool take = false);

    // Merges every module and replaces the driver's set with it.
    int32_t PushAllRules();
    // The same at object creation, with its own messages and a dump of the
    // merged set to the log.
    int32_t PushAtCreation();

    // A module's rules from a RuleBuffer (null or size 0: no rules) or from
    // a RuleArray, by module name (null: none; "all": by each rule's MID).
    int32_t SetRulesFromBuffer(void* buffer, uint32_t size, const char16_t* moduleName, uint32_t flags);
    int32_t SetRulesFromArray(RuleArray& rules, const char16_t* moduleName, uint32_t flags);

    // Control interface: slot 21 (for the module named `moduleName`, the
    // caller's copy of the current module name), slot 26 and slot 18.
    int32_t SetModuleRules(const WString& moduleName, void* buffer, uint32_t size, uint32_t kind, uint32_t flags);
    int32_t GetModuleRules(void* buffer, uint32_t size, uint32_t* needed, const char16_t* moduleName,
                           uint32_t selector);
    int32_t GetDriverModuleRules(void* buffer, uint32_t size, uint32_t* returned, const char16_t* moduleName);

    // The super module's white list (super_white_list.cpp).
    // Slot 11: for "super.module" the default white list is loaded, pushed
    // and cached, and the answer is 0x80004001 (the buffer is not read); for
    // any other module the total white list is rebuilt first, then the
    // module's normal rules are set from the buffer.
    int32_t SetNamedModuleRules(void* buffer, uint32_t size, const char16_t* moduleName);
    // The super module's white list from the configured access white list.
    int32_t UpdateTotalWhiteList();
    // UpdateTotalWhiteList, then a push of every module's rules.
    int32_t LoadDefaultWhiteList();
    // Sends the super block (unless it is the any-block) and makes `rules`
    // the super module's white-list rules.
    int32_t ApplySuperWhiteList(const VEX_SUPER_BLOCK& block, RuleArray& rules);

private:
    int32_t UpdateRuleTable(RuleArray* rules, uint32_t moduleId, uint32_t flags,
                            const ModuleRuleStore::ChangedFn& changed, bool take);
    // Writes the merged set into `request` (for a push that clears with no
    // input, not when the set is empty): 0, or the merge's negative result.
    int32_t BuildMerged(PushKind kind, SetRulesRequest* request, bool* empty);
    // SetRulesFromBuffer without rules: no module (0) pushes every module
    // again; a module's rules are released first.
    int32_t SetNoRules(uint32_t moduleId, uint32_t flags, PushSerializer::PendingChange* pending);
    // The public calls of the same names for the caller's pending change
    // (null: none), which ends when the change is noted.  `beforePush` runs
    // once a stored change is noted, before its push is run or awaited:
    // what the caller no longer needs is released there, while the push
    // runs, not after it.  With `releaseRules`, the array's rules are
    // released once they are written into the buffer that is read back
    // (the caller's own working rules, no longer needed then).
    int32_t SetRulesFromBuffer(void* buffer, uint32_t size, const char16_t* moduleName, uint32_t flags,
                               PushSerializer::PendingChange* pending, const std::function<void()>& beforePush = {});
    int32_t SetRulesFromArray(RuleArray& rules, const char16_t* moduleName, uint32_t flags,
                              PushSerializer::PendingChange* pending, bool releaseRules = false);
    // One merged set built and sent.
    int32_t SendMerged(PushKind kind);
    // Runs `push` under the push serializer, then the after-push hook.
    int32_t Push(uint64_t ticket, const std::function<int32_t()>& push);
    int32_t Push(uint64_t ticket, PushKind kind);
    // Notes a change (ending `pending`, if any), runs `beforePush`, and pushes it.
    int32_t PushChange(PushKind kind, PushSerializer::PendingChange* pending, const std::function<void()>& beforePush = {});
    // Merges the base white list into the super module's working set
    // (duplicates dropped) and applies it; 0x80004005 when the base white
    // list cannot be built.
    int32_t MergeSuperWhiteList(RuleArray& rules);

    ModuleRuleStore& store_;
    DeviceChannel& device_;
    PushSerializer pushes_;
    AnnounceFn announce_;
    CacheFn cache_;
    std::function<void()> afterPush_;
};

}  // namespace vex
