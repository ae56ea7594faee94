// vexnfctl: the cache files and the driver, read without the control object.
#include "ctl_sources.h"

#include <map>
#include <set>
#include <vector>

#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_files.h"
#include "driver/device_channel.h"
#include "json/json_rules.h"
#include "platform/device.h"
#include "platform/files.h"
#include "rule_buffer_layout.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"

namespace ctl {

namespace {

// The file names the library keeps its tables in, beside itself.
const char16_t kNormalCache[] = u"nf_rules_cache";
const char16_t kWhiteListCache[] = u"nf_white_list_cache";

// One rule as the comparison sees it: its compact JSON text (MID included)
// and its ID for the operator.
struct Compared {
    std::string text;
    uint32_t id;
    bool operator==(const Compared& other) const { return text == other.text; }
};

using Borrowed = std::vector<const vex::FilterRule*>;

// The rules as compared, each with `mid` when not 0 (the driver holds
// white-list rules as the super module's).
std::vector<Compared> AsCompared(const Borrowed& rules, uint32_t mid) {
    std::vector<Compared> out;
    for (const vex::FilterRule* rule : rules) {
        vex::FilterRule copy = *rule;
        if (mid != 0) copy.MID = mid;
        Compared c{{}, rule->ID};
        vex::FilterRuleToJson(copy, &c.text);
        out.push_back(std::move(c));
    }
    return out;
}

// The rules of `rules` whose MID is `mid`, in their order.
Borrowed OfModule(const vex::RuleArray& rules, uint32_t mid) {
    Borrowed out;
    for (const vex::FilterRule* rule : rules.Rules)
        if (rule->MID == mid) out.push_back(rule);
    return out;
}

// The IDs of the rules of `a` that `b` lacks (each rule of `b` matches one
// of `a`), in `a`'s order.
std::vector<uint32_t> OnlyIn(const std::vector<Compared>& a, const std::vector<Compared>& b) {
    std::map<std::string, size_t> inB;
    for (const Compared& c : b) ++inB[c.text];
    std::vector<uint32_t> ids;
    for (const Compared& c : a) {
        auto found = inB.find(c.text);
        if (found != inB.end() && found->second > 0) --found->second;
        else ids.push_back(c.id);
    }
    return ids;
}

}  // namespace

// Accepts either slash as an existing separator, so "C:\fw\" stays as it is and "/opt/fw" becomes
// "/opt/fw/". An empty folder gets no separator: a lone "/" would turn the file names appended to
// it into root paths.
std::u16string LibraryFolder(const std::string& libraryDir) {
    std::u16string folder = libraryDir.empty() ? ToolFolder() : Utf16(libraryDir);
    if (!folder.empty() && folder.back() != u'/' && folder.back() != u'\\') folder += u'/';
    return folder;
}

void ReadCacheFile(const std::u16string& folder, bool whiteList, CacheFile* file) {
    const char16_t* name = whiteList ? kWhiteListCache : kNormalCache;
    const char* table = whiteList ? "white-list" : "normal";
    const std::string shown = Utf8(name);
    const std::u16string path = folder + name;
    file->exists = plat::FileExists(path);
    if (!file->exists) return;
    std::string text, reason;
    const uint32_t error = plat::ReadWholeTextFile(path, plat::kMostWholeFileBytes, &text, &reason);
    if (error == plat::kErrorInvalidOwner) {
        // "is owned by uid 65534", "may be written by others (mode 0666)", "is a link".
        Tell("permission denied: %s %s: its %s rules were not restored", Utf8(path).c_str(),
             reason.empty() ? "is not a file of this account" : reason.c_str(), table);
        return;
    }
    if (error != 0) {
        Tell("%s cannot be read (%s): its %s rules were not restored", shown.c_str(), FileErrorText(error).c_str(),
             table);
        return;
    }
    const int32_t result = vex::RulesFromJsonText(text.c_str(), &file->rules);
    if (result < 0) {
        Tell("%s is not a rule document: its %s rules were not restored", shown.c_str(), table);
        return;
    }
    file->read = true;
    if (result == VEX_S_DROPPED) {
        // Count them as the reader saw them: one entry per element of "Rules".
        vex::json::Document document;
        if (vex::ParseNfSdkCommand(text.c_str(), document) >= 0) {
            const vex::json::Value& rules = document["root"]["NetFilterCtrl"]["Call"]["Rules"];
            if (rules.IsArray()) file->dropped = rules.Size() - file->rules.Rules.size();
        }
        Tell("%s: %zu of its rules do not read whole and are not restored (the library's log names them)",
             shown.c_str(), file->dropped);
    }
}

bool ReadDriverModule(uint32_t moduleId, vex::RuleArray* rules) {
    uint32_t error = 0;
    plat::OwnedDevice device = OpenDevice(&error);
    if (!device) {
        TellDriverMissing(error);
        return false;
    }
    // Sized for the largest block count up front, so one request is enough and no size query comes
    // first.
    std::vector<uint8_t> buffer(vex::FullRuleBufferSize(VEX_RB_MAX_BLOCKS));
    uint32_t returned = 0;
    const int32_t result = vex::ReadModuleRules(device.Get(), buffer.data(), static_cast<uint32_t>(buffer.size()),
                                                &returned, moduleId);
    if (result < 0) {
        Tell("the driver's rules of module %u do not read: %s (system error %u)", moduleId,
             ResultText(result).c_str(), plat::GetLastError());
        return false;
    }
    // Cut to the bytes the driver returned, so the parser does not take the unused zeroed tail for
    // data.
    buffer.resize(returned);
    // Success with rules left untouched, which lets callers tell an empty module from a failed
    // read.
    if (returned < VEX_RB_HEADER_SIZE) return true;  // nothing held
    const int32_t read = ReadRuleBuffer(&buffer, rules);
    if (read < 0) {
        Tell("the driver's rules of module %u are no RuleBuffer: %s", moduleId, ResultText(read).c_str());
        return false;
    }
    return true;
}

// Rules are summed over both files, while a MID found in both counts once: MIDs 1, 1, 2 in one and
// 2 in the other give 4 rules of 2 modules.
void CountCached(const CacheFile& normal, const CacheFile& whiteList, size_t* rules, size_t* modules) {
    std::set<uint32_t> mids;
    *rules = 0;
    for (const CacheFile* file : {&normal, &whiteList}) {
        *rules += file->rules.Rules.size();
        for (const vex::FilterRule* rule : file->rules.Rules) mids.insert(rule->MID);
    }
    *modules = mids.size();
}

bool CompareDriverWithCache(const CacheFile& normal, const CacheFile& whiteList, DriverHeld* held,
                            std::vector<ModuleDiff>* diffs, std::string* problem) {
    for (const vex::ModuleEntry& row : vex::FullModuleTable()) {
        std::vector<Compared> expected;
        if (row.Id == vex::kSuperModuleId)
            for (const vex::ModuleEntry& owner : vex::FullModuleTable()) {
                const std::vector<Compared> white = AsCompared(OfModule(whiteList.rules, owner.Id), vex::kSuperModuleId);
                expected.insert(expected.end(), white.begin(), white.end());
            }
        const std::vector<Compared> cached = AsCompared(OfModule(normal.rules, row.Id), 0);
        expected.insert(expected.end(), cached.begin(), cached.end());
        vex::RuleArray rules;
        if (!ReadDriverModule(row.Id, &rules)) {
            *problem = "the driver's rules of " + Utf8(row.Name) + " do not read";
            return false;
        }
        const std::vector<Compared> actual = AsCompared(Borrowed(rules.Rules.begin(), rules.Rules.end()), 0);
        if (!actual.empty()) held->modules.emplace_back(Utf8(row.Name), actual.size());
        held->rules += actual.size();
        ModuleDiff diff;
        diff.module = Utf8(row.Name);
        diff.onlyDriver = OnlyIn(actual, expected);
        diff.onlyCache = OnlyIn(expected, actual);
        diff.order = diff.onlyDriver.empty() && diff.onlyCache.empty() && !(actual == expected);
        if (!diff.onlyDriver.empty() || !diff.onlyCache.empty() || diff.order) diffs->push_back(std::move(diff));
    }
    return true;
}

}  // namespace ctl
