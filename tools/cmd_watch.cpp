// vexnfctl watch: one line per rule change, from the rule-state objects opened by
// name (no control object).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"
#include "ctl_sources.h"
#include "json/json_rules.h"
#include "persist/rule_notify.h"
#include "persist/rule_watch.h"
#include "rules/module_table.h"

namespace ctl {

namespace {

constexpr uint32_t kLookMilliseconds = 250;  // a pulse missed is found by the next look
constexpr uint32_t kOpenRetryMilliseconds = 10;

// The module of a change bit below 32, from the full module table; empty
// when no row has that bit.
std::string ModuleOfBit(uint32_t bit) {
    for (const vex::ModuleEntry& row : vex::FullModuleTable())
        if (vex::MidSignalBit(row.Id) == bit) return Utf8(row.Name);
    return {};
}

// "fw.module normal, netoutmgr.module white list": the modules of `bits`.
struct MarkedModule {
    std::string module;
    const char* table;
};
std::vector<MarkedModule> ModulesOf(uint64_t bits) {
    std::vector<MarkedModule> modules;
    for (uint32_t bit = 0; bit < 64; ++bit) {
        if (!(bits >> bit & 1)) continue;
        const uint32_t moduleBit = bit % vex::kSignalBits;
        std::string module = ModuleOfBit(moduleBit);
        if (module.empty()) module = "bit " + std::to_string(moduleBit);
        modules.push_back({module, bit < vex::kSignalBits ? "normal" : "white list"});
    }
    return modules;
}

std::string ModulesText(const std::vector<MarkedModule>& modules) {
    std::string text;
    for (const MarkedModule& m : modules) text += (text.empty() ? "" : ", ") + m.module + "  " + m.table;
    return text.empty() ? "-" : text;
}

// One line per announcement: time, the modules it marked (when it marked
// any not marked before), else the modules marked in the block: a module
// whose bit was already set changed again.
void PrintAnnouncement(uint64_t fresh, uint64_t marked, bool json) {
    const std::vector<MarkedModule> newly = ModulesOf(fresh), all = ModulesOf(marked);
    if (!json) {
        if (!newly.empty())
            Print("%s  %s\n", Now(false).c_str(), ModulesText(newly).c_str());
        else
            Print("%s  again, one of: %s\n", Now(false).c_str(), ModulesText(all).c_str());
        return;
    }
    JsonLine line;
    line.Field("time", Now(true)).Key("marked");
    auto& writer = line.Writer();
    writer.StartArray();
    for (const MarkedModule& m : all) {
        writer.StartObject();
        writer.Key("module");
        writer.String(m.module.c_str());
        writer.Key("table");
        writer.String(m.table);
        writer.EndObject();
    }
    writer.EndArray();
    line.Field("again", newly.empty());
    // The module it newly marked (the first of them), null when none.
    if (newly.empty()) line.Null("module").Null("table");
    else line.Field("module", newly[0].module).Field("table", newly[0].table);
    line.Print();
}

// The driver's rules of every module, as JSON texts by module, read from
// the device; empty when it does not open.
std::vector<std::pair<std::string, std::string>> DriverSnapshot() {
    std::vector<std::pair<std::string, std::string>> rules;
    uint32_t error = 0;
    if (!DeviceOpens(&error)) return rules;
    for (const vex::ModuleEntry& row : vex::FullModuleTable()) {
        vex::RuleArray held;
        if (!ReadDriverModule(row.Id, &held)) continue;
        for (const vex::FilterRule* rule : held.Rules) {
            std::string text;
            vex::FilterRuleToJson(*rule, &text);
            rules.emplace_back(Utf8(row.Name), std::move(text));
        }
    }
    std::sort(rules.begin(), rules.end());
    return rules;
}

// Prints the rules added to and removed from the driver's set.
void PrintDriverDiff(const std::vector<std::pair<std::string, std::string>>& before,
                     const std::vector<std::pair<std::string, std::string>>& after) {
    std::vector<std::pair<std::string, std::string>> added, removed;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(removed));
    for (const auto& rule : added) Print("  + %s %s\n", rule.first.c_str(), rule.second.c_str());
    for (const auto& rule : removed) Print("  - %s %s\n", rule.first.c_str(), rule.second.c_str());
}

}  // namespace

int Watch(const Options& options) {
    LoadHostBase();
    const auto start = std::chrono::steady_clock::now();
    auto timedOut = [&] {
        return options.timeoutSeconds != 0 &&
               std::chrono::steady_clock::now() - start >= std::chrono::seconds(options.timeoutSeconds);
    };
    vex::RuleWatcher watcher;
    // Read only: the bits stay for the product's own watchers.
    uint32_t error = watcher.Open(false);
    std::string refusal = error == plat::kErrorAccessDenied ? RefusalText("open the rule-state objects") : std::string();
    const bool waited = error == plat::kErrorFileNotFound;
    // The objects live while a process holds them, this one included once
    // it opened them: only the changes made before are missed.
    if (waited)
        Tell("the rule-state objects do not exist yet (a control object creates them): changes made before they "
             "exist are not seen; waiting for them");
    while (error == plat::kErrorFileNotFound && !timedOut()) {
        plat::Sleep(kOpenRetryMilliseconds);
        error = watcher.Open(false);
        if (error == plat::kErrorAccessDenied) refusal = RefusalText("open the rule-state objects");
    }
    if (error != 0) {
        if (error == plat::kErrorFileNotFound)
            Tell("no rule-state objects appeared within %u s", options.timeoutSeconds);
        else if (!refusal.empty())
            Tell("%s", refusal.c_str());
        else if (error == plat::kErrorAccessDenied)
            Tell("permission denied: the rule-state objects refuse this account (system error 5)");
        else
            Tell("cannot open the rule-state objects: system error %u", error);
        return kFailed;
    }
    // Objects that were there before: what is marked in them is older than
    // the watch.  Objects that just appeared: every mark is a change since,
    // reported at once.
    vex::RuleWatcher::Changes now{};
    if (!watcher.Take(&now)) {
        Tell("cannot read the rule-state block: system error %u", plat::GetLastError());
        return kFailed;
    }
    vex::ChangeCounter counter;
    counter.Start(now, waited);
    auto driver = options.diff ? DriverSnapshot() : std::vector<std::pair<std::string, std::string>>{};
    if (waited) Tell("the rule-state objects appeared: they stay while this watch holds them");
    Tell("watching rule changes (%s)",
         options.once ? "until the first" : options.count ? "until that many" : "until interrupted");
    uint64_t lines = 0;
    const uint64_t wanted = options.once ? 1 : options.count;
    // --diff: the lines printed since the driver's set last changed wait
    // for their push (the library announces a change before it sends the
    // set), for a few looks.
    constexpr int kDiffLooks = 8;
    int diffPending = 0;
    for (;;) {
        if (!watcher.Take(&now)) {
            Tell("cannot read the rule-state block: system error %u", plat::GetLastError());
            return kFailed;
        }
        const vex::ChangeCounter::News news = counter.Look(now);
        for (uint32_t i = 0; i < news.Count && (wanted == 0 || lines < wanted); ++i, ++lines)
            PrintAnnouncement(i == 0 ? news.Fresh : 0, news.Marked, options.json);
        if (news.Count > 0) diffPending = kDiffLooks;
        if (options.diff) {
            // The baseline is the driver's set as it is now, after every
            // line and whatever changed it (clear announces nothing).
            auto after = DriverSnapshot();
            if (after != driver) {
                if (diffPending == 0)
                    Print("%s  the driver's set changed without a rule change (clear, or a push of a process that "
                          "announced none)\n",
                          Now(false).c_str());
                PrintDriverDiff(driver, after);
                driver.swap(after);
                diffPending = 0;
            } else if (diffPending > 0) {
                --diffPending;
            }
        }
        if (wanted != 0 && lines >= wanted && (!options.diff || diffPending == 0)) return kDone;
        if (timedOut()) {
            if (lines > 0) return kDone;
            Tell("no rule change within %u s", options.timeoutSeconds);
            return kFailed;
        }
        // A pulse wakes early; a missed one is found by the next look.
        if (watcher.WaitForPulse(kLookMilliseconds) == plat::kWaitFailed) {
            Tell("cannot wait on the rule-change event: system error %u", plat::GetLastError());
            return kFailed;
        }
    }
}

Command AddWatch(CLI::App& app, Options& options) {
    CLI::App* watch = app.add_subcommand("watch", "print each rule change (rule-state block and event, no control object)");
    CLI::Option* once = watch->add_flag("--once", options.once, "end after the first change");
    watch->add_option("--count", options.count, "end after this many changes")->excludes(once);
    watch->add_flag("--json", options.json, "one JSON object per line");
    watch->add_flag("--diff", options.diff, "also the rules added to and removed from the driver's set (+, -)");
    watch->add_option("--timeout", options.timeoutSeconds,
                      "end after this many seconds (exit 0 when changes were seen, else 1)");
    watch->footer("One line per announcement: the modules it newly marked, or \"again, one of:\" the modules marked "
                  "in the rule-state block when a module already marked changed again.");
    return {watch, Watch};
}

}  // namespace ctl
