// vexnfctl show: the stored rules (the cache files) or the driver's (read from the
// device), without the control object.
#include <CLI/CLI.hpp>

#include <memory>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_print.h"
#include "ctl_sources.h"
#include "rules/module_table.h"

namespace ctl {

int Show(const Options& options) {
    LoadHostBase();
    const std::string module = options.module.empty() ? "all" : options.module;
    if (!KnownModule(module, true)) return kUsage;
    const uint32_t moduleId = module == "all" ? VEX_MODULE_ALL : vex::ModuleIdFromName(Utf16(module).c_str());
    // Looking changes nothing: no control object; the driver is read from
    // the device, the stored rules from the cache files.
    std::vector<std::unique_ptr<vex::RuleArray>> sets;  // own the rules the rows show
    std::vector<RuleRow> rows;
    bool complete = true;
    if (options.driver) {
        uint32_t error = 0;
        if (!DeviceOpens(&error)) {
            TellDriverMissing(error);
            return kFailed;
        }
        for (const vex::ModuleEntry& row : vex::FullModuleTable()) {
            if (moduleId != VEX_MODULE_ALL && row.Id != moduleId) continue;
            sets.push_back(std::make_unique<vex::RuleArray>());
            if (!ReadDriverModule(row.Id, sets.back().get())) return kFailed;
            // The driver holds every white-list rule as the super module's;
            // the document names module and table as the cache's does.
            const std::string table =
                options.json ? TableName(row.Id == vex::kSuperModuleId ? VEX_RULE_FLAG_WHITELIST : 0) : "";
            for (const vex::FilterRule* rule : sets.back()->Rules) rows.push_back({Utf8(row.Name), table, rule});
        }
    } else {
        // The table view and the document show both tables unless one is
        // chosen (each rule of the document names its module and table); a
        // dump is one table's, the normal one unless --white-list.
        std::vector<bool> tables;
        if (options.whiteList || (!options.normal && options.RuleFormat() != Format::kDump)) tables.push_back(true);
        if (!options.whiteList) tables.push_back(false);
        const std::u16string folder = LibraryFolder(options.libraryDir);
        for (bool whiteList : tables) {
            auto file = std::make_unique<CacheFile>();
            ReadCacheFile(folder, whiteList, file.get());
            complete &= !file->exists || (file->read && file->dropped == 0);
            for (const RuleRow& row : RowsByMid(file->rules, TableName(whiteList ? VEX_RULE_FLAG_WHITELIST : 0)))
                if (moduleId == VEX_MODULE_ALL || row.rule->MID == moduleId) rows.push_back(row);
            sets.push_back(std::make_unique<vex::RuleArray>());
            sets.back()->Rules.swap(file->rules.Rules);
        }
    }
    PrintRules(rows, options);
    return complete ? kDone : kFailed;
}

Command AddShow(CLI::App& app, Options& options) {
    CLI::App* show = app.add_subcommand("show", "the stored rules (the cache files a control object restores) or "
                                                 "the driver's (--driver, read from the device); changes nothing");
    show->add_option("MODULE", options.module, "module name, or all (the default)");
    CLI::Option* driver = show->add_flag("--driver", options.driver, "what the driver holds, read from the device");
    CLI::Option* cached =
        show->add_flag("--cache", options.cache, "the cache files beside the control library (the default)");
    cached->excludes(driver);
    CLI::Option* white = show->add_flag("--white-list", options.whiteList, "only the white-list table");
    CLI::Option* normal = show->add_flag("--normal", options.normal, "only the normal table");
    white->excludes(normal)->excludes(driver);
    normal->excludes(driver);
    AddRuleFormats(show, options);
    show->footer("The table and --json show both tables unless one is chosen (each JSON rule names its module and "
                 "table); --dump shows one, the normal one unless --white-list. The table names the codes (2/allow, "
                 "3/both, ipv4, 6/tcp, any for an open port end) and fits 120 columns unless --wide.");
    return {show, Show};
}

}  // namespace ctl
