// Operations on the rule model: construction defaults, release, copy, the
// emptiness test, entry key texts, the port-range builder, the private ARP
// rule, the module tables, validation, the driver's binary rule buffer
// (writer and reader) and the text dump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rules/filter_rule.h"

namespace vex {

// --- Rule model -------------------------------------------------------------
int32_t InitRuleArray(RuleArray* array);
int32_t InitFilterRuleDefaults(FilterRule* rule);
// A new rule: every scalar 0, every list empty, then InitFilterRuleDefaults.
FilterRule* NewFilterRule();
int32_t ReleaseFilterRules(RuleArray* array);
int32_t ReleaseFilterRulesEx(RuleSequence* rules);
int32_t CopyFilterRule(FilterRule* destination, const FilterRule* source);
bool IsFilterRuleEmpty(const FilterRule* rule);

WString MacRuleKey(const MacRecord& record);
WString IpRangeKey(uint32_t low, uint32_t high);
WString PortRangeKey(uint32_t localLow, uint32_t localHigh, uint32_t remoteLow,
                     uint32_t remoteHigh);
WString PayloadRuleKey(const PayloadRecord& record);

// Dotted text of an IPv4 number, first octet the most significant byte
// ("10.0.0.1"), into `text` (at least 16 bytes); returns its length.
size_t FormatIpv4Dotted(uint32_t address, char* text);

// 0, or 87 when the rule is missing or no port pair results.
int32_t AddPortRangesFromText(FilterRule* rule, const char* localPorts, const char* remotePorts);
int32_t AddPrivateFilterRule(RuleSequence* rules);

// --- Module tables -----------------------------------------------------------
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

// --- Validation --------------------------------------------------------------
int32_t ValidateFilterRules(RuleArray* array, RuleSequence* rejected);

// --- Binary rule buffer -------------------------------------------------------
constexpr uint32_t kRuleHeaderSize = 16;
constexpr uint32_t kRuleRecordSize = 136;
constexpr uint32_t kLogCapacity = 128;
constexpr uint32_t kMaxRuleBlocks = 255;

uint32_t RuleBufferSize(const RuleArray* array);
// Block size from the 136-byte RuleRecord at `record`.
uint32_t RuleBlockSize(const uint8_t* record);
int32_t SerializeFilterRule(RuleArray* array, void* buffer, uint32_t size, uint32_t* needed);
int32_t DeserializeFilterRule(void* buffer, uint32_t size, RuleArray* out);
int32_t CleanRulesData(void* buffer, uint32_t size, uint32_t moduleId, uint32_t* newSize);

// --- Text dump ---------------------------------------------------------------
void DumpFilterRules(const RuleArray* array);

}  // namespace vex
