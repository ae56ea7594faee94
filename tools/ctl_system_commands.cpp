// vexnfctl: watch, clear, super-rules, console-hosts, driver.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <ctime>
#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_files.h"
#include "ctl_rule_print.h"
#include "ctl_sources.h"
#include "json/json_rules.h"
#include "driver/device_channel.h"
#include "driver/driver_state.h"
#include "persist/rule_notify.h"
#include "persist/rule_watch.h"
#include "platform/testplat.h"
#include "rule_buffer_layout.h"
#include "rules/module_table.h"

namespace ctl {

namespace {

// --- watch -----------------------------------------------------------------

constexpr uint32_t kLookMilliseconds = 250;  // a pulse missed is found by the next look
constexpr uint32_t kOpenRetryMilliseconds = 10;

// Local time, "YYYY-MM-DD HH:MM:SS.mmm" (with a "T" for JSON).
std::string Now(bool json) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    char text[32] = "0000-00-00 00:00:00";
    if (const std::tm* local = std::localtime(&seconds))
        std::strftime(text, sizeof text, json ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", local);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%s.%03ld", text, millis);
    return stamp;
}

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
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("time");
    writer.String(Now(true).c_str());
    writer.Key("marked");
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
    writer.Key("again");
    writer.Bool(newly.empty());
    // The module it newly marked (the first of them), null when none.
    writer.Key("module");
    if (newly.empty()) writer.Null(); else writer.String(newly[0].module.c_str());
    writer.Key("table");
    if (newly.empty()) writer.Null(); else writer.String(newly[0].table);
    writer.EndObject();
    Print("%s\n", text.GetString());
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
            rapidjson::StringBuffer text;
            vex::JsonWriter writer(text);
            vex::FilterRuleToJson(writer, *rule);
            rules.emplace_back(Utf8(row.Name), text.GetString());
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

// --- driver status ---------------------------------------------------------

void PrintDriverValues() {
    // A channel of the tool's own that never installs: the device as it is.
    vex::DeviceChannel channel([] { return VEX_S_OK; });
    uint64_t value64 = 0;
    uint32_t value = 0;
    VEX_SUPER_BLOCK super{};
    if (vex::GetDriverValue64(channel, &value64) >= 0) Print("  value64 %llu\n", static_cast<unsigned long long>(value64));
    if (vex::GetDriverValue(channel, &value) >= 0) Print("  value %u\n", value);
    if (vex::GetSuperBlock(channel, &super) >= 0)
        Print("  super block %u:%u %u:%u %u:%u\n", super.Address1, super.Port1, super.Address2, super.Port2,
              super.Address3, super.Port3);
}

// The driver stand-in's own report, when its program is beside the tool.
void PrintStandinStatus() {
#ifdef _WIN32
    const std::u16string program = ToolFolder() + u"vexnfdrv.exe";
#else
    const std::u16string program = ToolFolder() + u"vexnfdrv";
#endif
    if (!plat::FileExists(program)) return;
    Print("driver stand-in (vexnfdrv --status):\n");
    // Its report goes to this program's standard output.
    plat::Process status = plat::SpawnProcess({program, u"--status"});
    uint32_t code = 0;
    if (status && !plat::WaitProcess(status, 10000, &code)) plat::KillProcess(status);
    plat::CloseProcess(status);
}

int RunInstaller(const std::string& action, const std::string& libraryDir, unsigned waitSeconds) {
    struct Step {
        const char* action;
        const char* exportName;
        bool deviceAfter;
    };
    static const Step kSteps[] = {{"install", "InstallHostFirewall", true},
                                  {"update", "UpdateHostFirewall", true},
                                  {"uninstall", "UninstallHostFirewall", false}};
    const Step* step = nullptr;
    for (const Step& s : kSteps)
        if (s.action == action) step = &s;
    Library library;
    if (!step || !library.Load(libraryDir)) return step ? kFailed : kUsage;
    const int32_t result = library.Run(step->exportName);
    uint32_t error = 0;
    const bool opens = DeviceOpens(&error);
    Print("%s: %s; the device %s %s\n", step->exportName, ResultText(result).c_str(), NFDRV_DEVICE_NAME,
          opens ? "opens" : "does not open");
    if (result < 0) {
        Tell("no installer: VexNfCtrl.dll must lie beside the control library (%s); see the log: %s",
             Utf8(library.Folder()).c_str(), LogFile().c_str());
        return kFailed;
    }
    if (opens != step->deviceAfter) {
        Tell("the installer ran, but the device %s; see the log: %s",
             opens ? "still opens" : "does not open", LogFile().c_str());
        return kFailed;
    }
    // An updated driver starts empty: arm it again from the cache files, as
    // a new control object does; a product that holds one sends its rules
    // with its next change.
    if (action == "update") {
        if (ControlObjectHeld()) {
            Tell("another process holds the control object: the updated driver gets its rules with that "
                 "process's next rule change");
        } else if (!library.Control(waitSeconds)) {
            Tell("the updated driver was not armed again");
            return kFailed;
        }
    }
    return kDone;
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
    const bool waited = error == plat::kErrorFileNotFound;
    if (waited) Tell("the rule-state objects do not exist yet (the control object creates them); waiting for them");
    while (error == plat::kErrorFileNotFound && !timedOut()) {
        plat::Sleep(kOpenRetryMilliseconds);
        error = watcher.Open(false);
    }
    if (error != 0) {
        if (error == plat::kErrorFileNotFound)
            Tell("no rule-state objects appeared within %u s", options.timeoutSeconds);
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
    Tell("watching rule changes (%s)", options.once ? "until the first" : options.count ? "until that many" : "until interrupted");
    uint64_t lines = 0;
    const uint64_t wanted = options.once ? 1 : options.count;
    for (;;) {
        if (!watcher.Take(&now)) {
            Tell("cannot read the rule-state block: system error %u", plat::GetLastError());
            return kFailed;
        }
        const vex::ChangeCounter::News news = counter.Look(now);
        for (uint32_t i = 0; i < news.Count && (wanted == 0 || lines < wanted); ++i, ++lines)
            PrintAnnouncement(i == 0 ? news.Fresh : 0, news.Marked, options.json);
        if (options.diff && news.Count > 0) {
            auto after = DriverSnapshot();
            PrintDriverDiff(driver, after);
            driver.swap(after);
        }
        if (wanted != 0 && lines >= wanted) return kDone;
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

int Clear(const Options& options) {
    Library library;
    if (!library.Load(options.libraryDir)) return kFailed;
    uint32_t error = 0;
    if (!DeviceOpens(&error)) {
        TellDriverMissing(error);
        return kFailed;
    }
    const int32_t result = library.Run("ClearFirewallRules");
    Print("ClearFirewallRules: %s\n", ResultText(result).c_str());
    if (result < 0) {
        Tell("the driver's rules were not cleared; see the log: %s", LogFile().c_str());
        return kFailed;
    }
    if (ControlObjectHeld())
        Print("  another process holds the control object: it keeps its stored rules and sends them to the "
              "driver again with its next rule change\n");
    return kDone;
}

int SuperRules(const Options& options) {
    Library library;
    if (!library.Load(options.libraryDir)) return kFailed;
    IBwCtrl* control = library.Control(options.waitSeconds);
    if (!control) return kFailed;
    const std::u16string host = Utf16(options.host);
    const auto* console = reinterpret_cast<const VEXWCHAR*>(host.c_str());
    VEX_SUPER_BLOCK super{};
    uint32_t needed = 0;
    int32_t result = control->lpVtbl->GetSuperRules(control, console, &super, nullptr, 0, &needed);
    std::vector<uint8_t> buffer;
    if (result == VEX_E_SUPER_TOO_SMALL || result == VEX_E_BUFFER_TOO_SMALL) {
        buffer.resize(needed);
        result = control->lpVtbl->GetSuperRules(control, console, &super, buffer.data(), needed, &needed);
        buffer.resize(needed);
    }
    if (result < 0) {
        Tell("GetSuperRules(%s): %s; see the log: %s", options.host.c_str(), ResultText(result).c_str(),
             LogFile().c_str());
        return kFailed;
    }
    if (options.RuleFormat() == Format::kTable)
        Print("super block %u:%u %u:%u %u:%u\n", super.Address1, super.Port1, super.Address2, super.Port2,
              super.Address3, super.Port3);
    vex::RuleArray rules;
    if (buffer.size() >= VEX_RB_HEADER_SIZE) ReadRuleBuffer(&buffer, &rules);
    PrintRules(RowsByMid(rules), options.RuleFormat());
    return kDone;
}

int ConsoleHosts(const Options& options) {
    Library library;
    if (!library.Load(options.libraryDir)) return kFailed;
    IBwCtrl* control = library.Control(options.waitSeconds);
    if (!control) return kFailed;
    // The slot needs a buffer even to tell the size: ask with one character.
    uint32_t length = 0;
    std::u16string text(1, u'\0');
    int32_t result = control->lpVtbl->GetConsoleHosts(control, reinterpret_cast<VEXWCHAR*>(&text[0]), 1, &length);
    if (result == VEX_E_BUFFER_TOO_SMALL || result == VEX_E_SUPER_TOO_SMALL) {
        text.assign(length + 1, u'\0');
        result = control->lpVtbl->GetConsoleHosts(control, reinterpret_cast<VEXWCHAR*>(&text[0]), length + 1, &length);
        text.resize(std::min<size_t>(length, text.size()));
    }
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    // A source that could not be read (no console configuration file, say)
    // fails the call, but the hosts of the others are reported all the same.
    if (!text.empty()) Print("%s\n", Utf8(text).c_str());
    if (result < 0) {
        Tell("GetConsoleHosts: %s; see the log: %s", ResultText(result).c_str(), LogFile().c_str());
        return kFailed;
    }
    return kDone;
}

int Driver(const Options& options) {
    if (options.driverAction != "status") return RunInstaller(options.driverAction, options.libraryDir, options.waitSeconds);
    LoadHostBase();
    uint32_t error = 0;
    const bool opens = DeviceOpens(&error);
    Print("device %s: %s\n", NFDRV_DEVICE_NAME, opens ? "opens" : "does not open");
    if (opens) {
        PrintDriverValues();
        PrintStandinStatus();
    }
    Print("log: %s\n", LogFile().c_str());
    if (!opens) {
        TellDriverMissing(error);
        return kFailed;
    }
    return kDone;
}

}  // namespace ctl
