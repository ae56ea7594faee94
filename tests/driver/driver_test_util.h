// Helpers shared by the driver tests: rule sets, their buffers, log lines.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "rule_buffer_layout.h"
#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"

namespace drvtest {

// Appends one rule per entry: a valid rule of that module (MID), or, for a
// module of 0, a rule that validation rejects (Action 0).
inline void AddRules(vex::RuleArray& array, std::initializer_list<int> modules) {
    array.Version = 2;
    for (int module : modules) {
        vex::FilterRule* rule = vex::NewFilterRule();
        rule->Action = module == 0 ? 0 : 1;
        rule->Direction = 1;
        rule->MID = static_cast<uint8_t>(module);
        rule->ID = static_cast<uint32_t>(array.Rules.size() + 1);
        vex::IpRange ip;
        ip.ipv4AddrLow = 0x0A000001;
        ip.ipv4AddrHigh = 0x0A0000FF;
        rule->IPs.push_back(ip);
        rule->DomainsList.push_back(u"example.test");
        array.Rules.push_back(rule);
    }
}

// The buffer SerializeFilterRule writes for an array (its needed size).
inline std::vector<uint8_t> Serialized(vex::RuleArray& array) {
    uint32_t needed = 0;
    vex::SerializeFilterRule(&array, nullptr, 0, &needed);
    std::vector<uint8_t> buffer(needed);
    vex::SerializeFilterRule(&array, buffer.data(), needed, &needed);
    return buffer;
}

// The buffer of one rule per module entry (see AddRules).
inline std::vector<uint8_t> RuleBytes(std::initializer_list<int> modules) {
    vex::RuleArray array;
    AddRules(array, modules);
    return Serialized(array);
}

// Offset of block `index` of a buffer, walking by the block sizes.
inline size_t BlockOffset(const std::vector<uint8_t>& buffer, size_t index) {
    size_t offset = VEX_RB_HEADER_SIZE;
    for (size_t i = 0; i < index; ++i) offset += vex::RuleBlockSize(buffer.data() + offset);
    return offset;
}

// True when a log line (" <level> <message>") matches `message`, a regular
// expression of the whole message text.
inline bool HasLine(const std::string& log, int level, const std::string& message) {
    std::regex line(" " + std::to_string(level) + " " + message + "\n");
    return std::regex_search(log, line);
}

}  // namespace drvtest
