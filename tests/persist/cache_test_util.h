// Rules, folders and cache documents for the rule cache tests and their
// child process (no test framework here: the child uses it too).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "json/json_rules.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "rules/filter_rule.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "rules/validate.h"
#include "store/module_rule_store.h"

namespace cachetest {

// The path separator the platform's own paths use.
#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

inline std::string Join(const std::string& folder, const std::string& name) { return folder + kSeparator + name; }

// The sets of module 1 the saving child takes in turn: first IDs, and
// their size (each save reads, merges and writes about a megabyte).
constexpr int kCrashSetCount = 3;
constexpr uint32_t kCrashSets[kCrashSetCount] = {10000, 20000, 30000};
constexpr uint32_t kCrashRules = 60;
constexpr uint32_t kCrashEntries = 64;

// The folder `name` below `parent`, created.
inline std::string NewFolder(const std::string& parent, const std::string& name) {
    const std::string folder = Join(parent, name);
    plat::CreateFolders(plat::Utf8ToUtf16(folder));
    return folder;
}

// The library file a control object in `folder` would be.
inline std::u16string LibraryIn(const std::string& folder) {
    return plat::Utf8ToUtf16(Join(folder, "VEXNfDrvCtrlIO.dll"));
}

// A rule that validation keeps: module `mid`, ID `id`, `entries` address
// ranges, port ranges and domains (non-ASCII, so the text goes through UTF-8).
inline vex::FilterRule* MakeRule(uint8_t mid, uint32_t id, uint32_t entries = 1) {
    vex::FilterRule* rule = vex::NewFilterRule();
    rule->Action = 1 + (id % 2);
    rule->Direction = 1 + id % 3;
    rule->Ethernet = 0x0800;
    rule->Protocol = 6;
    rule->MID = mid;
    rule->ID = id;
    rule->Priority = id * 3;
    for (uint32_t i = 0; i < entries; ++i) {
        vex::IpRange ip;
        ip.ipv4AddrLow = 0x0A000001u + i * 256;
        ip.ipv4AddrHigh = ip.ipv4AddrLow + 200 + id % 50;
        ip.Key = vex::IpRangeKey(ip.ipv4AddrLow, ip.ipv4AddrHigh);
        rule->IPs.push_back(ip);
        vex::PortRange port;
        port.localPortLow = 1000 + i;
        port.localPortHigh = 2000 + i;
        port.remotePortLow = 80;
        port.remotePortHigh = 443 + id % 1000;
        port.Key = vex::PortRangeKey(port.localPortLow, port.localPortHigh, port.remotePortLow, port.remotePortHigh);
        rule->Ports.push_back(port);
        rule->DomainsList.push_back(u"r\u00e9gle-" + plat::Utf8ToUtf16(std::to_string(id) + "-" + std::to_string(i)) +
                                    u".\u4f8b\u5b50.example");
    }
    return rule;
}

// Appends `count` rules of module `mid` with IDs firstId, firstId + 1, ...
inline void AddRules(vex::RuleArray* array, uint8_t mid, uint32_t firstId, uint32_t count, uint32_t entries = 1) {
    if (array->Version == 0) vex::InitRuleArray(array);
    for (uint32_t i = 0; i < count; ++i) array->Rules.push_back(MakeRule(mid, firstId + i, entries));
}

// Slots 20 and 21 of the control object: the module named `module` sets
// `count` rules of MID `mid` with IDs from `first` on; the slot's result.
inline VEXRESULT SetModuleRules(IBwCtrl* object, const char16_t* module, uint8_t mid, uint32_t first, uint32_t count,
                                uint32_t flags, uint32_t entries = 1) {
    vex::RuleArray rules;
    AddRules(&rules, mid, first, count, entries);
    std::vector<uint8_t> buffer(vex::RuleBufferSize(&rules));
    uint32_t needed = 0;
    if (vex::SerializeFilterRule(&rules, buffer.data(), static_cast<uint32_t>(buffer.size()), &needed) < 0)
        return VEX_E_FAIL;
    object->lpVtbl->SetModuleName(object, reinterpret_cast<const VEXWCHAR*>(module));
    return object->lpVtbl->SetModuleRules(object, buffer.data(), needed, 0, flags);
}

// The rules' IDs in order; with `mid`, only of that module.
inline std::vector<uint32_t> Ids(const vex::RuleArray& array, int mid = -1) {
    std::vector<uint32_t> ids;
    for (const vex::FilterRule* rule : array.Rules)
        if (rule && (mid < 0 || rule->MID == mid)) ids.push_back(rule->ID);
    return ids;
}

inline std::vector<uint32_t> Range(uint32_t first, uint32_t count) {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < count; ++i) ids.push_back(first + i);
    return ids;
}

// IDs of one module's stored rules.
inline std::vector<uint32_t> StoredIds(vex::ModuleRuleStore& store, vex::RuleTableKind kind, uint32_t module) {
    vex::RuleArray copy;
    vex::InitRuleArray(&copy);
    int32_t copied = 0;
    if (store.CopyForSave(kind, module, &copy, &copied) != vex::ModuleRuleStore::CopyOutcome::kCopied) return {};
    return Ids(copy);
}

// The cache document at `path` (UTF-8); false when it is missing or is not
// a whole rule document.
inline bool ReadDocument(const std::string& path, vex::RuleArray* rules) {
    std::string text;
    if (plat::ReadWholeTextFile(plat::Utf8ToUtf16(path), 1u << 30, &text) != 0 || text.empty()) return false;
    return vex::RulesFromJsonText(text.c_str(), rules) == 0;
}

// Writes `rules` as a cache document, as the library writes one.
inline bool WriteDocument(const std::string& path, const vex::RuleArray& rules) {
    std::string text;
    return vex::RulesToJsonText(&rules, &text) == 0 && plat::OverwriteTextFile(plat::Utf8ToUtf16(path), text) == 0;
}

}  // namespace cachetest
