// The module rule store: the normal and the white-list rule table of the
// control object, one owned RuleArray per module, guarded by the object lock.
//
// The table operations below (AddFilterRules ... DestroyRuleTable) work on
// the tables and arrays they are given; ModuleRuleStore owns both tables and
// the object lock and offers what the rule operations need: replace a
// module's rules, read them, merge every module into one set.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "platform/sync.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"

namespace vex {

// A rule table: one owned RuleArray per module, by ModuleId, ascending.
using RuleTable = std::map<uint32_t, std::unique_ptr<RuleArray>>;

// Copies every rule of `source` to the end of `destination` (flags: with
// VEX_RULE_FLAG_WHITELIST the copies carry MID 5), adds the private ARP rule
// when a source rule asks for it, and validates the whole destination.
// 0, 1 when validation dropped rules, 0x80070057 for a missing array,
// 0x8007000E when a copy cannot be made (the destination then keeps the
// rules it held before the call), or a negative validation result.
int32_t AddFilterRules(RuleArray* destination, const RuleArray* source, uint32_t flags);

// AddFilterRules without copies: the source's rules themselves move to
// `destination` (the source is left empty), their log records dropped as a
// copy drops them, then the private ARP rule and validation as there.  The
// destination ends as AddFilterRules would leave it.
int32_t TakeFilterRules(RuleArray* destination, RuleArray* source);

// Replaces module `moduleId`'s rules in `table` with validated copies of
// `source` (with `take`, the source's own rules: the source is left empty),
// or releases them when `source` is null; with VEX_MODULE_ALL distributes the
// source's rules to the modules their MID names.  The new rules are built
// apart and swapped in, so a failure leaves the module as it was.
// `capacity` is the number of rules the module may hold afterwards; a set
// above it is refused with 0x80070057.  The caller holds the object lock.
// With `replaced`, the rules the module held before a replacement are handed
// there instead of released, so that the caller can release them once it has
// let go of its lock.
int32_t SetTableModuleRules(RuleTable* table, RuleArray* source, uint32_t moduleId,
                            size_t capacity = kMaxMergedRules, bool take = false,
                            std::unique_ptr<RuleArray>* replaced = nullptr);

// Empties every module of the table and moves each rule of `source` to the
// module its MID names (rules of unknown MIDs stay in `source`).  0.
// `modules` is the module table snapshot the caller works with; with
// `previous`, the table's old sets are handed there instead of released.
// A failed allocation throws and leaves the table and the source as they
// were.
int32_t DistributeFilterRules(RuleTable* table, RuleArray* source, const ModuleTable& modules = FullModuleTable(),
                              RuleTable* previous = nullptr);

// Appends copies of every module's rules, modules in the row order of the
// full module table (the caller's snapshot); with `whiteList` the copies
// carry MID 5.
int32_t ConcatenateModuleRules(const RuleTable& table, bool whiteList, RuleArray* destination,
                               const ModuleTable& modules = FullModuleTable());

// Releases every entry and empties the table.  0, or 0x80070057.
int32_t DestroyRuleTable(RuleTable* table);

// The number of rules the table holds, all modules together.
size_t RuleCount(const RuleTable& table);

enum class RuleTableKind { kNormal, kWhiteList };

// The table that the flags choose: the white list with VEX_RULE_FLAG_WHITELIST.
inline RuleTableKind TableForFlags(uint32_t flags) {
    return (flags & VEX_RULE_FLAG_WHITELIST) ? RuleTableKind::kWhiteList : RuleTableKind::kNormal;
}

class ModuleRuleStore {
public:
    // Modules whose stored rules a Replace changed, told while the object
    // lock is still held (the announcement comes from here).
    using ChangedFn = std::function<void(const std::vector<uint32_t>& modules)>;

    // Both tables hold one empty RuleArray per module of the full module table.
    // `mostRules` is what both tables may hold together: one driver set (a
    // smaller bound lets a fuzz target cross it with a few rules).
    explicit ModuleRuleStore(size_t mostRules = kMaxMergedRules);
    ~ModuleRuleStore();
    ModuleRuleStore(const ModuleRuleStore&) = delete;
    ModuleRuleStore& operator=(const ModuleRuleStore&) = delete;

    // Sets (source given) or releases (source null) one module's rules in
    // one table, or distributes the source's rules with VEX_MODULE_ALL.  A
    // change that would leave more rules in both tables than one driver set
    // takes is refused with 0x80070057 before anything is stored.  With
    // `take` the source's own rules are stored (see TakeFilterRules): the
    // source is left empty, or holds the rules of no module with
    // VEX_MODULE_ALL.
    int32_t Replace(RuleTableKind kind, RuleArray* source, uint32_t moduleId, const ChangedFn& changed = {},
                    bool take = false);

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
    // rules passed validation once, but Merge validates its copies again,
    // which may still change a rule (a port end clamped to "any" opens its
    // side wholly) or drop it.  So the set is lent only when validation
    // keeps every stored rule as it stands (ValidationKeepsCopy, looked at
    // once per module stamp), and is then written as Merge's copies would
    // be.  Otherwise false, with nothing logged and fn not run: only Merge
    // gives that set.  The set carries the stamps of its rules: a rule keeps
    // its stamp while it stays stored unchanged.
    bool WithMergedRules(const std::function<void(const SettledRuleSet&)>& fn);

    // Fills each module of one table with the rules of a cache document
    // that name it, taking them out of `document` (what stays there names no
    // module of the table).  A module whose rules would bring both tables
    // together above one driver set is left empty, with its message.  The
    // modules whose rules changed are told to `changed`.  The modules in
    // `incomplete` (ascending) had rules the document could not give whole:
    // they are left empty, never loaded in part.
    void LoadTable(RuleTableKind kind, RuleArray& document, const std::vector<uint32_t>& incomplete = {},
                   const ChangedFn& changed = {});

    // Copies of what a save writes: module `moduleId`'s rules of one table,
    // or with VEX_MODULE_ALL every module's rules in table order, appended to
    // `copy`.  kNoEntry and kNoRules tell that the table has no entry for
    // the module, or one without a RuleArray; else the copy's result.
    enum class CopyOutcome { kCopied, kNoEntry, kNoRules };
    CopyOutcome CopyForSave(RuleTableKind kind, uint32_t moduleId, RuleArray* copy, int32_t* result);

    // Releases every rule and empties both tables (object destruction).
    void TearDown();

private:
    friend struct ModuleRuleStoreTestAccess;  // tests look at and build tables through it

    RuleTable& Table(RuleTableKind kind) { return kind == RuleTableKind::kWhiteList ? whiteList_ : normal_; }
    // Stamps of the stored rules (SettledRuleSet): each module of each table
    // has one, made new whenever its rules may have changed; a rule's stamp
    // is its module's with the rule's place in the module.  Stamps are
    // unique in the process, so a buffer written from another store never
    // passes for this one's.
    static constexpr size_t kStampedModules = 256;  // module numbers are 8 bits
    void Restamp(RuleTableKind kind, uint32_t moduleId);
    void RestampTable(RuleTableKind kind);
    void RestampAll();
    uint64_t RuleStamp(RuleTableKind kind, uint32_t moduleId, size_t index) const;
    // Appends one table's stored rules to `set` in merge order (modules in
    // the row order of `modules`) with their stamps.  False when a rule is
    // not settled, or an entry has no RuleArray (the merge fails on it).
    bool LendTable(RuleTableKind kind, const ModuleTable& modules, SettledRuleSet* set);
    size_t StoredRules() const;
    // The rules that may still be stored beside the `held` rules of both
    // tables together: one driver set takes mostRules_.
    size_t RulesLeft(size_t held) const { return mostRules_ - std::min(mostRules_, held); }

    const size_t mostRules_;
    plat::Mutex lock_;  // the object lock
    RuleTable normal_;
    RuleTable whiteList_;
    uint64_t stamps_[2][kStampedModules] = {};
    // Settled, as in SettledRuleSet: kept by validation as they stand.  The
    // stamp under which each module's rules were all found settled
    // (LendTable); 0: never.
    uint64_t settledStamps_[2][kStampedModules] = {};
};

}  // namespace vex
