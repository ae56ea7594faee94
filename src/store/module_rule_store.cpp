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

constexpr uint16_t kActionWantsPrivateArp = 4;
constexpr uint8_t kSuperModule = 5;

std::unique_ptr<RuleArray> NewRuleArray() {
    auto array = std::make_unique<RuleArray>();
    InitRuleArray(array.get());
    return array;
}

// Copies of the source's rules, or null when one cannot be made.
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
            if (flags & VEX_RULE_FLAG_WHITELIST) copy->MID = kSuperModule;
            copies->push_back(copy.get());
        } catch (const std::bad_alloc&) {
            VEX_LOG_ERROR(u"%u copy filter rule error\n", __LINE__);
            return false;
        }
        copy.release();
    }
    return true;
}

bool SameKey(const WString& a, const WString& b) { return a == b; }

// A module of the full module table without an entry in a table.
void LogMissingModule(bool whiteList, uint32_t moduleId) {
    if (whiteList)
        VEX_LOG_ERROR(u"%u find filter rules for module:%d error\n", __LINE__, static_cast<int>(moduleId));
    else
        VEX_LOG_ERROR(u"%u find module id:%d rules error\n", __LINE__, static_cast<int>(moduleId));
}

template <class Entry, class Equal>
bool EveryEntryFound(const std::vector<Entry>& in, const std::vector<Entry>& from, Equal equal) {
    for (const Entry& b : from) {
        auto match = std::find_if(in.begin(), in.end(), [&](const Entry& a) { return SameKey(a.Key, b.Key); });
        if (match == in.end() || !equal(*match, b)) return false;
    }
    return true;
}

}  // namespace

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
    const int32_t result = CompleteRuleArray(destination, !destination->Rules.empty() && wantsPrivateArp);
    if (result < 0) VEX_LOG_ERROR(u"%u verify filter rule error\n", __LINE__);
    return result;
}

int32_t SetTableModuleRules(RuleTable* table, RuleArray* source, uint32_t moduleId, size_t capacity) {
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
    if (!source) {
        const int32_t released = ReleaseFilterRules(&stored);
        if (released < 0) VEX_LOG_ERROR(u"%u release filter rules\n", __LINE__);
        return released < 0 ? released : VEX_S_OK;
    }
    if (source == &stored) return VEX_S_OK;

    std::unique_ptr<RuleArray> replacement = NewRuleArray();
    const int32_t added = AddFilterRules(replacement.get(), source, 0);
    if (added < 0) {
        VEX_LOG_ERROR(u"%u add filter rules error\n", __LINE__);
        return added;
    }
    if (replacement->Rules.size() > capacity) {
        VEX_LOG_ERROR(u"%u too many filter rules for module:%u, %u rules left for the driver\n", __LINE__,
                      moduleId, static_cast<uint32_t>(capacity));
        return VEX_E_INVALIDARG;
    }
    std::swap(stored.Rules, replacement->Rules);  // the old rules go with `replacement`
    return added;
}

int32_t DistributeFilterRules(RuleTable* table, RuleArray* source, const ModuleTable& modules) {
    if (!table || !source) return VEX_E_INVALIDARG;
    for (auto& entry : *table)
        if (entry.second) ReleaseFilterRules(entry.second.get());
    RuleSequence unknown;
    for (FilterRule* rule : source->Rules) {
        if (!rule || ModuleNameFromId(modules, rule->MID).empty()) {
            unknown.push_back(rule);
            continue;
        }
        std::unique_ptr<RuleArray>& target = (*table)[rule->MID];
        if (!target) target = NewRuleArray();
        target->Rules.push_back(rule);  // ownership moves to the table
    }
    source->Rules.swap(unknown);
    return VEX_S_OK;
}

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

int32_t IsSameFilterRule(const FilterRule* a, const FilterRule* b) {
    if (!a || !b) return VEX_E_INVALIDARG;
    const bool scalars = a->Action == b->Action && a->Direction == b->Direction && a->Ethernet == b->Ethernet &&
                         a->Protocol == b->Protocol && a->liFlow == b->liFlow && a->MID == b->MID &&
                         a->ID == b->ID && a->Priority == b->Priority && a->DnsPort == b->DnsPort;
    const bool counts = a->Macs.size() == b->Macs.size() && a->IPs.size() == b->IPs.size() &&
                        a->Ports.size() == b->Ports.size() && a->Payloads.size() == b->Payloads.size() &&
                        a->DomainsList.size() == b->DomainsList.size() && a->Logs.size() == b->Logs.size();
    if (!scalars || !counts) return VEX_E_FAIL;

    const bool macs = EveryEntryFound(a->Macs, b->Macs, [](const MacRule& x, const MacRule& y) {
        return x.Record.Type == y.Record.Type && std::memcmp(x.Record.Src, y.Record.Src, 6) == 0 &&
               std::memcmp(x.Record.Dest, y.Record.Dest, 6) == 0 &&
               std::memcmp(x.Record.MacAddress, y.Record.MacAddress, 6) == 0 && x.Record.Ip == y.Record.Ip;
    });
    const bool ips = EveryEntryFound(a->IPs, b->IPs, [](const IpRange& x, const IpRange& y) {
        return x.ipv4AddrLow == y.ipv4AddrLow && x.ipv4AddrHigh == y.ipv4AddrHigh;
    });
    const bool ports = EveryEntryFound(a->Ports, b->Ports, [](const PortRange& x, const PortRange& y) {
        return x.localPortLow == y.localPortLow && x.localPortHigh == y.localPortHigh &&
               x.remotePortLow == y.remotePortLow && x.remotePortHigh == y.remotePortHigh;
    });
    const bool payloads = EveryEntryFound(a->Payloads, b->Payloads, [](const PayloadRule& x, const PayloadRule& y) {
        return x.Record.Offset == y.Record.Offset && x.Record.Depth == y.Record.Depth &&
               x.Record.Ctrl == y.Record.Ctrl && x.Record.Calc == y.Record.Calc && x.Record.Size == y.Record.Size &&
               x.Record.Size <= sizeof x.Record.Data && std::memcmp(x.Record.Data, y.Record.Data, x.Record.Size) == 0;
    });
    const bool domains = std::all_of(a->DomainsList.begin(), a->DomainsList.end(), [&](const WString& domain) {
        return std::find(b->DomainsList.begin(), b->DomainsList.end(), domain) != b->DomainsList.end();
    });
    return macs && ips && ports && payloads && domains ? VEX_S_OK : VEX_E_FAIL;
}

bool SameRules(const RuleArray& first, const RuleArray& second) {
    if (first.Rules.size() != second.Rules.size()) return false;
    for (size_t i = 0; i < first.Rules.size(); ++i)
        if (IsSameFilterRule(first.Rules[i], second.Rules[i]) != VEX_S_OK) return false;
    return true;
}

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

ModuleRuleStore::ModuleRuleStore() {
    for (const ModuleEntry& module : FullModuleTable()) {
        normal_[module.Id] = NewRuleArray();
        whiteList_[module.Id] = NewRuleArray();
    }
}

ModuleRuleStore::~ModuleRuleStore() { TearDown(); }

void ModuleRuleStore::TearDown() {
    plat::LockGuard hold(lock_);
    DestroyRuleTable(&normal_);
    DestroyRuleTable(&whiteList_);
}

size_t ModuleRuleStore::StoredRules() const { return RuleCount(normal_) + RuleCount(whiteList_); }

int32_t ModuleRuleStore::Replace(RuleTableKind kind, RuleArray* source, uint32_t moduleId, const ChangedFn& changed) {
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
        const size_t others = StoredRules() - RuleCount(table);
        if (incoming + others > kMaxMergedRules) {
            VEX_LOG_ERROR(u"%u too many filter rules:%u(>255)\n", __LINE__, static_cast<uint32_t>(incoming + others));
            return VEX_E_INVALIDARG;
        }
        std::map<uint32_t, RuleArray> before;
        for (auto& entry : table)
            if (entry.second) std::swap(before[entry.first].Rules, entry.second->Rules);
        DistributeFilterRules(&table, source, snapshot);
        for (auto& entry : table) {
            static const RuleArray kEmpty;
            auto old = before.find(entry.first);
            const RuleArray& was = old == before.end() ? kEmpty : old->second;
            if (!entry.second || !SameRules(was, *entry.second)) modules.push_back(entry.first);
        }
        if (changed && !modules.empty()) changed(modules);
        return VEX_S_OK;
    }

    auto entry = table.find(moduleId);
    const size_t held = entry != table.end() && entry->second ? entry->second->Rules.size() : 0;
    const size_t capacity = kMaxMergedRules - std::min(kMaxMergedRules, StoredRules() - held);
    const int32_t result = SetTableModuleRules(&table, source, moduleId, capacity);
    // Setting a module's rules is announced always; releasing them only when
    // there were rules to release.
    if (result >= 0 && (source || held > 0)) modules.push_back(moduleId);
    if (changed && !modules.empty()) changed(modules);
    return result;
}

int32_t ModuleRuleStore::Serialize(RuleTableKind kind, uint32_t moduleId, void* buffer, uint32_t size,
                                   uint32_t* needed, bool* found) {
    plat::LockGuard hold(lock_);
    RuleTable& table = Table(kind);
    auto entry = table.find(moduleId);
    *found = entry != table.end() && entry->second;
    if (!*found) return VEX_S_OK;
    return SerializeFilterRule(entry->second.get(), buffer, size, needed);
}

namespace {

// The stored rules of a table in merge order (modules in table row order),
// appended to `rules`.  False when a rule is not one validation keeps as it
// is, or an entry has no RuleArray (the merge fails on it).
bool BorrowModuleRules(const RuleTable& table, const ModuleTable& modules, std::vector<const FilterRule*>* rules) {
    for (const ModuleEntry& module : modules) {
        auto entry = table.find(module.Id);
        if (entry == table.end()) continue;
        if (!entry->second) return false;
        for (const FilterRule* rule : entry->second->Rules) {
            if (!rule) continue;
            if (!ValidationKeepsCopy(*rule)) return false;
            rules->push_back(rule);
        }
    }
    return true;
}

// Logs every module of the full module table that the table has no entry
// for, as ConcatenateModuleRules does.
void LogMissingModules(const RuleTable& table, const ModuleTable& modules, bool whiteList) {
    for (const ModuleEntry& module : modules)
        if (table.find(module.Id) == table.end()) LogMissingModule(whiteList, module.Id);
}

bool SuperHoldsNormalRules(const RuleTable& normal) {
    auto super = normal.find(kSuperModule);
    return super != normal.end() && super->second && !super->second->Rules.empty();
}

}  // namespace

bool ModuleRuleStore::WithMergedRules(const std::function<void(const SettledRuleSet&)>& fn) {
    plat::LockGuard hold(lock_);
    const ModuleTable& modules = FullModuleTable();  // one snapshot for the whole merge
    SettledRuleSet set;
    if (!BorrowModuleRules(whiteList_, modules, &set.Rules)) return false;
    set.Overridden = set.Rules.size();
    set.Mid = kSuperModule;
    if (!BorrowModuleRules(normal_, modules, &set.Rules)) return false;
    // Merge's messages, in its order.
    LogMissingModules(whiteList_, modules, true);
    if (SuperHoldsNormalRules(normal_)) VEX_LOG_ERROR(u"super normal rules is must empty\n");
    LogMissingModules(normal_, modules, false);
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
    if (SuperHoldsNormalRules(normal_)) VEX_LOG_ERROR(u"super normal rules is must empty\n");
    result = ConcatenateModuleRules(normal_, false, destination, modules);
    if (result < 0) VEX_LOG_ERROR(u"%u concatenate all module filter rules error\n", __LINE__);
    return result;
}

}  // namespace vex
