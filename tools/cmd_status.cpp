// vexnfctl status: the support question in one screen: is the driver there,
// what does it hold per module, is that exactly what a new control object
// would restore from the cache files, do the rule-state objects exist, is
// the control object held, and the last problems of the library's log.
// Looking only: no control object, nothing installed or sent.
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_files.h"
#include "ctl_sources.h"
#include "persist/rule_watch.h"
#include "platform/files.h"
#include "rules/module_table.h"

namespace ctl {

namespace {

constexpr size_t kLogProblems = 5;  // the log's last problems shown

std::string IdList(const std::vector<uint32_t>& ids) {
    std::string text;
    for (uint32_t id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
    return text;
}

// "1 rule", "3 rules".
std::string Rules(size_t count) { return std::to_string(count) + (count == 1 ? " rule" : " rules"); }

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The last problems (warnings and errors) of the library's log: lines
// "YYYY-MM-DD HH:MM:SS.mmm LEVEL message" whose level is 30 or more, but
// for the writer's "<===" size lines; `why` tells when the log exists but
// does not read.
void LogProblems(const std::string& path, std::vector<std::string>* problems, std::string* why) {
    const std::u16string file = Utf16(path);
    if (!plat::FileExists(file)) return;
    std::string text, reason;
    const uint32_t error = plat::ReadWholeTextFile(file, plat::kMostWholeFileBytes, &text, &reason);
    if (error != 0) {
        *why = "the log does not read (" + (reason.empty() ? FileErrorText(error) : reason) + ")";
        return;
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
        // A size query of slot 26 (a buffer too small, as callers ask for the
        // size first, vexnfctl set among them) is answered with 0x8007007A
        // and logged at error level: an answer, not a problem.
        if (EndsWith(line, " set filter rules error:0x8007007a")) continue;
        problems->push_back(line);
        if (problems->size() > kLogProblems) problems->erase(problems->begin());
    }
}

// Everything status found.
struct Status {
    bool opens = false;
    std::string driverProblem;  // why the device does not open or a module does not read
    bool driverRead = false;
    DriverHeld held;
    CacheFile normal, whiteList;
    std::u16string folder;
    std::string cacheProblem;  // a cache file that does not read
    size_t cachedModules = 0, orphans = 0;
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
    size_t cachedRules = 0;
    CountCached(s->normal, s->whiteList, &cachedRules, &s->cachedModules);
    for (const CacheFile* file : {&s->normal, &s->whiteList})
        for (const vex::FilterRule* rule : file->rules.Rules)
            if (vex::ModuleNameFromId(rule->MID).empty()) ++s->orphans;

    uint32_t error = 0;
    s->opens = DeviceOpens(&error);
    if (!s->opens) s->driverProblem = DriverMissingText(error);
    s->driverRead = s->opens && CompareDriverWithCache(s->normal, s->whiteList, &s->held, &s->diffs, &s->driverProblem);
    s->compared = s->driverRead && s->cacheProblem.empty();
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
    if (s.driverRead) {
        std::string modules;
        for (const auto& m : s.held.modules) modules += (modules.empty() ? "" : ", ") + m.first + " " + std::to_string(m.second);
        Print("  holds %s%s%s%s\n", Rules(s.held.rules).c_str(), modules.empty() ? "" : " (", modules.c_str(),
              modules.empty() ? "" : ")");
    }
    Print("cache: %zu normal and %zu white-list rule%s of %zu module%s (%s)\n", s.normal.rules.Rules.size(),
          s.whiteList.rules.Rules.size(), s.whiteList.rules.Rules.size() == 1 ? "" : "s", s.cachedModules,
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
    for (const auto& m : s.held.modules) {
        writer.StartObject();
        writer.Key("module");
        writer.String(m.first.c_str());
        writer.Key("rules");
        writer.Uint64(m.second);
        writer.EndObject();
    }
    writer.EndArray();
    line.Field("driverRules", uint64_t{s.held.rules});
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
