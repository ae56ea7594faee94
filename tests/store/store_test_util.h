// Helpers of the rule store tests: rules of given modules and ids, the
// buffers callers hand in, and what a table holds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver_test_util.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "rules/rule_dump.h"
#include "rules/validate.h"
#include "store/module_rule_store.h"
#include "store_access.h"

namespace storetest {

// One valid rule of module `mid` with rule id `id` (a distinct domain each).
inline vex::FilterRule* Rule(uint8_t mid, uint32_t id, uint16_t action = 1) {
    vex::FilterRule* rule = vex::NewFilterRule();
    rule->Action = action;
    rule->Direction = 1;
    rule->MID = mid;
    rule->ID = id;
    vex::IpRange ip;
    ip.ipv4AddrLow = 0x0A000001;
    ip.ipv4AddrHigh = 0x0A0000FF;
    rule->IPs.push_back(ip);
    rule->DomainsList.push_back(u"r" + std::u16string(1, static_cast<char16_t>(u'a' + id % 26)) + u".测试");
    return rule;
}

// (MID, ID) pairs as rules.
inline void Fill(vex::RuleArray& array, const std::vector<std::pair<uint8_t, uint32_t>>& rules) {
    vex::InitRuleArray(&array);
    for (const auto& r : rules) array.Rules.push_back(Rule(r.first, r.second));
}

// The RuleBuffer of those rules.
inline std::vector<uint8_t> Buffer(const std::vector<std::pair<uint8_t, uint32_t>>& rules) {
    vex::RuleArray array;
    Fill(array, rules);
    return drvtest::Serialized(array);
}

// "MID:ID,..." of an array, in order.
inline std::string Order(const vex::RuleArray& array) {
    std::string out;
    for (const vex::FilterRule* rule : array.Rules)
        out += (out.empty() ? "" : ",") + std::to_string(rule->MID) + ":" + std::to_string(rule->ID);
    return out;
}

// What one module holds in one table of the store.
inline std::string Stored(vex::ModuleRuleStore& store, vex::RuleTableKind kind, uint32_t module) {
    return vextest::WithTable(store, kind, [&](vex::RuleTable& table) {
        auto entry = table.find(module);
        return entry == table.end() ? std::string("none") : Order(*entry->second);
    });
}

// The merged set of the store, as "MID:ID,...".
inline std::string Merged(vex::ModuleRuleStore& store) {
    vex::RuleArray merged;
    vex::InitRuleArray(&merged);
    store.Merge(&merged);
    return Order(merged);
}

}  // namespace storetest
