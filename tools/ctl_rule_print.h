// vexnfctl: printing rules as an aligned table (one line per rule), as the
// JSON command document, or in the dump format the library writes to its log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl.h"
#include "rules/filter_rule.h"

namespace ctl {

struct RuleRow {
    std::string module;           // the module the rule is listed under
    std::string table;            // "normal", "white list", or empty (no table column)
    const vex::FilterRule* rule;  // borrowed
};

// "white list" for VEX_RULE_FLAG_WHITELIST, else "normal".
const char* TableName(uint32_t table);

// The options --json, --dump and --wide of a command that prints rules.
void AddRuleFormats(CLI::App* command, Options& options);

// The module name of a MID, or "mid N" for one the full module table lacks.
std::string ModuleLabel(uint32_t moduleId);

// The rows in the options' format: the table (names for the codes, "any"
// for open port ends, 120 columns unless --wide); one command document of
// all their rules (Version 2), in row order; or the dump of them as one set.
void PrintRules(const std::vector<RuleRow>& rows, const Options& options);

// A rule set as rows, each listed under the module its MID names.
std::vector<RuleRow> RowsByMid(const vex::RuleArray& rules, const std::string& table = "");

}  // namespace ctl
