// vexnfctl: rule files.
#include "ctl_rule_files.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"
#include "json/json_parse.h"
#include "json/json_rules.h"
#include "platform/platform.h"
#include "rules/rule_buffer.h"
#include "rules/validate.h"
#include "rule_buffer_layout.h"

namespace ctl {

namespace {

using vex::json::Member;

bool ReadJsonRules(const std::string& path, const std::string& text, RuleFile* file) {
    // The library's bounded parse: nesting cannot exhaust the stack.
    vex::json::Document document;
    vex::json::ParseFailure failure;
    if (!vex::json::ParseBounded(text.data(), text.size(), &document, &failure)) {
        if (failure.kind == vex::json::ParseFailure::Kind::kNoMemory)
            Tell("%s: cannot be read: %s", path.c_str(), failure.message.c_str());
        else
            Tell("%s: not JSON: line %zu, column %zu: %s", path.c_str(), failure.line, failure.column,
                 failure.message.c_str());
        return false;
    }
    // A bare array of rule objects is the "Rules" of a command of version 2.
    vex::json::Value bareCall;
    const vex::json::Value* call = nullptr;
    if (document.IsArray()) {
        vex::json::Value rules;
        rules.Swap(document);
        bareCall.SetObject();
        bareCall.AddMember("Version", 2u, document.GetAllocator());
        bareCall.AddMember("Rules", rules, document.GetAllocator());
        call = &bareCall;
    } else {
        if (vex::CheckNfSdkCommand(document) < 0) {
            Tell("%s: not a rule document: it needs the objects root.NetFilterCtrl.Call (or give a bare "
                 "array of rule objects)",
                 path.c_str());
            return false;
        }
        call = Member(*Member(*Member(document, "root"), "NetFilterCtrl"), "Call");
    }
    std::vector<vex::JsonRuleDrop> dropped;
    if (vex::RulesFromCall(*call, &file->rules, &dropped) < 0) {
        Tell("%s: the rule document's Call needs \"Version\" (an unsigned number) and \"Rules\" (an array)",
             path.c_str());
        return false;
    }
    file->count = Member(*call, "Rules")->Size();
    size_t next = 0;
    for (const vex::JsonRuleDrop& drop : dropped) {
        while (next < drop.index) file->indexes.push_back(next++);
        ++next;
        file->readProblems.push_back({drop.index, drop.problem.Text()});
    }
    while (next < file->count) file->indexes.push_back(next++);
    return true;
}

bool ReadBufferRules(const std::string& path, const std::string& bytes, RuleFile* file) {
    if (bytes.size() < VEX_RB_HEADER_SIZE) {
        Tell("%s: not a rule file: %zu bytes are too few for a RuleBuffer (16 at least) and it is no JSON",
             path.c_str(), bytes.size());
        return false;
    }
    uint64_t version = 0;
    std::memcpy(&version, bytes.data() + VEX_RB_VERSION, sizeof version);
    if (version != VEX_RB_VERSION_VALUE) {
        Tell("%s: not a rule file: no JSON, and as a RuleBuffer its version would be %llu (not 2)", path.c_str(),
             static_cast<unsigned long long>(version));
        return false;
    }
    file->buffer = true;
    if (bytes.size() >= VEX_RB_FIRST_RECORD_END) file->count = static_cast<uint8_t>(bytes[VEX_RB_FIRST_REMAINING]);
    std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
    const int32_t result = ReadRuleBuffer(&buffer, &file->rules);
    if (result < 0) {
        Tell("%s: the RuleBuffer does not read: %s", path.c_str(), ResultText(result).c_str());
        return false;
    }
    // The reader leaves out the blocks validation drops, without saying
    // which: the set as a whole carries the problem.
    for (size_t i = 0; i < file->rules.Rules.size(); ++i) file->indexes.push_back(i);
    if (file->rules.Rules.size() < file->count)
        file->readProblems.push_back(
            {RuleProblem::kWholeSet, std::to_string(file->count - file->rules.Rules.size()) + " of the buffer's " +
                                         std::to_string(file->count) +
                                         " rule blocks do not pass validation and are left out"});
    return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* bytes) {
    bytes->clear();
    std::FILE* stream = plat::OpenFile(Utf16(path), "rb");
    if (!stream) {
        // The C runtime's open says no system error: one that exists and
        // does not open may not be read.
        plat::SetLastError(plat::FileExists(Utf16(path)) ? plat::kErrorAccessDenied : plat::kErrorFileNotFound);
        return false;
    }
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) bytes->append(chunk, n);
    const bool failed = std::ferror(stream) != 0;
    std::fclose(stream);
    if (failed) plat::SetLastError(0);  // opens, does not read: a folder, say
    return !failed;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size) {
    std::FILE* stream = plat::OpenFile(Utf16(path), "wb");
    if (!stream) return false;
    const bool written = std::fwrite(data, 1, size, stream) == size;
    return std::fclose(stream) == 0 && written;
}

std::string FileErrorText(uint32_t error) {
    if (error == plat::kErrorFileNotFound || error == plat::kErrorPathNotFound) return "no such file";
    if (error == plat::kErrorAccessDenied) return "permission denied";
    if (error == 0) return "cannot be read (a folder?)";
    return "system error " + std::to_string(error);
}

bool ReadRuleFile(const std::string& path, bool allowBuffer, RuleFile* file) {
    std::string bytes;
    if (!ReadWholeFile(path, &bytes)) {
        Tell("%s: %s", path.c_str(), FileErrorText(plat::GetLastError()).c_str());
        return false;
    }
    const size_t first = bytes.find_first_not_of(" \t\r\n");
    const bool json = first != std::string::npos && (bytes[first] == '{' || bytes[first] == '[');
    if (json || !allowBuffer) return ReadJsonRules(path, bytes, file);
    return ReadBufferRules(path, bytes, file);
}

namespace {

// The field a validation message is about, by the words it starts with.
std::string ReasonField(const std::string& message) {
    static const struct {
        const char* start;
        const char* field;
    } kFields[] = {
        {"invalid action", "Action"},     {"invalid direction", "Direction"},     {"invalid mac", "Macs"},
        {"invalid ip", "IPs"},            {"invalid low ip", "IPs"},              {"invalid high ip", "IPs"},
        {"invalid port", "Ports"},        {"invalid payload", "Payloads"},        {"invalid domain", "DomainsList"},
        {"invalid log", "Logs"},
    };
    const char* field = nullptr;
    size_t longest = 0;
    for (const auto& row : kFields) {
        const size_t length = std::strlen(row.start);
        if (message.compare(0, length, row.start) == 0 && length > longest) {
            field = row.field;
            longest = length;
        }
    }
    return field ? field : "";
}

std::string PortText(uint32_t low, uint32_t high) {
    auto end = [](uint32_t port) { return port == vex::kAnyPort ? std::string("any") : std::to_string(port); };
    return low == high ? end(low) : end(low) + "-" + end(high);
}

std::string PortsText(const vex::PortRange& range) {
    return "local " + PortText(range.localPortLow, range.localPortHigh) + ", remote " +
           PortText(range.remotePortLow, range.remotePortHigh);
}

// What validation changes in a rule it keeps: it normalises port ranges.
std::string ChangeText(const vex::FilterRule& written, const vex::FilterRule& validated) {
    for (size_t i = 0; i < written.Ports.size() && i < validated.Ports.size(); ++i) {
        const std::string before = PortsText(written.Ports[i]), after = PortsText(validated.Ports[i]);
        if (before != after)
            return "Ports[" + std::to_string(i) + "]: validation would change " + before + " into " + after +
                   " (an open end makes its side any port)";
    }
    return "validation would change the rule";
}

// One rule alone through the library's buffer writer.
int32_t WriteAlone(const vex::FilterRule& rule) {
    vex::RuleArray one;
    vex::InitRuleArray(&one);
    one.Rules.push_back(new vex::FilterRule(rule));
    std::vector<uint8_t> buffer(vex::RuleBufferSize(&one), 0);
    uint32_t needed = 0;
    return vex::SerializeFilterRule(&one, buffer.data(), static_cast<uint32_t>(buffer.size()), &needed);
}

}  // namespace

std::string OperatorReason(const std::string& message) {
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // "ip(a000009)": the address as hex digits.
    for (size_t at = text.find("ip("); at != std::string::npos; at = text.find("ip(", at + 1)) {
        const size_t start = at + 3;
        const size_t end = text.find(')', start);
        if (end == std::string::npos || end == start || end - start > 8) continue;
        if (text.find_first_not_of("0123456789abcdef", start) < end) continue;
        const auto address = static_cast<uint32_t>(std::stoul(text.substr(start, end - start), nullptr, 16));
        text.replace(start, end - start, vex::Ipv4ToDottedText(address));
    }
    // 65536 stands for any port.
    for (size_t at = text.find("65536"); at != std::string::npos; at = text.find("65536", at))
        text.replace(at, 5, "any");
    const std::string field = ReasonField(text);
    return field.empty() ? text : field + ": " + text;
}

bool PlanSet(const std::string& path, bool allowBuffer, SetPlan* plan) {
    RuleFile& file = plan->file;
    if (!ReadRuleFile(path, allowBuffer, &file)) return false;
    std::map<size_t, std::string> byRule;  // kWholeSet sorts last
    auto add = [&](size_t index, const std::string& reason) {
        std::string& text = byRule[index];
        text += (text.empty() ? "" : "; ") + reason;
    };
    for (const RuleProblem& problem : file.readProblems) add(problem.index, problem.reason);

    vex::RuleArray passing;
    vex::InitRuleArray(&passing);
    if (file.rules.Version != 2) {
        add(RuleProblem::kWholeSet, "the set's Version is " + std::to_string(file.rules.Version) +
                                        "; the library takes 2 only and refuses every rule");
    } else {
        std::u16string reason;
        for (size_t i = 0; i < file.rules.Rules.size(); ++i) {
            const vex::FilterRule& rule = *file.rules.Rules[i];
            const size_t index = file.indexes[i];
            vex::FilterRule copy = rule;  // validation normalises ports in place
            if (!vex::CheckFilterRule(&copy, &reason)) {
                add(index, OperatorReason(Utf8(reason)));
                continue;
            }
            // Kept, but not as written: a problem (--partial applies it as
            // validation leaves it).
            if (vex::IsSameFilterRule(&copy, &rule) != VEX_S_OK) add(index, ChangeText(rule, copy));
            const int32_t written = WriteAlone(rule);
            if (written < 0) {
                add(index, "the buffer writer refuses it: " + ResultText(written));
                continue;
            }
            passing.Rules.push_back(new vex::FilterRule(rule));
        }
    }
    if (passing.Rules.size() > VEX_RB_MAX_BLOCKS)
        add(RuleProblem::kWholeSet, std::to_string(passing.Rules.size()) + " rules pass: more than the " +
                                        std::to_string(VEX_RB_MAX_BLOCKS) +
                                        " of one driver set, which the library refuses");
    for (const auto& entry : byRule) plan->problems.push_back({entry.first, entry.second});
    plan->passing = passing.Rules.size();
    if (!BuildRuleBuffer(&passing, &plan->buffer)) {
        plan->problems.push_back({RuleProblem::kWholeSet, "the buffer writer refuses the set"});
        plan->buffer.clear();
    }
    return true;
}

bool BuildRuleBuffer(vex::RuleArray* rules, std::vector<uint8_t>* buffer) {
    buffer->assign(vex::RuleBufferSize(rules), 0);
    uint32_t needed = 0;
    const int32_t result =
        vex::SerializeFilterRule(rules, buffer->data(), static_cast<uint32_t>(buffer->size()), &needed);
    if (result < 0) {
        Tell("the rules do not make a RuleBuffer: %s", ResultText(result).c_str());
        return false;
    }
    buffer->resize(needed);
    return true;
}

int32_t ReadRuleBuffer(std::vector<uint8_t>* buffer, vex::RuleArray* rules) {
    return vex::DeserializeFilterRule(buffer->data(), static_cast<uint32_t>(buffer->size()), rules);
}

void PrintProblems(const std::vector<RuleProblem>& problems, const char* lead) {
    for (const RuleProblem& problem : problems) {
        if (problem.index == RuleProblem::kWholeSet)
            Print("%sthe set: %s\n", lead, problem.reason.c_str());
        else
            Print("%srule %zu: %s\n", lead, problem.index, problem.reason.c_str());
    }
}

}  // namespace ctl
