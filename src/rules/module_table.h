// The process-wide module tables and the lookups between module names and
// module ids.
#pragma once

#include <cstdint>
#include <vector>

#include "rules/filter_rule.h"

namespace vex {

// The super module: it owns the console white list, and its rules are
// white-list rules; every white-list rule goes to the driver with its MID.
constexpr uint8_t kSuperModuleId = 5;
constexpr char16_t kSuperModuleName[] = u"super.module";

// A rule's MID has 8 bits and 0 names no module: module ids are 1 to 255.
constexpr uint32_t kLastModuleId = 255;
constexpr bool IsModuleNumber(uint32_t id) { return id >= 1 && id <= kLastModuleId; }

struct ModuleEntry {
    WString Name;
    uint32_t Id;
};
using ModuleTable = std::vector<ModuleEntry>;

const ModuleTable& BuiltInModuleTable();  // 7 rows
// The current full table: published whole, never changed and never freed,
// so one call may hold it as its snapshot while another replaces it.
const ModuleTable& FullModuleTable();     // 23 rows unless replaced
void ReplaceFullModuleTable(ModuleTable table);

uint32_t ModuleIdFromName(const char16_t* name);       // 0xFFFFFFFF when unknown
uint32_t ModuleIdFromNameOrAll(const char16_t* name);  // 0xFFFFFFFE for "all"
WString ModuleNameFromId(uint32_t id);                 // empty when unknown
WString ModuleNameFromId(const ModuleTable& modules, uint32_t id);  // in that snapshot

}  // namespace vex
