// The module rule store and its table operations.
#include "store/module_rule_store.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "VEXNfDrvCtrlIO.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "rules/rule_dump.h"
#include "rules/validate.h"
#include "support/log.h"

namespace vex {

namespace {

// A bit mask, not a value to compare with: an Action of 5 (4 + 1) asks for the private ARP rule,
// an Action of 3 does not.
constexpr uint16_t kActionWantsPrivateArp = 4;

std::unique_ptr<RuleArray> NewRuleArray() {
    auto array = std::make_unique<RuleArray>();
    InitRuleArray(array.get());
    return array;
}

// Copies of the source's rules into `copies`; false when one cannot be made.
bool CopyRules(const RuleArray& source, uint32_t flags, RuleSequence* copies, bool* wantsPrivateArp) {
    for (const FilterRule* rule : source.Rules) {
        if (!rule) continue;
        if (rule->Action & kActionWantsPrivateArp) *wantsPrivateArp = true;
        std::unique_ptr<FilterRule> copy(new (std::nothrow) FilterRule());
        if (!copy) {
            VEX_LOG_ERROR(u"%u allocate filter rule error\n", __LINE__);
            return false;
        }
        try {
            if (CopyFilterRule(copy.get(), rule) < 0) {
                VEX_LOG_ERROR(u"%u copy filter rule error\n", __LINE__);
                return false;
            }
            if (flags & VEX_RULE_FLAG_WHITELIST) copy->MID = kSuperModuleId;
            copies->push_back(copy.get());
        } catch (const std::bad_alloc&) {
            VEX_LOG_ERROR(u"%u copy filter rule error\n", __LINE__);
            return false;
        }
        // Given up only now that the sequence holds the pointer. Released before push_back, the
        // copy would leak when push_back throws; kept longer, it would be freed twice.
        copy.release();
    }
    return true;
}

// A module of the full module table without an entry in a table.
void LogMissingModule(bool whiteList, uint32_t moduleId) {
    if (whiteList)
        VEX_LOG_ERROR(u"%u find filter rules for module:%d error\n", __LINE__, static_cast<int>(moduleId));
    else
        VEX_LOG_ERROR(u"%u find module id:%d rules error\n", __LINE__, static_cast<int>(moduleId));
}

}  // namespace

// Works in two stages, copies first and destination second, so that running out of memory midway
// never leaves half a set appended. The source is only read and keeps its own rules.
int32_t AddFilterRules(RuleArray* destination, const RuleArray* source, uint32_t flags) {
    if (!source || !destination) {
        VEX_LOG_ERROR(u"%u invalid parameter\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    InitRuleArray(destination);
    RuleSequence copies;
    bool wantsPrivateArp = false;
    bool copied = CopyRules(*source, flags, &copies, &wantsPrivateArp);
    if (copied) {
        try {
            // One insert at the end for all the copies: if the vector cannot grow, it throws with
            // its contents unchanged, and the copies are still owned only by the local sequence.
            // After success the sequence merely goes out of scope, since the destination now owns
            // the rules.
            destination->Rules.insert(destination->Rules.end(), copies.begin(), copies.end());
        } catch (const std::bad_alloc&) {
            VEX_LOG_ERROR(u"%u allocate filter rule error\n", __LINE__);
            copied = false;
        }
    }
    if (!copied) {
        // A partial set is not a success: the destination keeps what it held.
        ReleaseFilterRulesEx(&copies);
        return VEX_E_OUTOFMEMORY;
    }
    // Validation runs over the whole destination, so a result of 1 can also come from rules that
    // were there before this call. A negative result takes nothing back here: the appended copies
    // are not removed, and callers that need the old state must build in a separate array, as
    // SetTableModuleRules does.
    const int32_t result = CompleteRuleArray(destination, !destination->Rules.empty() && wantsPrivateArp);
    if (result < 0) VEX_LOG_ERROR(u"%u verify filter rule error\n", __LINE__);
    return result;
}

// Expects a destination without rules. The sequences are swapped, not appended, so rules already
// in the destination would end up in the source instead of staying beside the new ones.
int32_t TakeFilterRules(RuleArray* destination, RuleArray* source) {
    if (!source || !destination) {
        VEX_LOG_ERROR(u"%u invalid parameter\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    InitRuleArray(destination);
    // The source's rules become the destination's as a copy would make
    // them: missing rules left out, the driver's log records dropped.
    // Nothing here allocates.
    destination->Rules.swap(source->Rules);
    RuleSequence& rules = destination->Rules;
    // Must come before the loop below, which dereferences every pointer without a check.
    rules.erase(std::remove(rules.begin(), rules.end(), nullptr), rules.end());
    bool wantsPrivateArp = false;
    for (FilterRule* rule : rules) {
        if (rule->Action & kActionWantsPrivateArp) wantsPrivateArp = true;
        // Swapping with an empty vector also gives the log memory back, which clear() would not
        // do.
        std::vector<LogRecord>().swap(rule->Logs);
    }
    const int32_t result = CompleteRuleArray(destination, !rules.empty() && wantsPrivateArp);
    if (result < 0) VEX_LOG_ERROR(u"%u verify filter rule error\n", __LINE__);
    return result;
}

// Checks run from the table down to the stored array, and nothing is changed until they have
// passed. The distributing branch is different from the rest: it uses neither capacity, take nor
// replaced, and adds and validates nothing, so a caller going that way has to bound the total
// itself, as ModuleRuleStore::Replace does.
int32_t SetTableModuleRules(RuleTable* table, RuleArray* source, uint32_t moduleId, size_t capacity,
                            bool take, std::unique_ptr<RuleArray>* replaced) {
    if (!table) return VEX_E_INVALIDARG;
    if (source && moduleId == VEX_MODULE_ALL) return DistributeFilterRules(table, source);

    auto entry = table->find(moduleId);
    if (entry == table->end()) {
        if (source)
            VEX_LOG_ERROR(u"%u can not found rules for module:%u\n", __LINE__, moduleId);
        else
            VEX_LOG_ERROR(u"%u can not found rules for module id:%u\n", __LINE__, moduleId);
        return VEX_E_INVALIDARG;
    }
    if (!entry->second) {
        VEX_LOG_ERROR(u"%u filter rules is null for module:%u\n", __LINE__, moduleId);
        return VEX_E_INVALIDARG;
    }
    RuleArray& stored = *entry->second;
    // A null source means release. The entry and its RuleArray stay in the table, so the module
    // can be set again later.
    if (!source) {
        const int32_t released = ReleaseFilterRules(&stored);
        if (released < 0) VEX_LOG_ERROR(u"%u release filter rules\n", __LINE__);
        return released < 0 ? released : VEX_S_OK;
    }
    // Setting a module to its own array changes nothing. Without this exit, take would empty the
    // stored rules before the replacement is accepted, and a refusal would lose them.
    if (source == &stored) return VEX_S_OK;

    std::unique_ptr<RuleArray> replacement = NewRuleArray();
    const int32_t added = take ? TakeFilterRules(replacement.get(), source) : AddFilterRules(replacement.get(), source, 0);
    if (added < 0) {
        VEX_LOG_ERROR(u"%u add filter rules error\n", __LINE__);
        return added;
    }
    // Measured after validation, so rejected rules do not count and an added private ARP rule
    // does. With capacity 5, six source rules of which one is rejected still fit. With take the
    // source is already empty here, so a refused set goes with the replacement and cannot be tried
    // again.
    if (replacement->Rules.size() > capacity) {
        VEX_LOG_ERROR(u"%u too many filter rules for module:%u, %u rules left for the driver\n", __LINE__,
                      moduleId, static_cast<uint32_t>(capacity));
        return VEX_E_INVALIDARG;
    }
    std::swap(stored.Rules, replacement->Rules);  // the old rules go with `replacement`
    if (replaced) *replaced = std::move(replacement);
    return added;
}

// Rules move as they are, without copying or validation. Every module of the table gets a fresh
// set, so a module that no source rule names ends up empty. A known module without an entry gains
// one.
int32_t DistributeFilterRules(RuleTable* table, RuleArray* source, const ModuleTable& modules, RuleTable* previous) {
    if (!table || !source) return VEX_E_INVALIDARG;
    // Everything that allocates is done aside first, with the rules still
    // owned by the source alone: a failed allocation throws with the table
    // and the source as they were.  The hand-over below cannot fail, so no
    // rule is ever owned twice.
    RuleTable next;
    for (const auto& entry : *table) next.emplace(entry.first, NewRuleArray());
    std::map<uint32_t, RuleSequence> moved;
    RuleSequence unknown;
    // Room for the worst case, every rule unknown. Missing rules are put there too, so the source
    // keeps its null places.
    unknown.reserve(source->Rules.size());
    for (FilterRule* rule : source->Rules) {
        if (!rule || ModuleNameFromId(modules, rule->MID).empty()) {
            unknown.push_back(rule);
            continue;
        }
        std::unique_ptr<RuleArray>& target = next[rule->MID];
        if (!target) target = NewRuleArray();
        moved[rule->MID].push_back(rule);
    }
    // Each id in moved had its array made in the loop above, so find cannot miss, and the swaps
    // only exchange pointers. The rules keep their source order within each module.
    for (auto& entry : moved) next.find(entry.first)->second->Rules.swap(entry.second);  // ownership moves
    source->Rules.swap(unknown);
    table->swap(next);  // the old sets go with `next`
    if (previous) previous->swap(next);
    return VEX_S_OK;
}

// Follows the rows of the module table, not the ascending ids of the map, and rules stored under
// an id without a row are left out. A missing entry is only logged, but an entry without an array
// makes AddFilterRules fail and ends the merge, with the modules appended so far still in the
// destination.
int32_t ConcatenateModuleRules(const RuleTable& table, bool whiteList, RuleArray* destination,
                               const ModuleTable& modules) {
    int32_t result = VEX_S_OK;
    for (const ModuleEntry& module : modules) {
        auto entry = table.find(module.Id);
        if (entry == table.end()) {
            LogMissingModule(whiteList, module.Id);
            continue;
        }
        result = AddFilterRules(destination, entry->second.get(), whiteList ? VEX_RULE_FLAG_WHITELIST : 0);
        if (result < 0) {
            VEX_LOG_ERROR(u"%u add filter rules error\n", __LINE__);
            return result;
        }
    }
    return result;
}

// Counts places, so a null rule in a sequence counts as well.
size_t RuleCount(const RuleTable& table) {
    size_t count = 0;
    for (const auto& entry : table)
        if (entry.second) count += entry.second->Rules.size();
    return count;
}

int32_t DestroyRuleTable(RuleTable* table) {
    if (!table) return VEX_E_INVALIDARG;
    for (auto& entry : *table) {
        if (entry.second) ReleaseFilterRules(entry.second.get());
        entry.second.reset();
    }
    table->clear();
    return VEX_S_OK;
}

// --- ModuleRuleStore ---------------------------------------------------------

namespace {

// Module stamps, unique in the process; 0 is never given.
uint64_t NewModuleStamp() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

void ModuleRuleStore::Restamp(RuleTableKind kind, uint32_t moduleId) {
    // The comparison serves as the row index: 0 for the normal table, 1 for the white list. Ids of
    // 256 and above have no stamp and are left alone.
    if (moduleId < kStampedModules) stamps_[kind == RuleTableKind::kWhiteList][moduleId] = NewModuleStamp();
}

void ModuleRuleStore::RestampTable(RuleTableKind kind) {
    for (uint32_t id = 0; id < kStampedModules; ++id) Restamp(kind, id);
}

void ModuleRuleStore::RestampAll() {
    RestampTable(RuleTableKind::kNormal);
    RestampTable(RuleTableKind::kWhiteList);
}

uint64_t ModuleRuleStore::RuleStamp(RuleTableKind kind, uint32_t moduleId, size_t index) const {
    // A module holds at most one driver set; the place takes the low 9 bits.
    if (moduleId >= kStampedModules || index >= 512) return 0;
    // Module stamp 3 and place 5 give 3 * 512 + 5 = 1541. Places stop at 511 because 512 would
    // spill into the stamp bits and look like another stamp. As module stamps start at 1, a real
    // result is at least 512 and cannot be mistaken for the 0 of an unstamped rule.
    return (stamps_[kind == RuleTableKind::kWhiteList][moduleId] << 9) | index;
}

ModuleRuleStore::ModuleRuleStore(size_t mostRules) : mostRules_(mostRules) {
    for (const ModuleEntry& module : FullModuleTable()) {
        normal_[module.Id] = NewRuleArray();
        whiteList_[module.Id] = NewRuleArray();
    }
    // Also needed for LendTable: the settled stamps start at 0, and module stamps left at 0 would
    // match them and make unchecked rules pass as settled.
    RestampAll();
}

ModuleRuleStore::~ModuleRuleStore() { TearDown(); }

// May run more than once, as the destructor calls it again. The entries go too, so setting one
// module's rules afterwards fails with VEX_E_INVALIDARG.
void ModuleRuleStore::TearDown() {
    plat::LockGuard hold(lock_);
    DestroyRuleTable(&normal_);
    DestroyRuleTable(&whiteList_);
    RestampAll();
}

// Takes no lock itself; the caller must hold lock_, as both tables are read.
size_t ModuleRuleStore::StoredRules() const { return RuleCount(normal_) + RuleCount(whiteList_); }

int32_t ModuleRuleStore::Replace(RuleTableKind kind, RuleArray* source, uint32_t moduleId, const ChangedFn& changed,
                                 bool take) {
    // Old rules are released after the lock is let go: callers storing
    // other modules' rules at the same moment need not wait for that.
    std::unique_ptr<RuleArray> replaced;
    RuleTable before;
    plat::LockGuard hold(lock_);
    RuleTable& table = Table(kind);
    std::vector<uint32_t> modules;

    if (source && moduleId == VEX_MODULE_ALL) {
        // Each rule goes to the module its MID names: check the total first,
        // then keep the old sets to tell which modules changed.
        const ModuleTable& snapshot = FullModuleTable();  // one for counting and distributing
        size_t incoming = 0;
        for (const FilterRule* rule : source->Rules)
            if (rule && !ModuleNameFromId(snapshot, rule->MID).empty()) ++incoming;
        // The table's present rules are left out because the distribution replaces them all. With
        // a bound of 10 and 4 rules in the other table, 6 incoming rules pass and 7 are refused.
        // The subtraction cannot wrap, since StoredRules includes this table.
        const size_t others = StoredRules() - RuleCount(table);
        if (incoming > RulesLeft(others)) {
            VEX_LOG_ERROR(u"%u too many filter rules:%u(>%u)\n", __LINE__, static_cast<uint32_t>(incoming + others),
                          static_cast<uint32_t>(mostRules_));
            return VEX_E_INVALIDARG;
        }
        // Each incoming rule can add at most one new entry, so 8 entries and 3 rules need at most
        // 11 places. Reserving before the distribution keeps push_back from throwing once the
        // table has changed.
        modules.reserve(table.size() + incoming);
        DistributeFilterRules(&table, source, snapshot, &before);
        RestampTable(kind);
        for (auto& entry : table) {
            // Stands in for the old set of a module that had no entry before, so such a module is
            // reported only if it now has rules.
            static const RuleArray kEmpty;
            auto old = before.find(entry.first);
            const RuleArray& was = old == before.end() || !old->second ? kEmpty : *old->second;
            if (!entry.second || !SameRules(was, *entry.second)) modules.push_back(entry.first);
        }
        if (changed && !modules.empty()) changed(modules);
        return VEX_S_OK;
    }

    auto entry = table.find(moduleId);
    // Read before the call below, which may empty the module. It serves twice: these rules do not
    // count against the new set, and it tells whether a release had anything to release. With a
    // bound of 10, 8 rules stored and 3 of them here, the module may hold 10 - 5 = 5.
    const size_t held = entry != table.end() && entry->second ? entry->second->Rules.size() : 0;
    modules.reserve(1);  // nothing may fail once the module changed
    const int32_t result =
        SetTableModuleRules(&table, source, moduleId, RulesLeft(StoredRules() - held), take, &replaced);
    // Done even after a failure. A needless new stamp only costs another check in LendTable, while
    // a missed one would let changed rules pass as already settled.
    Restamp(kind, moduleId);
    // Setting a module's rules is announced always; releasing them only when
    // there were rules to release.
    if (result >= 0 && (source || held > 0)) modules.push_back(moduleId);
    if (changed && !modules.empty()) changed(modules);
    return result;
}

void ModuleRuleStore::LoadTable(RuleTableKind kind, RuleArray& document, const std::vector<uint32_t>& incomplete,
                                const ChangedFn& changed) {
    plat::LockGuard hold(lock_);
    RuleTable& table = Table(kind);
    RestampTable(kind);
    // What this table may hold in total, because all its old rules are replaced in the loop. The
    // rules of the other table are already taken off.
    const size_t budget = RulesLeft(StoredRules() - RuleCount(table));
    std::vector<uint32_t> modules;
    size_t loaded = 0;
    for (auto& entry : table) {
        const uint32_t id = entry.first;
        if (!entry.second) {
            VEX_LOG_ERROR(u"%u filter rules for module:%u is null error\n", __LINE__, id);
            continue;
        }
        RuleArray& stored = *entry.second;
        RuleArray before;  // the old rules, released when the entry is done
        before.Rules.swap(stored.Rules);

        RuleArray mine;
        // Moves this module's rules to the end and keeps the order within both groups, so the
        // rules are stored in document order. Null rules stay in the front part and so remain in
        // the document.
        auto split = std::stable_partition(document.Rules.begin(), document.Rules.end(),
                                           [id](const FilterRule* rule) { return !rule || rule->MID != id; });
        mine.Rules.assign(split, document.Rules.end());  // ownership moves to `mine`
        document.Rules.erase(split, document.Rules.end());
        // The stored array was emptied by the swap above, so the validated copies become its whole
        // content. The originals in mine go at the end of this round.
        if (!mine.Rules.empty() && AddFilterRules(&stored, &mine, 0) < 0)
            VEX_LOG_ERROR(u"%u add filter rules error\n", __LINE__);

        if (std::binary_search(incomplete.begin(), incomplete.end(), id)) {
            VEX_LOG_ERROR(u"%u cached rules of module %s(%u) left out: the file holds more rules than the driver takes\n",
                          __LINE__, ModuleNameFromId(id).c_str(), id);
            ReleaseFilterRules(&stored);
        } else if (loaded + stored.Rules.size() > budget) {
            VEX_LOG_ERROR(u"%u cached rules of module %s(%u) left out: %u rules, %u left for the driver\n", __LINE__,
                          ModuleNameFromId(id).c_str(), id, static_cast<uint32_t>(stored.Rules.size()),
                          static_cast<uint32_t>(budget - loaded));
            ReleaseFilterRules(&stored);
        }
        loaded += stored.Rules.size();
        if (!SameRules(before, stored)) modules.push_back(id);
    }
    if (changed && !modules.empty()) changed(modules);
}

ModuleRuleStore::CopyOutcome ModuleRuleStore::CopyForSave(RuleTableKind kind, uint32_t moduleId, RuleArray* copy,
                                                          int32_t* result) {
    plat::LockGuard hold(lock_);
    RuleTable& table = Table(kind);
    *result = VEX_S_OK;
    if (moduleId == VEX_MODULE_ALL) {
        // After the first failure the remaining modules are skipped, yet the outcome is still
        // kCopied: the caller has to look at the result as well. Entries without an array are
        // passed over here, unlike for a single module, where they give kNoRules.
        for (auto& entry : table)
            if (entry.second && *result >= 0) *result = AddFilterRules(copy, entry.second.get(), 0);
        return CopyOutcome::kCopied;
    }
    auto entry = table.find(moduleId);
    if (entry == table.end()) return CopyOutcome::kNoEntry;
    if (!entry->second) return CopyOutcome::kNoRules;
    *result = AddFilterRules(copy, entry->second.get(), 0);
    return CopyOutcome::kCopied;
}

int32_t ModuleRuleStore::Serialize(RuleTableKind kind, uint32_t moduleId, void* buffer, uint32_t size,
                                   uint32_t* needed, bool* found) {
    plat::LockGuard hold(lock_);
    RuleTable& table = Table(kind);
    auto entry = table.find(moduleId);
    *found = entry != table.end() && entry->second;
    if (!*found) return VEX_S_OK;
    // Must precede the writing and does not depend on its result: validation in place may change
    // or drop rules, and a rule may not keep its stamp across that.
    Restamp(kind, moduleId);  // the writer validates the stored rules in place
    return SerializeFilterRule(entry->second.get(), buffer, size, needed);
}

namespace {

// Logs every module of the full module table that the table has no entry
// for, as ConcatenateModuleRules does.
void LogMissingModules(const RuleTable& table, const ModuleTable& modules, bool whiteList) {
    for (const ModuleEntry& module : modules)
        if (table.find(module.Id) == table.end()) LogMissingModule(whiteList, module.Id);
}

bool SuperHoldsNormalRules(const RuleTable& normal) {
    auto super = normal.find(kSuperModuleId);
    return super != normal.end() && super->second && !super->second->Rules.empty();
}

}  // namespace

// On false the set may already hold some rules, so the caller has to discard it. The pointers are
// the stored rules themselves and are valid only while the lock is held.
bool ModuleRuleStore::LendTable(RuleTableKind kind, const ModuleTable& modules, SettledRuleSet* set) {
    const RuleTable& table = Table(kind);
    const size_t t = kind == RuleTableKind::kWhiteList;
    for (const ModuleEntry& module : modules) {
        auto entry = table.find(module.Id);
        if (entry == table.end()) continue;
        if (!entry->second) return false;
        const RuleSequence& stored = entry->second->Rules;
        // Stored rules change only with their module's stamp: rules found
        // settled under the present stamp are not looked at again.
        const bool stamped = module.Id < kStampedModules;
        const bool known = stamped && settledStamps_[t][module.Id] == stamps_[t][module.Id];
        for (size_t i = 0; i < stored.size(); ++i) {
            const FilterRule* rule = stored[i];
            if (!rule) continue;
            if (!known && !ValidationKeepsCopy(*rule)) return false;
            set->Rules.push_back(rule);
            // Uses the place in the stored sequence, not in the set: when a null rule is skipped,
            // the rules after it keep their own numbers.
            set->Stamps.push_back(RuleStamp(kind, module.Id, i));
        }
        // Recorded only once every rule of the module has passed; an early return leaves the old
        // mark, and the module is checked again next time.
        if (stamped) settledStamps_[t][module.Id] = stamps_[t][module.Id];
    }
    return true;
}

bool ModuleRuleStore::WithMergedRules(const std::function<void(const SettledRuleSet&)>& fn) {
    plat::LockGuard hold(lock_);
    const ModuleTable& modules = FullModuleTable();  // one snapshot for the whole merge
    SettledRuleSet set;
    if (!LendTable(RuleTableKind::kWhiteList, modules, &set)) return false;
    // Taken between the two tables, so it marks where the white-list rules end. With 3 white-list
    // and 7 normal rules it is 3 of 10, and only those first 3 are written with the MID set below.
    set.Overridden = set.Rules.size();
    set.Mid = kSuperModuleId;
    if (!LendTable(RuleTableKind::kNormal, modules, &set)) return false;
    // Merge's messages, in its order.
    LogMissingModules(whiteList_, modules, true);
    if (SuperHoldsNormalRules(normal_)) VEX_LOG_ERROR(u"super normal rules is must empty\n");
    LogMissingModules(normal_, modules, false);
    // Runs with lock_ still held, so a slow fn holds up every other operation on the store, and it
    // must not keep the rule pointers after it returns.
    fn(set);
    return true;
}

int32_t ModuleRuleStore::Merge(RuleArray* destination) {
    plat::LockGuard hold(lock_);
    // Both parts follow one snapshot of the module table.
    const ModuleTable& modules = FullModuleTable();
    int32_t result = ConcatenateModuleRules(whiteList_, true, destination, modules);
    if (result < 0) {
        VEX_LOG_ERROR(u"%u concatenate all white list module filter rules error\n", __LINE__);
        return result;
    }
    // Only a message: the rules found there are still merged with the other normal rules.
    if (SuperHoldsNormalRules(normal_)) VEX_LOG_ERROR(u"super normal rules is must empty\n");
    result = ConcatenateModuleRules(normal_, false, destination, modules);
    if (result < 0) VEX_LOG_ERROR(u"%u concatenate all module filter rules error\n", __LINE__);
    return result;
}

}  // namespace vex
