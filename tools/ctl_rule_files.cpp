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
#include "store/module_rule_store.h"

namespace ctl {

namespace {

// The member `name` of an object, or null.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// Each rule object of the array read once more on its own, to learn which
// rules the reader could not take whole.
void FindReadProblems(const rapidjson::Value& rulesArray, std::vector<RuleProblem>* problems) {
    if (!rulesArray.IsArray()) return;
    for (rapidjson::SizeType i = 0; i < rulesArray.Size(); ++i) {
        const rapidjson::Value& item = rulesArray[i];
        if (!item.IsObject()) {
            problems->push_back({i, "not a JSON object (read as a rule with every field 0)"});
            continue;
        }
        vex::FilterRule scratch;
        if (vex::FilterRuleFromJson(item, &scratch) < 0)
            problems->push_back({i, "a field is missing or of the wrong kind; the library keeps what it reads "
                                    "(the log names the field: " + LogFile() + ")"});
    }
}

bool ReadJsonRules(const std::string& path, const std::string& text, RuleFile* file) {
    // The library's bounded parse: nesting cannot exhaust the stack.
    rapidjson::Document document;
    vex::json::ParseFailure failure;
    if (!vex::json::ParseBounded(text.data(), text.size(), &document, &failure)) {
        Tell("%s: not JSON: line %zu, column %zu: %s", path.c_str(), failure.line, failure.column,
             failure.message.c_str());
        return false;
    }
    // A bare array of rule objects is the "Rules" of a command of version 2.
    rapidjson::Value bareCall;
    const rapidjson::Value* call = nullptr;
    if (document.IsArray()) {
        rapidjson::Value rules;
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
    if (vex::RulesFromCall(*call, &file->rules) < 0) {
        Tell("%s: the rule document's Call needs \"Version\" (an unsigned number) and \"Rules\" (an array)",
             path.c_str());
        return false;
    }
    FindReadProblems(*Member(*call, "Rules"), &file->readProblems);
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
    if (bytes.size() >= VEX_RB_FIRST_RECORD_END)
        file->bufferBlocks = static_cast<uint8_t>(bytes[VEX_RB_FIRST_REMAINING]);
    std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
    const int32_t result = ReadRuleBuffer(&buffer, &file->rules);
    if (result < 0) {
        Tell("%s: the RuleBuffer does not read: %s", path.c_str(), ResultText(result).c_str());
        return false;
    }
    return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* bytes) {
    bytes->clear();
    std::FILE* stream = plat::OpenFile(Utf16(path), "rb");
    if (!stream) return false;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) bytes->append(chunk, n);
    const bool failed = std::ferror(stream) != 0;
    std::fclose(stream);
    return !failed;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size) {
    std::FILE* stream = plat::OpenFile(Utf16(path), "wb");
    if (!stream) return false;
    const bool written = std::fwrite(data, 1, size, stream) == size;
    return std::fclose(stream) == 0 && written;
}

bool ReadRuleFile(const std::string& path, bool allowBuffer, RuleFile* file) {
    std::string bytes;
    if (!ReadWholeFile(path, &bytes)) {
        Tell("%s: cannot read the file (system error %u)", path.c_str(), plat::GetLastError());
        return false;
    }
    const size_t first = bytes.find_first_not_of(" \t\r\n");
    const bool json = first != std::string::npos && (bytes[first] == '{' || bytes[first] == '[');
    if (json || !allowBuffer) return ReadJsonRules(path, bytes, file);
    return ReadBufferRules(path, bytes, file);
}

std::vector<RuleProblem> ValidationProblems(const vex::RuleArray& rules) {
    std::vector<RuleProblem> problems;
    if (rules.Version != 2) {
        problems.push_back({RuleProblem::kWholeSet, "the set's Version is " + std::to_string(rules.Version) +
                                                        "; the library takes 2 only and refuses every rule"});
        return problems;
    }
    size_t passing = 0;
    std::u16string reason;
    for (size_t i = 0; i < rules.Rules.size(); ++i) {
        vex::FilterRule copy = *rules.Rules[i];  // validation normalises ports in place
        if (vex::CheckFilterRule(&copy, &reason)) {
            ++passing;
            continue;
        }
        std::string text = Utf8(reason);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        problems.push_back({i, text});
    }
    if (passing > vex::kMaxMergedRules)
        problems.push_back({RuleProblem::kWholeSet, std::to_string(passing) + " rules pass: more than the " +
                                                        std::to_string(vex::kMaxMergedRules) +
                                                        " of one driver set, which the library refuses"});
    return problems;
}

std::vector<RuleProblem> AllProblems(const RuleFile& file) {
    std::map<size_t, std::string> byRule;  // kWholeSet sorts last
    for (const std::vector<RuleProblem>& list : {file.readProblems, ValidationProblems(file.rules)}) {
        for (const RuleProblem& problem : list) {
            std::string& reason = byRule[problem.index];
            reason += (reason.empty() ? "" : "; ") + problem.reason;
        }
    }
    std::vector<RuleProblem> problems;
    for (const auto& entry : byRule) problems.push_back({entry.first, entry.second});
    return problems;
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
