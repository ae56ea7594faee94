// vexnfctl status: the support question in one screen: is the driver there,
// what does it hold per module, is that exactly what a new control object
// would restore from the cache files, do the rule-state objects exist, is
// the control object held, and the last problems of the library's log.
// Looking only: no control object, nothing installed or sent.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_files.h"
#include "ctl_sources.h"
#include "json/json_rules.h"
#include "persist/rule_watch.h"
#include "platform/files.h"
#include "rules/module_table.h"

namespace ctl {

namespace {

constexpr uint32_t kSuperModule = 5;  // white-list rules reach the driver as the super module's
constexpr size_t kLogProblems = 5;    // the log's last problems shown

// One rule as the comparison sees it: its compact JSON text (MID included)
// and its ID for the operator.
struct Compared {
    std::string text;
    uint32_t id;
    bool operator==(const Compared& other) const { return text == other.text; }
};

// How one module's rules in the driver and in the merge of the cache files
// differ.
struct ModuleDiff {
    std::string module;
    std::vector<uint32_t> onlyDriver, onlyCache;  // IDs
    bool order = false;                           // the same rules in another order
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

std::string IdList(const std::vector<uint32_t>& ids) {
    std::string text;
    for (uint32_t id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
    return text;
}

// "1 rule", "3 rules".
std::string Rules(size_t count) { return std::to_string(count) + (count == 1 ? " rule" : " rules"); }

// The last problems (warnings and errors) of the library's log: lines
// "YYYY-MM-DD HH:MM:SS.mmm LEVEL message" whose level is 30 or more, but
// for the writer's "<===" size lines.
// False when the log exists but does not read (told in `why`).
bool LogProblems(const std::string& path, std::vector<std::string>* problems, std::string* why) {
    const std::u16string file = Utf16(path);
    if (!plat::FileExists(file)) return true;
    std::string text, reason;
    const uint32_t error = plat::ReadWholeTextFile(file, plat::kMostWholeFileBytes, &text, &reason);
    if (error != 0) {
        *why = "the log does not read (" + (reason.empty() ? FileErrorText(error) : reason) + ")";
        return false;
    }
    constexpr size_t kStamp = 23;  // "YYYY-MM-DD HH:MM:SS.mmm"
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() <= kStamp + 1 || line[kStamp] != ' ') continue;
        const size_t levelEnd = line.find(' ', kStamp + 1);
        if (levelEnd == std::string::npos) continue;
        const std::string level = line.substr(kStamp + 1, levelEnd - kStamp - 1);
        if (level.empty() || level.size() > 3 || level.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::stoi(level) < 30) continue;
        // The buffer writer logs its size at error level every time: a
        // trace, not a problem.
        if (line.compare(levelEnd + 1, 4, "<===") == 0) continue;
        problems->push_back(line);
        if (problems->size() > kLogProblems) problems->erase(problems->begin());
    }
    return true;
}

// Everything status found.
struct Status {
    bool opens = false;
    std::string driverProblem;  // why the device does not open or a module does not read
    std::vector<std::pair<std::string, size_t>> held;  // module, rules, in the table's order
    size_t heldRules = 0;
    CacheFile normal, whiteList;
    std::u16string folder;
    std::string cacheProblem;  // a cache file that does not read
    size_t cachedRules = 0, cachedModules = 0, orphans = 0;
    bool compared = false;
    std::vector<ModuleDiff> diffs;
    uint32_t objectsError = 0;  // the rule-state objects: 0 exist, 2 missing, else refused
    bool controlHeld = false;
    std::string log;
    std::vector<std::string> logProblems;
    std::string logProblem;
};

void Gather(const Options& options, Status* s) {
    s->folder = LibraryFolder(options.libraryDir);
    ReadCacheFile(s->folder, false, &s->normal);
    ReadCacheFile(s->folder, true, &s->whiteList);
    for (const CacheFile* file : {&s->normal, &s->whiteList})
        if (file->exists && !file->read)
            s->cacheProblem = Utf8(s->folder) + (file == &s->normal ? "nf_rules_cache" : "nf_white_list_cache") +
                              " does not read as a rule document";
    CountCached(s->normal, s->whiteList, &s->cachedRules, &s->cachedModules);
    for (const CacheFile* file : {&s->normal, &s->whiteList})
        for (const vex::FilterRule* rule : file->rules.Rules)
            if (vex::ModuleNameFromId(rule->MID).empty()) ++s->orphans;

    uint32_t error = 0;
    s->opens = DeviceOpens(&error);
    if (!s->opens) s->driverProblem = DriverMissingText(error);
    bool driverRead = s->opens;
    // What a new control object would send, module by module: every
    // white-list rule first, as the super module's, then the normal rules
    // of each module; a rule whose MID names no module is not restored.
    for (const vex::ModuleEntry& row : vex::FullModuleTable()) {
        std::vector<Compared> expected;
        if (row.Id == kSuperModule)
            for (const vex::ModuleEntry& owner : vex::FullModuleTable()) {
                const std::vector<Compared> white = AsCompared(OfModule(s->whiteList.rules, owner.Id), kSuperModule);
                expected.insert(expected.end(), white.begin(), white.end());
            }
        const std::vector<Compared> normal = AsCompared(OfModule(s->normal.rules, row.Id), 0);
        expected.insert(expected.end(), normal.begin(), normal.end());
        std::vector<Compared> actual;
        if (driverRead) {
            vex::RuleArray held;
            if (!ReadDriverModule(row.Id, &held)) {
                driverRead = false;
                s->driverProblem = "the driver's rules of " + Utf8(row.Name) + " do not read";
            } else {
                actual = AsCompared(Borrowed(held.Rules.begin(), held.Rules.end()), 0);
                if (!actual.empty()) s->held.emplace_back(Utf8(row.Name), actual.size());
                s->heldRules += actual.size();
            }
        }
        ModuleDiff diff;
        diff.module = Utf8(row.Name);
        diff.onlyDriver = OnlyIn(actual, expected);
        diff.onlyCache = OnlyIn(expected, actual);
        diff.order = diff.onlyDriver.empty() && diff.onlyCache.empty() && !(actual == expected);
        if (!diff.onlyDriver.empty() || !diff.onlyCache.empty() || diff.order) s->diffs.push_back(std::move(diff));
    }
    s->compared = driverRead && s->cacheProblem.empty();
    if (!s->compared) s->diffs.clear();

    vex::RuleWatcher watcher;
    s->objectsError = watcher.Open(false);
    s->controlHeld = ControlObjectHeld();
    s->log = LogFile();
    LogProblems(s->log, &s->logProblems, &s->logProblem);
}

int ExitOf(const Status& s) { return !s.compared ? kUsage : s.diffs.empty() ? kDone : kFailed; }

const char* ObjectsText(uint32_t error) {
    return error == 0                             ? "exist"
           : error == plat::kErrorFileNotFound    ? "do not exist (no process holds a control object)"
           : error == plat::kErrorAccessDenied    ? "refuse this account"
                                                  : "do not open";
}

void PrintText(const Status& s) {
    Print("driver: the device %s %s\n", NFDRV_DEVICE_NAME, s.opens ? "opens" : "does not open");
    if (!s.driverProblem.empty()) Print("  %s\n", s.driverProblem.c_str());
    if (s.opens && s.driverProblem.empty()) {
        std::string modules;
        for (const auto& m : s.held) modules += (modules.empty() ? "" : ", ") + m.first + " " + std::to_string(m.second);
        Print("  holds %s%s%s%s\n", Rules(s.heldRules).c_str(), modules.empty() ? "" : " (", modules.c_str(),
              modules.empty() ? "" : ")");
    }
    Print("cache: %s, %s of %zu module%s (%s)\n", Rules(s.normal.rules.Rules.size()).c_str(),
          (Rules(s.whiteList.rules.Rules.size()) + " white-listed").c_str(), s.cachedModules,
          s.cachedModules == 1 ? "" : "s", Utf8(s.folder).c_str());
    if (!s.cacheProblem.empty()) Print("  %s\n", s.cacheProblem.c_str());
    if (s.orphans > 0) Print("  %s whose MID names no module: a new control object does not restore them\n",
                             Rules(s.orphans).c_str());
    if (!s.compared)
        Print("driver and cache: cannot tell\n");
    else if (s.diffs.empty())
        Print("driver and cache: agree (the driver holds exactly what a new control object restores)\n");
    else
        Print("driver and cache: differ in %zu module%s\n", s.diffs.size(), s.diffs.size() == 1 ? "" : "s");
    for (const ModuleDiff& d : s.diffs) {
        if (d.order) {
            Print("  %s: the same rules in another order\n", d.module.c_str());
            continue;
        }
        std::string text;
        if (!d.onlyDriver.empty())
            text += Rules(d.onlyDriver.size()) + " only in the driver (ID " + IdList(d.onlyDriver) + ")";
        if (!d.onlyCache.empty())
            text += (text.empty() ? "" : ", ") + Rules(d.onlyCache.size()) + " only in the cache (ID " +
                    IdList(d.onlyCache) + ")";
        Print("  %s: %s\n", d.module.c_str(), text.c_str());
    }
    Print("rule-state objects: %s\n", ObjectsText(s.objectsError));
    Print("control object: %s\n", s.controlHeld ? "held by another process" : "held by no process");
    Print("log: %s\n", s.log.c_str());
    if (!s.logProblem.empty()) Print("  %s\n", s.logProblem.c_str());
    if (s.logProblems.empty() && s.logProblem.empty()) Print("  no problems\n");
    for (const std::string& line : s.logProblems) Print("  %s\n", line.c_str());
}

void PrintJson(const Status& s) {
    JsonLine line;
    line.Field("device", NFDRV_DEVICE_NAME).Field("opens", s.opens).TextOrNull("driverProblem", s.driverProblem);
    auto& writer = line.Writer();
    line.Key("driver");
    writer.StartArray();
    for (const auto& m : s.held) {
        writer.StartObject();
        writer.Key("module");
        writer.String(m.first.c_str());
        writer.Key("rules");
        writer.Uint64(m.second);
        writer.EndObject();
    }
    writer.EndArray();
    line.Field("driverRules", uint64_t{s.heldRules});
    line.Field("cacheFolder", Utf8(s.folder));
    line.Field("cachedNormal", uint64_t{s.normal.rules.Rules.size()});
    line.Field("cachedWhiteList", uint64_t{s.whiteList.rules.Rules.size()});
    line.Field("cachedModules", uint64_t{s.cachedModules}).Field("unrestored", uint64_t{s.orphans});
    line.TextOrNull("cacheProblem", s.cacheProblem);
    if (s.compared) line.Field("agree", s.diffs.empty()); else line.Null("agree");
    line.Key("differences");
    writer.StartArray();
    for (const ModuleDiff& d : s.diffs) {
        writer.StartObject();
        writer.Key("module");
        writer.String(d.module.c_str());
        for (const auto& ids : {std::make_pair("onlyInDriver", &d.onlyDriver), std::make_pair("onlyInCache", &d.onlyCache)}) {
            writer.Key(ids.first);
            writer.StartArray();
            for (uint32_t id : *ids.second) writer.Uint(id);
            writer.EndArray();
        }
        writer.Key("otherOrder");
        writer.Bool(d.order);
        writer.EndObject();
    }
    writer.EndArray();
    line.Field("ruleStateObjects", s.objectsError == 0);
    line.Field("controlObjectHeld", s.controlHeld).Field("log", s.log).Key("logProblems");
    writer.StartArray();
    for (const std::string& problem : s.logProblems) writer.String(problem.c_str());
    writer.EndArray();
    line.Print();
}

int StatusCommand(const Options& options) {
    LoadHostBase();
    Status status;
    Gather(options, &status);
    if (options.json) PrintJson(status); else PrintText(status);
    return ExitOf(status);
}

}  // namespace

Command AddStatus(CLI::App& app, Options& options) {
    CLI::App* status = app.add_subcommand(
        "status", "whether the driver holds exactly what a new control object restores from the cache files; "
                  "changes nothing");
    status->add_flag("--json", options.json, "one JSON object");
    status->footer("In one screen: whether the driver's device opens and how many rules it holds per module; "
                   "whether that set is exactly the merge of the cache files (every white-list rule first, as the "
                   "super module's, then each module's normal rules), and per module the rules only in the driver "
                   "or only in the cache; whether the rule-state objects exist; whether a process holds the "
                   "control object; the last problems of the library's log. Exit 0 when driver and cache agree, 1 "
                   "when they differ, 2 when it cannot tell (no driver, a cache file that does not read).");
    return {status, StatusCommand};
}

}  // namespace ctl
