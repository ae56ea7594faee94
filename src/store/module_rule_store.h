// The module rule store: the normal and the white-list rule table of the
// control object, one owned RuleArray per module, guarded by the object lock.
//
// The table operations below (AddFilterRules ... DestroyRuleTable) work on
// the tables and arrays they are given; ModuleRuleStore owns both tables and
// the object lock and offers what the rule operations need: replace a
// module's rules, read them, merge every module into one set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/sync.h"
#include "rules/filter_rule.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"

namespace vex {

// A rule table: one owned RuleArray per module, by ModuleId, ascending.
using RuleTable = std::map<uint32_t, std::unique_ptr<RuleArray>>;

// The driver takes at most this many rules in one set.
constexpr size_t kMaxMergedRules = 255;

// Copies every rule of `source` to the end of `destination` (flags: with
// VEX_RULE_FLAG_WHITELIST the copies carry MID 5), adds the private ARP rule
// when a source rule asks for it, and validates the whole destination.
// 0, 1 when validation dropped rules, 0x80070057 for a missing array,
// 0x8007000E when a copy cannot be made (the destination then keeps the
// rules it held before the call), or a negative validation result.
int32_t AddFilterRules(RuleArray* destination, const RuleArray* source, uint32_t flags);

// Replaces module `moduleId`'s rules in `table` with validated copies of
// `source`, or releases them when `source` is null; with VEX_MODULE_ALL
// distributes the source's rules to the modules their MID names.  The new
// rules are built apart and swapped in, so a failure leaves the module as it
// was.  `capacity` is the number of rules the module may hold afterwards; a
// set above it is refused with 0x80070057.  The caller holds the object lock.
int32_t SetTableModuleRules(RuleTable* table, RuleArray* source, uint32_t moduleId,
                            size_t capacity = kMaxMergedRules);

// Empties every module of the table and moves each rule of `source` to the
// module its MID names (rules of unknown MIDs stay in `source`).  0.
// `modules` is the module table snapshot the caller works with.
int32_t DistributeFilterRules(RuleTable* table, RuleArray* source, const ModuleTable& modules = FullModuleTable());

// Appends copies of every module's rules, modules in the row order of the
// full module table (the caller's snapshot); with `whiteList` the copies
// carry MID 5.
int32_t ConcatenateModuleRules(const RuleTable& table, bool whiteList, RuleArray* destination,
                               const ModuleTable& modules = FullModuleTable());

// 0 when the two rules are the same, 0x80004005 when they differ,
// 0x80070057 when one is missing.
int32_t IsSameFilterRule(const FilterRule* first, const FilterRule* second);

// True when both arrays hold the same rules in the same order.
bool SameRules(const RuleArray& first, const RuleArray& second);

// Releases every entry and empties the table.  0, or 0x80070057.
int32_t DestroyRuleTable(RuleTable* table);

// The number of rules the table holds, all modules together.
size_t RuleCount(const RuleTable& table);

enum class RuleTableKind { kNormal, kWhiteList };

// The table that the flags choose: the white list with VEX_RULE_FLAG_WHITELIST.
inline RuleTableKind TableForFlags(uint32_t flags) {
    return (flags & 2u) ? RuleTableKind::kWhiteList : RuleTableKind::kNormal;
}

class ModuleRuleStore {
public:
    // Modules whose stored rules a Replace changed, told while the object
    // lock is still held (the announcement comes from here).
    using ChangedFn = std::function<void(const std::vector<uint32_t>& modules)>;

    // Both tables hold one empty RuleArray per module of the full module table.
    ModuleRuleStore();
    ~ModuleRuleStore();
    ModuleRuleStore(const ModuleRuleStore&) = delete;
    ModuleRuleStore& operator=(const ModuleRuleStore&) = delete;

    // Sets (source given) or releases (source null) one module's rules in
    // one table, or distributes the source's rules with VEX_MODULE_ALL.  A
    // change that would leave more rules in both tables than one driver set
    // takes is refused with 0x80070057 before anything is stored.
    int32_t Replace(RuleTableKind kind, RuleArray* source, uint32_t moduleId, const ChangedFn& changed = {});

    // Writes one module's stored rules as a RuleBuffer.  *found is false
    // (and 0 returned) when the table has no entry for the module.
    int32_t Serialize(RuleTableKind kind, uint32_t moduleId, void* buffer, uint32_t size, uint32_t* needed,
                      bool* found);

    // The merged set: copies of every module's white-list rules (MID 5),
    // then of every module's normal rules; modules in table row order.
    int32_t Merge(RuleArray* destination);

    // The merged set without copies, for writing it: runs fn(set) under the
    // object lock with the stored rules themselves in the order of Merge, the
    // white-list rules written with MID 5, and logs what Merge logs.  Stored
    // rules passed validation already, and validating them again changes
    // nothing, so the set is written as Merge's copies would be.  False, with
    // nothing logged and fn not run, when a stored rule is one that
    // validation would still change or drop: only Merge gives that set.
    bool WithMergedRules(const std::function<void(const SettledRuleSet&)>& fn);

    // Runs fn(table) under the object lock; for the rule cache and checks.
    template <class Fn>
    auto WithTable(RuleTableKind kind, Fn&& fn) {
        plat::LockGuard hold(lock_);
        return fn(Table(kind));
    }
    // Runs fn(table, other) under the object lock: the table `kind` names
    // and the other one, for work whose limit spans both tables.
    template <class Fn>
    auto WithTables(RuleTableKind kind, Fn&& fn) {
        plat::LockGuard hold(lock_);
        const bool white = kind == RuleTableKind::kWhiteList;
        return fn(white ? whiteList_ : normal_, white ? normal_ : whiteList_);
    }

    // Releases every rule and empties both tables (object destruction).
    void TearDown();

private:
    RuleTable& Table(RuleTableKind kind) { return kind == RuleTableKind::kWhiteList ? whiteList_ : normal_; }
    size_t StoredRules() const;

    plat::Mutex lock_;  // the object lock
    RuleTable normal_;
    RuleTable whiteList_;
};

}  // namespace vex
