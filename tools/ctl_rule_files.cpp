// vexnfctl: rule files.
#include "ctl_rule_files.h"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_print.h"
#include "ctl_sources.h"
#include "json/json_parse.h"
#include "json/json_rules.h"
#include "platform/platform.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "rules/validate.h"
#include "rule_buffer_layout.h"

namespace ctl {

namespace {

using vex::json::Member;

// Counts the rule objects of a JSON text without building a document: the
// entries of the root array, or of the first root.NetFilterCtrl.Call.Rules.
// A file of more rules than the driver takes is refused by this count
// alone, before any rule or buffer is built from it.
class RuleCounter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RuleCounter> {
public:
    size_t count = 0;

    bool Default() { return Entry(); }
    bool StartObject() { return Open(false); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(true); }
    bool EndArray(rapidjson::SizeType) { return Close(); }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        key_.assign(text, length);
        return true;
    }

private:
    // Each open container: whether it lies on the path to the rules, and
    // whether it is the rules' array.
    struct Level {
        bool onPath;
        bool rules;
    };

    bool Entry() {
        if (!levels_.empty() && levels_.back().rules) ++count;
        return true;
    }
    bool Open(bool array) {
        static const char* const kPath[] = {"root", "NetFilterCtrl", "Call", "Rules"};
        Entry();
        if (levels_.size() > vex::json::kMaxNestingDepth) return false;  // the bounded parse says where
        const size_t depth = levels_.size();
        bool onPath = false;
        bool rules = false;
        if (depth == 0) {
            onPath = !array;
            rules = array;  // a bare array of rule objects
        } else if (levels_.back().onPath && !levels_.back().rules && depth <= 4 && key_ == kPath[depth - 1] &&
                   !done_) {
            onPath = depth < 4 && !array;
            rules = depth == 4 && array;
        }
        levels_.push_back({onPath, rules});
        return true;
    }
    bool Close() {
        if (levels_.back().rules) done_ = true;  // the first "Rules" counts, as the reader takes it
        levels_.pop_back();
        return true;
    }

    std::vector<Level> levels_;
    std::string key_;
    bool done_ = false;
};

// How far two key names are apart: edits of one letter, case ignored.
size_t KeyDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The problems of an object's keys: one not in `known` (with the known key
// nearest to it, when one is near), one given twice.
void CheckKeys(const vex::json::Value& object, const std::vector<std::string>& known, const std::string& place,
               std::vector<std::string>* problems) {
    std::vector<std::string> seen;
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
        const std::string name(member->name.GetString(), member->name.GetStringLength());
        const std::string field = place + name;
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            problems->push_back(field + ": given twice (the reader would take the first)");
            continue;
        }
        seen.push_back(name);
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        std::string nearest;
        size_t best = 3;  // at most two edits away
        for (const std::string& key : known) {
            const size_t distance = KeyDistance(name, key);
            if (distance < best) {
                best = distance;
                nearest = key;
            }
        }
        problems->push_back(field + ": unknown key, which the reader would pass over" +
                            (nearest.empty() ? std::string() : " (did you mean " + nearest + "?)"));
    }
}

// What the library's reader passes over in one rule object, and the
// "module" and "table" fields `show --json` writes beside its keys.
void ReadRuleExtras(const vex::json::Value& object, uint32_t* table, uint32_t* module,
                    std::vector<std::string>* problems) {
    *table = kAnyTable;
    *module = VEX_MODULE_UNKNOWN;
    if (!object.IsObject()) return;  // the reader says what it is
    static const std::vector<std::string> kRuleKeys = [] {
        std::vector<std::string> keys = vex::JsonRuleKeys(nullptr);
        keys.push_back("module");
        keys.push_back("table");
        return keys;
    }();
    CheckKeys(object, kRuleKeys, "", problems);
    for (const char* list : {"Macs", "IPs", "Ports", "Payloads", "DomainsList", "Logs"}) {
        const vex::json::Value* entries = Member(object, list);
        if (!entries || !entries->IsArray()) continue;
        const std::vector<std::string> keys = vex::JsonRuleKeys(list);
        for (rapidjson::SizeType i = 0; i < entries->Size(); ++i)
            if ((*entries)[i].IsObject())
                CheckKeys((*entries)[i], keys, std::string(list) + "[" + std::to_string(i) + "].", problems);
    }
    if (const vex::json::Value* name = Member(object, "table")) {
        const std::string text = name->IsString() ? name->GetString() : "";
        if (text == TableName(0)) *table = 0;
        else if (text == TableName(VEX_RULE_FLAG_WHITELIST)) *table = VEX_RULE_FLAG_WHITELIST;
        else problems->push_back("table: names no table (\"normal\" or \"white list\")");
    }
    if (const vex::json::Value* name = Member(object, "module")) {
        const uint32_t id = name->IsString() ? vex::ModuleIdFromName(Utf16(name->GetString()).c_str())
                                             : VEX_MODULE_UNKNOWN;
        if (id == VEX_MODULE_UNKNOWN || id == VEX_MODULE_ALL) problems->push_back("module: names no module");
        else *module = id;
    }
}

// Whether a comment starts at `offset` (white space passed over): JSON has none.
bool CommentAt(const std::string& text, size_t offset) {
    const size_t at = text.find_first_not_of(" \t\r\n", offset);
    return at != std::string::npos && at + 1 < text.size() && text[at] == '/' &&
           (text[at + 1] == '/' || text[at + 1] == '*');
}

bool ReadJsonRules(const std::string& path, const std::string& text, RuleFile* file) {
    // The rules are counted first: a file of more than one driver set is
    // refused by its count, with no document built from it.
    {
        RuleCounter counter;
        vex::json::Reader reader;
        rapidjson::MemoryStream stream(text.data(), text.size());
        if (reader.Parse<rapidjson::kParseIterativeFlag>(stream, counter) &&
            counter.count > VEX_RB_MAX_BLOCKS) {
            file->count = counter.count;
            file->rules.Version = 2;  // no rule read: only the count is the set's problem
            file->readProblems.push_back(
                {RuleProblem::kWholeSet, "the file holds " + std::to_string(counter.count) +
                                             " rules: more than the " + std::to_string(VEX_RB_MAX_BLOCKS) +
                                             " the driver takes in all; none of them was read further"});
            return true;
        }
    }
    // The library's bounded parse: nesting cannot exhaust the stack.
    vex::json::Document document;
    vex::json::ParseFailure failure;
    if (!vex::json::ParseBounded(text.data(), text.size(), &document, &failure)) {
        if (failure.kind == vex::json::ParseFailure::Kind::kNoMemory)
            Tell("%s: cannot be read: %s", path.c_str(), failure.message.c_str());
        else if (CommentAt(text, failure.offset))
            Tell("%s: not JSON: line %zu, column %zu: a comment, and JSON has no comments (remove it)", path.c_str(),
                 failure.line, failure.column);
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
    const vex::json::Value& objects = *Member(*call, "Rules");
    file->count = objects.Size();
    // Problems by file index: the reader's drops, then what it passes over.
    std::vector<std::vector<std::string>> problems(file->count);
    std::vector<uint32_t> tables(file->count), modules(file->count);
    std::vector<bool> read(file->count, true);
    for (const vex::JsonRuleDrop& drop : dropped) {
        problems[drop.index].push_back(drop.problem.Text());
        read[drop.index] = false;
    }
    // A rule the reader took, but with keys it passed over, is refused too.
    vex::RuleArray taken;  // frees what is refused
    taken.Rules.swap(file->rules.Rules);
    file->rules.Rules.reserve(taken.Rules.size());
    size_t next = 0;
    for (size_t i = 0; i < file->count; ++i) {
        ReadRuleExtras(objects[static_cast<rapidjson::SizeType>(i)], &tables[i], &modules[i], &problems[i]);
        if (!read[i]) continue;
        vex::FilterRule*& rule = taken.Rules[next++];
        if (!problems[i].empty()) continue;
        file->rules.Rules.push_back(rule);
        rule = nullptr;
        file->indexes.push_back(i);
        file->tables.push_back(tables[i]);
        file->modules.push_back(modules[i]);
    }
    for (size_t i = 0; i < file->count; ++i) {
        std::string joined;
        for (const std::string& problem : problems[i]) joined += (joined.empty() ? "" : "; ") + problem;
        if (!joined.empty()) file->readProblems.push_back({i, joined});
    }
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
    for (size_t i = 0; i < file->rules.Rules.size(); ++i) {
        file->indexes.push_back(i);
        file->tables.push_back(kAnyTable);
        file->modules.push_back(VEX_MODULE_UNKNOWN);
    }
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
    // The error flag has to be read before fclose, after which the stream may not be used.
    const bool failed = std::ferror(stream) != 0;
    std::fclose(stream);
    if (failed) plat::SetLastError(0);  // opens, does not read: a folder, say
    return !failed;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size) {
    std::FILE* stream = plat::OpenFile(Utf16(path), "wb");
    if (!stream) return false;
    const bool written = std::fwrite(data, 1, size, stream) == size;
    // fclose comes first in the condition so the stream is closed even after a short write. It
    // also flushes, so a full disk may show only here, and both results count.
    return std::fclose(stream) == 0 && written;
}

std::string FileErrorText(uint32_t error) {
    if (error == plat::kErrorFileNotFound || error == plat::kErrorPathNotFound) return "no such file";
    if (error == plat::kErrorAccessDenied) return "permission denied";
    // Zero is what ReadWholeFile leaves when a file opened but a read from it failed.
    if (error == 0) return "cannot be read (a folder?)";
    return "system error " + std::to_string(error);
}

bool ReadRuleFile(const std::string& path, bool allowBuffer, RuleFile* file) {
    std::string bytes;
    if (!ReadWholeFile(path, &bytes)) {
        Tell("%s: %s", path.c_str(), FileErrorText(plat::GetLastError()).c_str());
        return false;
    }
    // What editors write: a UTF-8 byte-order mark is passed over; UTF-16
    // text (with its mark, or ASCII with a zero byte beside each) is named.
    vex::json::DropByteOrderMark(&bytes);
    auto opening = [](char c) { return c == '[' || c == '{' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    auto pair = [&](char a, char b) { return bytes[0] == a && bytes[1] == b; };
    if (bytes.size() >= 2 && (pair('\xFF', '\xFE') || pair('\xFE', '\xFF') || (opening(bytes[0]) && bytes[1] == '\0') ||
                              (bytes[0] == '\0' && opening(bytes[1])))) {
        Tell("%s: UTF-16 text: save it as UTF-8", path.c_str());
        return false;
    }
    const size_t first = bytes.find_first_not_of(" \t\r\n");
    const bool json = first != std::string::npos &&
                      (bytes[first] == '{' || bytes[first] == '[' || CommentAt(bytes, first));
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
    // The longest matching start wins, so the order of the rows does not matter if one start is
    // also the beginning of another. No match gives an empty string.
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
    // Equal ends print once: 80 to 80 is "80", while 80 to 90 is "80-90".
    return low == high ? end(low) : end(low) + "-" + end(high);
}

std::string PortsText(const vex::PortRange& range) {
    return "local " + PortText(range.localPortLow, range.localPortHigh) + ", remote " +
           PortText(range.remotePortLow, range.remotePortHigh);
}

// What validation changes in a rule it keeps: it normalises port ranges.
std::string ChangeText(const vex::FilterRule& written, const vex::FilterRule& validated) {
    // Only the first range that differs is told. A change that does not show in the port texts
    // falls through to the general message.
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
    // The array gets a copy of its own, so the caller's rule stays with the caller. Writing one
    // rule at a time shows which rule the writer refuses, which a write of the whole set would
    // not.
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
        // One to eight digits keep stoul from throwing on empty text and the value within 32 bits.
        // Fewer than eight occur because leading zeros are missing: a000009 is 0x0A000009.
        if (end == std::string::npos || end == start || end - start > 8) continue;
        // The closing bracket is itself no hex digit, so the search stops at `end` at the latest;
        // a hit before it means the text is not an address and is left as it is.
        if (text.find_first_not_of("0123456789abcdef", start) < end) continue;
        const auto address = static_cast<uint32_t>(std::stoul(text.substr(start, end - start), nullptr, 16));
        text.replace(start, end - start, vex::Ipv4ToDottedText(address));
    }
    // 65536 stands for any port.
    for (size_t at = text.find("65536"); at != std::string::npos; at = text.find("65536", at))
        text.replace(at, 5, "any");
    // Looked up after the replacements, and only the start of the message counts; an unknown
    // message goes out without a field name.
    const std::string field = ReasonField(text);
    return field.empty() ? text : field + ": " + text;
}

namespace {

// The table index (0 normal, 1 white list) of a table flag.
size_t TableIndex(uint32_t table) { return table == VEX_RULE_FLAG_WHITELIST ? 1 : 0; }

std::string ModuleText(uint32_t id) { return Utf8(vex::ModuleNameFromId(id)); }

std::string CountText(size_t n) { return std::to_string(n) + (n == 1 ? " rule" : " rules"); }

// A domain the driver would keep cut: its record holds 127 UTF-8 bytes.
std::string LongDomain(const vex::FilterRule& rule) {
    for (size_t i = 0; i < rule.DomainsList.size(); ++i) {
        const std::string name = Utf8(rule.DomainsList[i]);
        if (name.size() > VEX_DOMAIN_MAX_TEXT)
            return "DomainsList[" + std::to_string(i) + "].Name: domain \"" + name + "\" is " +
                   std::to_string(name.size()) + " UTF-8 bytes; the driver keeps " +
                   std::to_string(VEX_DOMAIN_MAX_TEXT);
    }
    return "";
}

}  // namespace

size_t StoredRules::Total() const {
    size_t total = 0;
    for (const auto& table : tables)
        for (const auto& entry : table) total += entry.second;
    return total;
}

bool PlanSet(const std::string& path, bool allowBuffer, const SetTarget& target, SetPlan* plan) {
    RuleFile& file = plan->file;
    if (!ReadRuleFile(path, allowBuffer, &file)) return false;
    std::map<size_t, std::string> byRule;  // kWholeSet sorts last
    auto add = [&](size_t index, const std::string& reason) {
        std::string& text = byRule[index];
        text += (text.empty() ? "" : "; ") + reason;
    };
    for (const RuleProblem& problem : file.readProblems) add(problem.index, problem.reason);

    const bool all = target.module == "all";
    const uint32_t moduleId =
        target.module.empty() || all ? VEX_MODULE_UNKNOWN : vex::ModuleIdFromName(Utf16(target.module).c_str());
    // The tables the set replaces: with --white-list that one; else each
    // table the rules name, and the normal one for rules that name none
    // (and for a file without rules).
    if (target.whiteList) {
        plan->replaces[1] = true;
    } else {
        bool unnamed = file.tables.empty();
        for (uint32_t table : file.tables) {
            if (table == kAnyTable) unnamed = true;
            else plan->replaces[TableIndex(table)] = true;
        }
        plan->replaces[0] |= unnamed;
    }

    vex::RuleArray passing;
    vex::InitRuleArray(&passing);
    for (vex::RuleArray& table : plan->byTable) vex::InitRuleArray(&table);
    if (file.rules.Version != 2) {
        add(RuleProblem::kWholeSet, "the set's Version is " + std::to_string(file.rules.Version) +
                                        "; the library takes 2 only and refuses every rule");
    } else {
        std::u16string reason;
        for (size_t i = 0; i < file.rules.Rules.size(); ++i) {
            vex::FilterRule& rule = *file.rules.Rules[i];
            const size_t index = file.indexes[i];
            const uint32_t table = file.tables[i] == kAnyTable ? (target.whiteList ? VEX_RULE_FLAG_WHITELIST : 0)
                                                               : file.tables[i];
            if (target.whiteList && table != VEX_RULE_FLAG_WHITELIST) {
                add(index, "table: normal, but --white-list sends every rule to the white list");
                continue;
            }
            // A "module" field gives the rule its module's MID; one that
            // contradicts the MID, or the module set names, is refused.
            const uint32_t owner = file.modules[i];
            if (owner != VEX_MODULE_UNKNOWN) {
                if (rule.MID != 0 && rule.MID != owner) {
                    add(index, "module: " + ModuleText(owner) + ", but its MID " + std::to_string(rule.MID) +
                                   " is another module's");
                    continue;
                }
                if (moduleId != VEX_MODULE_UNKNOWN && owner != moduleId) {
                    add(index, "module: " + ModuleText(owner) + ", but set gives every rule to " + target.module);
                    continue;
                }
                rule.MID = static_cast<uint8_t>(owner);
            }
            if (all && ModuleText(rule.MID).empty()) {
                add(index, "MID: " + std::to_string(rule.MID) +
                               " names no module, and set all would drop the rule (give it its module's MID)");
                continue;
            }
            vex::FilterRule copy = rule;  // validation normalises ports in place
            if (!vex::CheckFilterRule(&copy, &reason)) {
                add(index, OperatorReason(Utf8(reason)));
                continue;
            }
            // Kept, but not as written: a problem (--partial applies it as
            // validation and the driver leave it).
            if (vex::IsSameFilterRule(&copy, &rule) != VEX_S_OK) add(index, ChangeText(rule, copy));
            const std::string cut = LongDomain(rule);
            if (!cut.empty()) add(index, cut);
            const int32_t written = WriteAlone(rule);
            if (written < 0) {
                add(index, "the buffer writer refuses it: " + ResultText(written));
                continue;
            }
            passing.Rules.push_back(new vex::FilterRule(rule));
            plan->byTable[TableIndex(table)].Rules.push_back(new vex::FilterRule(rule));
        }
    }
    if (passing.Rules.size() > VEX_RB_MAX_BLOCKS)
        add(RuleProblem::kWholeSet, std::to_string(passing.Rules.size()) + " rules pass: more than the " +
                                        std::to_string(VEX_RB_MAX_BLOCKS) +
                                        " of one driver set, which the library refuses");
    for (const auto& entry : byRule) plan->problems.push_back({entry.first, entry.second});
    plan->passing = passing.Rules.size();
    if (file.rules.Rules.empty() && file.count > 0) return true;  // counted, not read: no buffer
    if (!BuildRuleBuffer(&passing, &plan->buffer)) {
        plan->problems.push_back({RuleProblem::kWholeSet, "the buffer writer refuses the set"});
        plan->buffer.clear();
    }
    return true;
}

void PlaceSet(const SetTarget& target, const StoredRules& stored, SetPlan* plan) {
    if (target.module.empty()) return;
    const bool all = target.module == "all";
    const uint32_t moduleId = all ? VEX_MODULE_ALL : vex::ModuleIdFromName(Utf16(target.module).c_str());
    // What stays stored beside the set: the other modules' rules, and for
    // "all" the tables it leaves alone.
    size_t others = stored.Total();
    for (size_t t = 0; t < 2; ++t) {
        if (!plan->replaces[t]) continue;
        for (const auto& entry : stored.tables[t])
            if (all || entry.first == moduleId) others -= entry.second;
    }
    const size_t left = VEX_RB_MAX_BLOCKS - std::min<size_t>(VEX_RB_MAX_BLOCKS, others);
    if (plan->passing > left && plan->passing <= VEX_RB_MAX_BLOCKS)
        plan->problems.push_back(
            {RuleProblem::kWholeSet, "too many rules for the driver: " + CountText(plan->passing) + " pass, and " +
                                         CountText(others) + " of other modules stay stored; the merged set takes " +
                                         std::to_string(VEX_RB_MAX_BLOCKS) + ", so " + CountText(left) +
                                         " are left for " + target.module});
    if (!all) return;
    for (size_t t = 0; t < 2; ++t) {
        if (!plan->replaces[t]) continue;
        std::map<uint32_t, size_t> incoming;
        for (const vex::FilterRule* rule : plan->byTable[t].Rules) ++incoming[rule->MID];
        for (const vex::ModuleEntry& row : vex::FullModuleTable()) {
            const auto held = stored.tables[t].find(row.Id);
            const size_t was = held == stored.tables[t].end() ? 0 : held->second;
            const size_t now = incoming.count(row.Id) ? incoming[row.Id] : 0;
            if (was > 0 || now > 0)
                plan->changes.push_back({t ? VEX_RULE_FLAG_WHITELIST : 0u, row.Id, was, now});
        }
    }
}

StoredRules CachedRules(const std::string& libraryDir) {
    StoredRules stored;
    const std::u16string folder = LibraryFolder(libraryDir);
    for (size_t t = 0; t < 2; ++t) {
        CacheFile file;
        ReadCacheFile(folder, t == 1, &file);
        for (const vex::FilterRule* rule : file.rules.Rules) ++stored.tables[t][rule->MID];
    }
    return stored;
}

void PrintChanges(const std::vector<ModuleChange>& changes, const char* lead) {
    for (const ModuleChange& change : changes) {
        const std::string module = ModuleText(change.module);
        if (change.incoming == 0)
            Print("%sempties %s %s rules (%s stored)\n", lead, module.c_str(), TableName(change.table),
                  CountText(change.stored).c_str());
        else
            Print("%sreplaces %s %s rules (%s stored) by %s of the file\n", lead, module.c_str(),
                  TableName(change.table), CountText(change.stored).c_str(), CountText(change.incoming).c_str());
    }
}

void WriteChanges(JsonLine* line, const std::vector<ModuleChange>& changes) {
    line->Key("changes");
    auto& writer = line->Writer();
    writer.StartArray();
    for (const ModuleChange& change : changes) {
        writer.StartObject();
        writer.Key("module");
        writer.String(ModuleText(change.module).c_str());
        writer.Key("table");
        writer.String(TableName(change.table));
        writer.Key("stored");
        writer.Uint64(change.stored);
        writer.Key("incoming");
        writer.Uint64(change.incoming);
        writer.EndObject();
    }
    writer.EndArray();
}

void WriteProblems(JsonLine* line, const std::vector<RuleProblem>& problems) {
    line->Key("problems");
    auto& writer = line->Writer();
    writer.StartArray();
    for (const RuleProblem& problem : problems) {
        writer.StartObject();
        writer.Key("index");
        if (problem.index == RuleProblem::kWholeSet) writer.Null(); else writer.Uint64(problem.index);
        writer.Key("reason");
        writer.String(problem.reason.c_str());
        writer.EndObject();
    }
    writer.EndArray();
}

bool BuildRuleBuffer(vex::RuleArray* rules, std::vector<uint8_t>* buffer) {
    // Sized by the library's own estimate and zeroed, then cut below to the length the writer
    // reports.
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

// `lead` goes before every line, so "  left out: " gives "  left out: rule 3: ..." under the
// caller's summary.
void PrintProblems(const std::vector<RuleProblem>& problems, const char* lead) {
    for (const RuleProblem& problem : problems) {
        if (problem.index == RuleProblem::kWholeSet)
            Print("%sthe set: %s\n", lead, problem.reason.c_str());
        else
            Print("%srule %zu: %s\n", lead, problem.index, problem.reason.c_str());
    }
}

}  // namespace ctl
