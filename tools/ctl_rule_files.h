// vexnfctl: rule files.  JSON rule files are the command document (as the
// cache files hold it, and as `show --json` and `decode --json` print it) or
// a bare array of rule objects; binary ones are a RuleBuffer as the driver
// takes it.  The reading, writing and checking are the library's own, and
// `set` and `check` share one plan of what a file would send.
#pragma once

#include <cstddef>
#include <cstdint>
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

struct RuleFile {
    vex::RuleArray rules;         // the rules read whole, in file order
    std::vector<size_t> indexes;  // the file index of each of them
    size_t count = 0;             // rule objects (RuleBuffer: blocks) in the file
    bool buffer = false;          // read from a RuleBuffer
    // The rules the reader dropped: a field missing, of the wrong kind or
    // beyond its range (JSON), or a block validation left out (RuleBuffer).
    std::vector<RuleProblem> readProblems;
};

bool ReadWholeFile(const std::string& path, std::string* bytes);
bool WriteWholeFile(const std::string& path, const void* data, size_t size);

// "no such file", "permission denied" or "system error N".
std::string FileErrorText(uint32_t error);

// Reads a JSON rule file, or with `allowBuffer` a RuleBuffer as well (told
// apart by the first byte); false after telling why: for text that does not
// parse, the line, column and RapidJSON's message.
bool ReadRuleFile(const std::string& path, bool allowBuffer, RuleFile* file);

// What `set` sends for a file and `check` reports: every rule through the
// reader, validation (a rule it drops or changes is a problem) and the
// library's buffer writer, then the limits of the set as a whole.
struct SetPlan {
    RuleFile file;
    std::vector<RuleProblem> problems;  // one entry per rule, in file order, whole-set problems last
    std::vector<uint8_t> buffer;        // the RuleBuffer of the rules validation keeps (changed ones too)
    size_t passing = 0;                 // the rules in `buffer`
};
// False after telling why when the file cannot be read at all.
bool PlanSet(const std::string& path, bool allowBuffer, SetPlan* plan);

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
