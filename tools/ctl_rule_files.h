// vexnfctl: rule files.  JSON rule files are the command document (as the
// cache files hold it, and as `show --json` and `decode --json` print it) or
// a bare array of rule objects; binary ones are a RuleBuffer as the driver
// takes it.  The reading, writing and checking are the library's own, and
// `set` and `check` share one plan of what a file would send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rules/filter_rule.h"

namespace ctl {

// A rule the library would not take as written, by its index in the file
// (from 0); kWholeSet for what concerns the set as a whole.
struct RuleProblem {
    static constexpr size_t kWholeSet = static_cast<size_t>(-1);
    size_t index;
    std::string reason;
};

// The table a rule's "table" field names (as `show --json` writes it):
// kAnyTable when the rule has none.
constexpr uint32_t kAnyTable = 0xFFFFFFFFu;

struct RuleFile {
    vex::RuleArray rules;         // the rules read whole, in file order
    std::vector<size_t> indexes;  // the file index of each of them
    std::vector<uint32_t> tables; // the table each of them names (kAnyTable: none)
    std::vector<uint32_t> modules; // the module each of them names (VEX_MODULE_UNKNOWN: none)
    size_t count = 0;             // rule objects (RuleBuffer: blocks) in the file
    bool buffer = false;          // read from a RuleBuffer
    // The rules the reader dropped: a field missing, of the wrong kind or
    // beyond its range (JSON), or a block validation left out (RuleBuffer);
    // and what the library's reader would pass over without a word: a key
    // it does not know, a key given twice, a "module" or "table" field that
    // names none.
    std::vector<RuleProblem> readProblems;
};

bool ReadWholeFile(const std::string& path, std::string* bytes);
bool WriteWholeFile(const std::string& path, const void* data, size_t size);

// "no such file", "permission denied" or "system error N".
std::string FileErrorText(uint32_t error);

// Reads a JSON rule file, or with `allowBuffer` a RuleBuffer as well (told
// apart by the first byte); false after telling why: for text that does not
// parse, the line, column and RapidJSON's message; UTF-16 text and
// comments by name.  A file of more rule objects than the driver takes is
// counted, not built: `count` says how many, `rules` stays empty and a
// problem of the set says so.
bool ReadRuleFile(const std::string& path, bool allowBuffer, RuleFile* file);

// The rules stored now, per table (0 normal, 1 white list) and module id.
struct StoredRules {
    std::map<uint32_t, size_t> tables[2];
    size_t Total() const;
};

// Where `set` sends a file: a module, "all" (each rule to its MID's
// module, every other module of the table emptied), or none (check without
// --module: the rules are counted against one driver set alone).
struct SetTarget {
    std::string module;
    bool whiteList = false;  // every rule to the white-list table
};

// One module whose stored rules an "all" set replaces (`incoming` > 0) or
// empties.
struct ModuleChange {
    uint32_t table;  // 0 or VEX_RULE_FLAG_WHITELIST
    uint32_t module;
    size_t stored;
    size_t incoming;
};

// What `set` sends for a file and `check` reports: every rule through the
// reader, validation (a rule it drops or changes is a problem) and the
// library's buffer writer, then the limits of the set as a whole.
struct SetPlan {
    RuleFile file;
    std::vector<RuleProblem> problems;  // one entry per rule, in file order, whole-set problems last
    std::vector<uint8_t> buffer;        // the RuleBuffer of the rules validation keeps (changed ones too)
    size_t passing = 0;                 // the rules in `buffer`
    // The same rules by the table they go to (0 normal, 1 white list), and
    // whether the set replaces that table's rules of the target.
    vex::RuleArray byTable[2];
    bool replaces[2] = {false, false};
    std::vector<ModuleChange> changes;  // "all": per module, in the module table's order
};
// Reads, validates and writes the file's rules for `target`; false after
// telling why when the file cannot be read at all.
bool PlanSet(const std::string& path, bool allowBuffer, const SetTarget& target, SetPlan* plan);
// Counts the plan against the rules stored for the other modules (the
// merged set takes kMaxMergedRules), and for "all" lists the modules it
// replaces and empties; a set that does not fit is a problem of the set.
void PlaceSet(const SetTarget& target, const StoredRules& stored, SetPlan* plan);
// The rules stored in the cache files, as a new control object restores them.
StoredRules CachedRules(const std::string& libraryDir);
// Prints what an "all" set replaces and empties, one line per module;
// or as the "changes" array of a JSON report (`module`, `table`, `stored`,
// `incoming`).
void PrintChanges(const std::vector<ModuleChange>& changes, const char* lead);
class JsonLine;
void WriteChanges(JsonLine* line, const std::vector<ModuleChange>& changes);
// The "problems" array of a JSON report: `index` (null for the set as a
// whole) and `reason`.
void WriteProblems(JsonLine* line, const std::vector<RuleProblem>& problems);

// The rules as a RuleBuffer, written by the library's writer (which leaves
// out what validation drops).  False after telling why.
bool BuildRuleBuffer(vex::RuleArray* rules, std::vector<uint8_t>* buffer);
// Reads a RuleBuffer (its address fields are rewritten, as the library's
// reader does); the reader's result.
int32_t ReadRuleBuffer(std::vector<uint8_t>* buffer, vex::RuleArray* rules);

// A validation message in the operator's terms: dotted addresses, "any"
// for an open port end, the field named first.
std::string OperatorReason(const std::string& message);

// Prints the problems as "rule N: reason" lines, each after `lead`.
void PrintProblems(const std::vector<RuleProblem>& problems, const char* lead);

}  // namespace ctl
