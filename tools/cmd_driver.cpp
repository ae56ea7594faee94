// vexnfctl driver: install, uninstall, update (and arm again), status.
#include <CLI/CLI.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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
    size_t count = 0;
    std::string order;
    for (const vex::ModuleEntry& row : vex::FullModuleTable()) {
        vex::RuleArray held;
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
#ifdef _WIN32
        const std::u16string installer = library.Folder() + u"VexNfCtrl.dll";
#else
        const std::u16string installer = library.Folder() + u"VexNfCtrl.so";
#endif
        if (!plat::FileExists(installer))
            Tell("no installer: VexNfCtrl must lie beside the control library (%s); see the log: %s",
                 Utf8(library.Folder()).c_str(), LogFile().c_str());
        else if (step->action == std::string("uninstall") && !opens)
            Tell("the installer refused to uninstall: the driver was not installed (the device does not open)");
        else
            Tell("the installer refused to %s the driver: %s; see the log: %s", step->action,
                 ResultText(result).c_str(), LogFile().c_str());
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

// The status as one JSON object: the device, its values, the rules it
// holds by module (their IDs in the driver's order), the log.
void PrintDriverJson(bool opens) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("device");
    writer.String(NFDRV_DEVICE_NAME);
    writer.Key("opens");
    writer.Bool(opens);
    if (opens) {
        vex::DeviceChannel channel([] { return VEX_S_OK; });
        uint64_t value64 = 0;
        uint32_t value = 0;
        if (vex::GetDriverValue64(channel, &value64) >= 0) {
            writer.Key("value64");
            writer.Uint64(value64);
        }
        if (vex::GetDriverValue(channel, &value) >= 0) {
            writer.Key("value");
            writer.Uint(value);
        }
        writer.Key("modules");
        writer.StartArray();
        for (const vex::ModuleEntry& row : vex::FullModuleTable()) {
            vex::RuleArray held;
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
    writer.Key("log");
    writer.String(LogFile().c_str());
    writer.EndObject();
    Print("%s\n", text.GetString());
}

int Driver(const Options& options) {
    if (options.driverAction != "status") return RunInstaller(options.driverAction, options.libraryDir, options.waitSeconds);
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
    drv->add_flag("--json", options.json, "status: one JSON object (the device, its values, the rules by module)");
    drv->add_option("ACTION", options.driverAction, "install, uninstall, update or status")
        ->required()
        ->check(CLI::IsMember({"install", "uninstall", "update", "status"}));
    return {drv, Driver};
}

}  // namespace ctl
