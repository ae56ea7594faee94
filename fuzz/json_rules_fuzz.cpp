// Reads arbitrary text as a rule cache document.  Whatever the text, the
// reader returns a result code; whatever it read, writing that rule set and
// reading the text back must succeed with the same number of rules, and the
// text RulesToJsonText writes itself must be the bytes RapidJSON's writer
// writes for the document of that text.
#include <cstddef>
#include <cstdint>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "json/json_rules.h"
#include "fuzz_host.h"
#include "rules/filter_rule.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::SetUpQuietHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // zero-terminated
    vex::RuleArray rules;
    const int32_t read = vex::RulesFromJsonText(text.c_str(), &rules);
    if (read < 0) return 0;

    std::string written;
    if (vex::RulesToJsonText(&rules, &written) != 0) __builtin_trap();
    rapidjson::Document document;
    document.Parse(written.c_str(), written.size());
    if (document.HasParseError()) __builtin_trap();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    if (written != std::string(buffer.GetString(), buffer.GetSize())) __builtin_trap();
    vex::RuleArray again;
    if (vex::RulesFromJsonText(written.c_str(), &again) != 0) __builtin_trap();
    if (again.Rules.size() != rules.Rules.size() || again.Version != rules.Version) __builtin_trap();
    return 0;
}
