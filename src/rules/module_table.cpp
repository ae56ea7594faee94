// The process-wide module tables and the lookups between module names and
// module ids.
//
// The full table can be replaced at run time while other threads look names
// up without a lock.  Readers load the current table through an atomic
// pointer; a replaced table is retired, never freed, so a reference that a
// reader obtained stays valid for the life of the process.  Replacements are
// rare (one per module configuration load), so the retired tables cost
// little.
#include <atomic>
#include <list>

#include "platform/sync.h"
#include "rules/module_table.h"
#include "support/log.h"

namespace vex {

namespace {

constexpr uint32_t kUnknownModule = 0xFFFFFFFFu;
constexpr uint32_t kAllModules = 0xFFFFFFFEu;

ModuleTable MakeBuiltInTable() {
    return {
        {kSuperModuleName, kSuperModuleId}, {u"netoutmgr.module", 7}, {u"edr.module", 6}, {u"fw.module", 1},
        {u"arp.module", 2},   {u"nd.module", 3},        {u"ips.module", 4},
    };
}

ModuleTable MakeFullTable() {
    ModuleTable table = MakeBuiltInTable();
    for (uint32_t n = 1; n <= 16; ++n) {
        std::string name = std::to_string(n) + ".custom.module";
        table.push_back({WString(name.begin(), name.end()), 239 + n});
    }
    return table;
}

struct FullTableState {
    plat::Mutex replaceMutex;
    std::list<ModuleTable> tables;  // every table ever installed; the last is current
    std::atomic<const ModuleTable*> current{nullptr};

    FullTableState() {
        tables.push_back(MakeFullTable());
        current.store(&tables.back(), std::memory_order_release);
    }
};

FullTableState& FullState() {
    static FullTableState state;
    return state;
}

// Both tables are built when the library is loaded.
const bool kTablesBuilt = (BuiltInModuleTable(), FullState(), true);

}  // namespace

const ModuleTable& BuiltInModuleTable() {
    static const ModuleTable table = MakeBuiltInTable();
    return table;
}

const ModuleTable& FullModuleTable() {
    return *FullState().current.load(std::memory_order_acquire);
}

void ReplaceFullModuleTable(ModuleTable table) {
    FullTableState& state = FullState();
    plat::LockGuard lock(state.replaceMutex);
    state.tables.push_back(std::move(table));
    state.current.store(&state.tables.back(), std::memory_order_release);
}

uint32_t ModuleIdFromName(const char16_t* name) {
    if (!name) {
        VEX_LOG_ERROR(u"%u\n", __LINE__);
        return kUnknownModule;
    }
    const std::u16string_view wanted(name);
    for (const ModuleEntry& entry : FullModuleTable()) {
        if (entry.Name == wanted) return entry.Id;
    }
    return kUnknownModule;
}

uint32_t ModuleIdFromNameOrAll(const char16_t* name) {
    if (!name) {
        VEX_LOG_ERROR(u"%u\n", __LINE__);
        return kUnknownModule;
    }
    if (std::u16string_view(name) == u"all") return kAllModules;
    return ModuleIdFromName(name);
}

WString ModuleNameFromId(uint32_t id) { return ModuleNameFromId(FullModuleTable(), id); }

WString ModuleNameFromId(const ModuleTable& modules, uint32_t id) {
    for (const ModuleEntry& entry : modules) {
        if (entry.Id == id) return entry.Name;
    }
    return WString();
}

}  // namespace vex
