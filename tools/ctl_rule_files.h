// vexnfctl: rule files.  JSON rule files are the command document (as the
// cache files hold it, and as `show --json` and `decode --json` print it) or
// a bare array of rule objects; binary ones are a RuleBuffer as the driver
// takes it.  The reading, writing and checking are the library's own.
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
    vex::RuleArray rules;  // as the library reads them
    bool buffer = false;   // read from a RuleBuffer
    // JSON rules whose fields the reader could not all take (it keeps each
    // such rule as far as it read it, as the library does).
    std::vector<RuleProblem> readProblems;
    uint32_t bufferBlocks = 0;  // RuleBuffer: the blocks its first record counts
};

bool ReadWholeFile(const std::string& path, std::string* bytes);
bool WriteWholeFile(const std::string& path, const void* data, size_t size);

// Reads a JSON rule file, or with `allowBuffer` a RuleBuffer as well (told
// apart by the first byte); false after telling why: for text that does not
// parse, the offset and RapidJSON's message.
bool ReadRuleFile(const std::string& path, bool allowBuffer, RuleFile* file);

// What validation would drop from the set, rule by rule with the message it
// logs, checked on copies; then the limits of the set as a whole.
std::vector<RuleProblem> ValidationProblems(const vex::RuleArray& rules);
// The read problems and the validation problems of one file together, one
// entry per rule, in file order, whole-set problems last.
std::vector<RuleProblem> AllProblems(const RuleFile& file);

// The rules as a RuleBuffer, written by the library's writer (which leaves
// out what validation drops).  False after telling why.
bool BuildRuleBuffer(vex::RuleArray* rules, std::vector<uint8_t>* buffer);
// Reads a RuleBuffer (its address fields are rewritten, as the library's
// reader does); the reader's result.
int32_t ReadRuleBuffer(std::vector<uint8_t>* buffer, vex::RuleArray* rules);

// Prints the problems as "rule N: reason" lines, each after `lead`.
void PrintProblems(const std::vector<RuleProblem>& problems, const char* lead);

}  // namespace ctl
