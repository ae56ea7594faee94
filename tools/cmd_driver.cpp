// vexnfctl driver: install, uninstall, update (and arm again), status.
#include <CLI/CLI.hpp>

#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"
#include "ctl_sources.h"
#include "driver/device_channel.h"
#include "driver/driver_state.h"
#include "rules/module_table.h"

namespace ctl {

namespace {

// --- driver status ---------------------------------------------------------

void PrintDriverValues() {
    // A channel of the tool's own that never installs: the device as it is.
    vex::DeviceChannel channel([] { return VEX_S_OK; });
    // Each of the three reads stands alone: a value whose read fails gets no line, and the others
    // are still printed.
    uint64_t value64 = 0;
    uint32_t value = 0;
    VEX_SUPER_BLOCK super{};
    if (vex::GetDriverValue64(channel, &value64) >= 0) Print("  value64 %llu\n", static_cast<unsigned long long>(value64));
    if (vex::GetDriverValue(channel, &value) >= 0) Print("  value %u\n", value);
    if (vex::GetSuperBlock(channel, &super) >= 0)
        Print("  super block %u:%u %u:%u %u:%u\n", super.Address1, super.Port1, super.Address2, super.Port2,
              super.Address3, super.Port3);
}

// The rules the driver holds, module by module, read from the device:
// "rules: 3", "rule order: super.module 7001,7002; fw.module 9001".
void PrintDriverRules() {
    // The count and the order text are gathered over the whole table and printed at the end, so
    // neither line appears until each module has been read.
    size_t count = 0;
    std::string order;
    for (const vex::ModuleEntry& row : vex::FullModuleTable()) {
        vex::RuleArray held;
        // One failed read drops both lines, since a count over part of the table would pass for
        // the driver's total. PrintDriverJson handles the same failure differently: it skips that
        // module and goes on.
        if (!ReadDriverModule(row.Id, &held)) return;
        if (held.Rules.empty()) continue;
        std::string ids;
        for (const vex::FilterRule* rule : held.Rules) ids += (ids.empty() ? "" : ",") + std::to_string(rule->ID);
        order += (order.empty() ? "" : "; ") + Utf8(row.Name) + " " + ids;
        count += held.Rules.size();
    }
    Print("  rules: %zu\n", count);
    Print("  rule order: %s\n", order.empty() ? "-" : order.c_str());
}

// What an installation step did, for the table and for --json.
struct InstallReport {
    // Both names point at the string literals in kSteps, so the report does not own them and can
    // be copied freely.
    const char* action = nullptr;
    const char* exportName = nullptr;
    int32_t result = 0;
    // Whether the device opened after the export ran, not before it.
    bool opens = false;
    int armed = -1;       // update: 1 armed again, 0 left to the holder of the control object; -1 not update
    std::string problem;  // why the command failed (told on standard error too); empty when it did not
};

// Prints the report as it stands, on success and from fail() alike. The field armed has three
// states: -1 becomes null, 0 false and 1 true. An update that fails before arming is settled still
// holds -1 and so shows null, like install and uninstall.
void PrintInstallJson(const InstallReport& report) {
    JsonLine line;
    line.Field("action", report.action).Field("export", report.exportName);
    line.Field("result", ResultText(report.result)).Field("device", NFDRV_DEVICE_NAME).Field("opens", report.opens);
    if (report.armed < 0) line.Null("armed"); else line.Field("armed", report.armed == 1);
    line.TextOrNull("problem", report.problem).Field("log", LogFile());
    line.Print();
}

// Runs one installer export and judges it by two things: the result it returns and whether the
// device opens afterwards. Both have to match the step's row in kSteps before the command counts
// as done; an update then also has to see to the driver's rules.
int RunInstaller(const Options& options) {
    struct Step {
        const char* action;
        const char* exportName;
        bool deviceAfter;
    };
    static const Step kSteps[] = {{"install", "InstallHostFirewall", true},
                                  {"update", "UpdateHostFirewall", true},
                                  {"uninstall", "UninstallHostFirewall", false}};
    // Stays null when the action has no row in the table. The next check then returns kUsage
    // without loading the library, as || stops at its first true operand.
    const Step* step = nullptr;
    for (const Step& s : kSteps)
        if (s.action == options.driverAction) step = &s;
    Library library;
    if (!step || !library.Load(options.libraryDir)) return step ? kFailed : kUsage;
    InstallReport report;
    report.action = step->action;
    report.exportName = step->exportName;
    report.result = library.Run(step->exportName);
    uint32_t error = 0;
    // Probed before the result is looked at, because the failure texts below depend on both the
    // device's state and the error that opening it gave.
    report.opens = DeviceOpens(&error);
    if (!options.json)
        Print("%s: %s; the device %s %s\n", step->exportName, ResultText(report.result).c_str(), NFDRV_DEVICE_NAME,
              report.opens ? "opens" : "does not open");
    // The one way out for failures after the export has run: it stores the text first, so that the
    // JSON object carries it, then tells it on standard error and yields kFailed. In text mode the
    // line with the export's result has already been printed.
    auto fail = [&](std::string problem) {
        report.problem = std::move(problem);
        if (options.json) PrintInstallJson(report);
        Tell("%s", report.problem.c_str());
        return kFailed;
    };
    // The std::string makes this a comparison of contents; two bare const char pointers would be
    // compared by address. The update test below does the same.
    const bool uninstall = step->action == std::string("uninstall");
    // The causes are tried from the most specific to the general one: no installer file beside the
    // library, a device that denies access, an uninstall with no device that opens, and last the
    // bare result with the log. Moving the general text up would hide the others.
    if (report.result < 0) {
#ifdef _WIN32
        const std::u16string installer = library.Folder() + u"VexNfCtrl.dll";
#else
        const std::u16string installer = library.Folder() + u"VexNfCtrl.so";
#endif
        if (!plat::FileExists(installer))
            return fail("no installer: VexNfCtrl must lie beside the control library (" + Utf8(library.Folder()) +
                        "); see the log: " + LogFile());
        if (!report.opens && error == plat::kErrorAccessDenied) return fail(DriverMissingText(error));
        if (uninstall && !report.opens)
            return fail("the installer refused to uninstall: the driver was not installed (the device does not open)");
        return fail(std::string("the installer refused to ") + step->action + " the driver: " +
                    ResultText(report.result) + "; see the log: " + LogFile());
    }
    // The export reported success, but the device is not in the state the step should leave. For
    // example, an uninstall that returns 0 while the device still opens compares true with
    // deviceAfter false and fails with "still opens".
    if (report.opens != step->deviceAfter) {
        // Reached with a closed device just for install and update, whose deviceAfter is true;
        // access denied gets its own advice here in place of the pointer to the log.
        if (!report.opens && error == plat::kErrorAccessDenied)
            return fail("the installer ran, but " + DriverMissingText(error));
        return fail(std::string("the installer ran, but the device ") +
                    (report.opens ? "still opens" : "does not open") + "; see the log: " + LogFile());
    }
    // An updated driver starts empty: arm it again from the cache files, as
    // a new control object does; a product that holds one sends its rules
    // with its next change.
    if (step->action == std::string("update")) {
        // Asked before library.Control, so that a control object held elsewhere is reported as
        // armed = 0 and the command still succeeds, rather than trying to create a second one.
        if (ControlObjectHeld()) {
            report.armed = 0;
            Tell("another process holds the control object: the updated driver gets its rules with that "
                 "process's next rule change");
        } else if (!library.Control(options.waitSeconds)) {
            // Control is called for its effect: creating the control object is what arms the
            // driver, so the pointer is tested and not used further. The installer's own work
            // stays done when this fails; just the arming is missing.
            return fail("the updated driver was not armed again");
        } else {
            report.armed = 1;
        }
    }
    if (options.json) PrintInstallJson(report);
    return kDone;
}

}  // namespace

// The status as one JSON object: the device, its values, the rules it
// holds by module (their IDs in the driver's order), the log.
void PrintDriverJson(bool opens) {
    // With a device that does not open, the object holds just "device", "opens" and "log". With
    // one that opens, a value whose read fails has its key left out rather than set to null, so a
    // reader of the report must allow for missing keys.
    JsonLine line;
    line.Field("device", NFDRV_DEVICE_NAME).Field("opens", opens);
    if (opens) {
        vex::DeviceChannel channel([] { return VEX_S_OK; });
        uint64_t value64 = 0;
        uint32_t value = 0;
        if (vex::GetDriverValue64(channel, &value64) >= 0) line.Field("value64", value64);
        if (vex::GetDriverValue(channel, &value) >= 0) line.Field("value", uint64_t{value});
        line.Key("modules");
        auto& writer = line.Writer();
        writer.StartArray();
        for (const vex::ModuleEntry& row : vex::FullModuleTable()) {
            vex::RuleArray held;
            // A module that cannot be read is left out just as one without rules is, so its
            // absence from "modules" does not prove that it holds none.
            if (!ReadDriverModule(row.Id, &held) || held.Rules.empty()) continue;
            writer.StartObject();
            writer.Key("module");
            writer.String(Utf8(row.Name).c_str());
            writer.Key("ids");
            writer.StartArray();
            for (const vex::FilterRule* rule : held.Rules) writer.Uint(rule->ID);
            writer.EndArray();
            writer.EndObject();
        }
        writer.EndArray();
    }
    line.Field("log", LogFile());
    line.Print();
}

// Answers status itself and hands the other actions to RunInstaller. Status ends with kDone when
// the device opens and kFailed when it does not; the report, with the log's path, is written in
// both cases, and the advice about the missing driver follows it.
int Driver(const Options& options) {
    if (options.driverAction != "status") return RunInstaller(options);
    LoadHostBase();
    uint32_t error = 0;
    const bool opens = DeviceOpens(&error);
    if (options.json) {
        PrintDriverJson(opens);
        if (!opens) TellDriverMissing(error);
        return opens ? kDone : kFailed;
    }
    Print("device %s: %s\n", NFDRV_DEVICE_NAME, opens ? "opens" : "does not open");
    if (opens) {
        PrintDriverValues();
        PrintDriverRules();
    }
    Print("log: %s\n", LogFile().c_str());
    if (!opens) {
        TellDriverMissing(error);
        return kFailed;
    }
    return kDone;
}

Command AddDriver(CLI::App& app, Options& options) {
    CLI::App* drv = app.add_subcommand("driver", "install, uninstall or update the driver, or its status");
    drv->add_flag("--json", options.json,
                  "one JSON object: status: the device, its values, the rules by module; install, uninstall, "
                  "update: the export's result, whether the device opens, whether the driver was armed again, "
                  "the problem");
    // The words accepted here have to agree with the rows of kSteps plus "status", which Driver
    // handles itself. A word added here alone would pass the parser and then end in RunInstaller
    // with kUsage.
    drv->add_option("ACTION", options.driverAction, "install, uninstall, update or status")
        ->required()
        ->check(CLI::IsMember({"install", "uninstall", "update", "status"}));
    return {drv, Driver};
}

}  // namespace ctl
