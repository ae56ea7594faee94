// vexnfctl set: a module's rules from a rule file, all or nothing, through the control
// library's slots 20 and 21.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_files.h"
#include "ctl_rule_print.h"
#include "rules/module_table.h"

namespace ctl {

namespace {

// One module's stored rules of one table (slot 26) into `out`.
int32_t ModuleRulesStored(IBwCtrl* control, const std::u16string& module, uint32_t table, vex::RuleArray* out) {
    const auto* name = reinterpret_cast<const VEXWCHAR*>(module.c_str());
    uint32_t needed = 0;
    int32_t result = control->lpVtbl->GetModuleRules(control, nullptr, 0, &needed, name, table);
    if (result != VEX_E_BUFFER_TOO_SMALL) return result;  // 0: no entry for the module, nothing written
    std::vector<uint8_t> buffer(needed);
    result = control->lpVtbl->GetModuleRules(control, buffer.data(), needed, &needed, name, table);
    if (result < 0) return result;
    buffer.resize(needed);
    return ReadRuleBuffer(&buffer, out);
}

// Tells why a control-object operation failed, with the driver advice when
// the device does not open.
void TellFailure(const char* operation, const std::string& module, int32_t result) {
    Tell("%s(%s): %s; see the log: %s", operation, module.c_str(), ResultText(result).c_str(), LogFile().c_str());
    uint32_t error = 0;
    if (!DeviceOpens(&error)) TellDriverMissing(error);
}

// What the control object stores now, module by module (slot 26).
bool ReadStored(IBwCtrl* control, StoredRules* stored) {
    for (size_t t = 0; t < 2; ++t) {
        for (const vex::ModuleEntry& row : vex::FullModuleTable()) {
            vex::RuleArray rules;
            const int32_t read = ModuleRulesStored(control, row.Name, t ? VEX_RULE_FLAG_WHITELIST : 0, &rules);
            if (read < 0) {
                Tell("GetModuleRules(%s): %s", Utf8(row.Name).c_str(), ResultText(read).c_str());
                return false;
            }
            if (!rules.Rules.empty()) stored->tables[t][row.Id] = rules.Rules.size();
        }
    }
    return true;
}

// What `set` sends: the plan of a file, or for --empty the empty set.
bool PlanFor(const Options& options, const SetTarget& target, SetPlan* plan) {
    if (!options.empty) return PlanSet(options.file, true, target, plan);
    plan->file.rules.Version = 2;
    plan->replaces[options.whiteList ? 1 : 0] = true;
    return BuildRuleBuffer(&plan->file.rules, &plan->buffer);
}

// The tables a plan replaces, those it shrinks first: the merged limit
// counts each call against what the other table still holds.
std::vector<size_t> TableOrder(const SetPlan& plan, const StoredRules& stored, const std::string& module) {
    std::vector<size_t> order;
    for (size_t t = 0; t < 2; ++t)
        if (plan.replaces[t]) order.push_back(t);
    auto held = [&](size_t t) {
        size_t count = 0;
        for (const auto& entry : stored.tables[t])
            if (module == "all" || Utf8(vex::ModuleNameFromId(entry.first)) == module) count += entry.second;
        return static_cast<long long>(plan.byTable[t].Rules.size()) - static_cast<long long>(count);
    };
    if (order.size() == 2 && held(1) < held(0)) std::swap(order[0], order[1]);
    return order;
}

const char* TablesText(const SetPlan& plan) {
    return plan.replaces[0] && plan.replaces[1] ? "normal and white list"
                                                : TableName(plan.replaces[1] ? VEX_RULE_FLAG_WHITELIST : 0);
}

// The outcome of `set` as one JSON object (--json).
struct SetReport {
    // The defaults describe a set that was not applied, so a refusal can print the report before
    // anything has been filled in.
    bool applied = false;
    int32_t result = 0;
    // Signed, so that -1 stays apart from 0, which is a true answer for a module that was just
    // cleared.
    long long stored = -1;  // -1: not known
    std::string cached;
};

void PrintSetJson(const Options& options, const SetPlan& plan, const SetReport& report) {
    JsonLine line;
    line.Field("module", options.module).Field("table", TablesText(plan));
    if (options.empty) line.Null("file"); else line.Field("file", options.file);
    line.Field("rules", uint64_t{plan.file.count}).Field("passed", uint64_t{plan.passing});
    line.Field("applied", report.applied).Field("result", ResultText(report.result));
    if (report.stored < 0) line.Null("stored"); else line.Field("stored", static_cast<uint64_t>(report.stored));
    line.TextOrNull("cached", report.cached);
    WriteProblems(&line, plan.problems);
    WriteChanges(&line, plan.changes);
    line.Print();
}

}  // namespace

int Set(const Options& options) {
    LoadHostBase();
    if (!KnownModule(options.module, true)) return kUsage;
    if (options.empty == !options.file.empty()) {
        Tell("set takes a FILE, or --empty to clear the module's rules");
        return kUsage;
    }
    const SetTarget target{options.module, options.whiteList};
    const bool all = options.module == "all";
    if (options.replaceAll && !all) {
        Tell("--replace-all is for set all; set %s replaces that module's rules alone", options.module.c_str());
        return kUsage;
    }
    SetPlan plan;
    if (!PlanFor(options, target, &plan)) return kUsage;
    const size_t total = plan.file.count;
    // All or nothing: a file with any problem is not applied, unless
    // --partial asks for what passes.
    SetReport report;
    auto refuse = [&] {
        if (options.json) PrintSetJson(options, plan, report);
        else PrintProblems(plan.problems, "");
    };
    if (!plan.problems.empty() && !options.partial) {
        refuse();
        const std::string hint = PartialHint(plan.passing, "applies");
        Tell("%s: nothing applied: %s (fix the file%s%s)", options.file.c_str(), PassCount(plan.passing, total).c_str(),
             hint.empty() ? "" : ", or ", hint.c_str());
        return kFailed;
    }
    // A file whose rules were all refused is never read as "clear".
    if (plan.passing == 0 && total > 0) {
        refuse();
        Tell("%s: nothing applied: none of its %zu rules passes (an empty file or --empty clears the module)",
             options.file.c_str(), total);
        return kFailed;
    }
    if (plan.buffer.empty()) return kFailed;  // the writer's refusal was told
    // "all" empties every module of the table: only when asked for, with
    // the modules it empties and replaces named first (as the cache files
    // hold them: what the new control object restores).
    if (all && !options.replaceAll) {
        PlaceSet(target, CachedRules(options.libraryDir), &plan);
        if (options.json) PrintSetJson(options, plan, report);
        else PrintChanges(plan.changes, "set all ");
        Tell("set all empties every module of the %s table and refills it from the file: nothing applied "
             "(--replace-all applies it)",
             TablesText(plan));
        return kUsage;
    }

    Library library;
    if (!library.Load(options.libraryDir)) return kFailed;
    IBwCtrl* control = library.Control(options.waitSeconds);
    if (!control) return kFailed;
    // The merged limit, counted as the library counts it, so that its
    // reason is told here rather than only in its log.
    StoredRules stored;
    if (!ReadStored(control, &stored)) return kFailed;
    const size_t known = plan.problems.size();
    PlaceSet(target, stored, &plan);
    if (plan.problems.size() > known) {
        refuse();
        Tell("%s: nothing applied: the set does not fit beside the stored rules", options.file.c_str());
        return kFailed;
    }
    if (all && !options.json) PrintChanges(plan.changes, "set all ");
    const std::u16string module = Utf16(options.module);
    control->lpVtbl->SetModuleName(control, reinterpret_cast<const VEXWCHAR*>(module.c_str()));
    const std::vector<size_t> order = TableOrder(plan, stored, options.module);
    for (size_t t : order) {
        const uint32_t table = t ? VEX_RULE_FLAG_WHITELIST : 0;
        std::vector<uint8_t> split;
        if (order.size() > 1 && !BuildRuleBuffer(&plan.byTable[t], &split)) return kFailed;
        std::vector<uint8_t>& buffer = order.size() > 1 ? split : plan.buffer;
        const int32_t result =
            control->lpVtbl->SetModuleRules(control, buffer.data(), static_cast<uint32_t>(buffer.size()), table,
                                            options.cache ? VEX_RULE_FLAG_CACHE : 0);
        report.result = result;
        report.applied = result >= 0;
        if (!options.json) {
            Print("%s, %s rules, from %s: SetModuleRules %s\n", options.module.c_str(), TableName(table),
                  options.empty ? "--empty" : options.file.c_str(), ResultText(result).c_str());
            if (t == order.front()) PrintProblems(plan.problems, "  not applied: ");
        }
        if (result < 0) {
            if (options.json) PrintSetJson(options, plan, report);
            TellFailure("SetModuleRules", options.module, result);
            return kFailed;
        }
        if (!all) {
            vex::RuleArray held;
            const int32_t read = ModuleRulesStored(control, module, table, &held);
            if (read >= 0) {
                report.stored = static_cast<long long>(held.Rules.size()) + std::max(report.stored, 0LL);
                if (!options.json && order.size() > 1)
                    Print("  %zu of the file's %zu %s rules stored\n", held.Rules.size(),
                          plan.byTable[t].Rules.size(), TableName(table));
                else if (!options.json)
                    Print("  %zu of the file's %zu rules stored\n", held.Rules.size(), total);
            } else {
                Tell("GetModuleRules(%s): %s", options.module.c_str(), ResultText(read).c_str());
            }
        }
        if (options.cache) {
            VEXWCHAR path[VEX_MAX_PATH] = {};
            const int32_t found = table ? control->lpVtbl->GetWhiteListCachePath(control, path)
                                        : control->lpVtbl->GetRulesCachePath(control, path);
            if (found >= 0) report.cached = Utf8(reinterpret_cast<const char16_t*>(path));
            if (found >= 0 && !options.json) Print("  cached in %s\n", report.cached.c_str());
        }
    }
    if (!options.cache && !options.json)
        Print("  not cached: the next process that creates the control object arms the driver from the cache "
              "files, without these rules (--cache keeps them)\n");
    if (options.json) PrintSetJson(options, plan, report);
    // --partial applied what passed; the rules it left out are a failure,
    // as they are without it.
    return plan.problems.empty() ? kDone : kFailed;
}

Command AddSet(CLI::App& app, Options& options) {
    CLI::App* set = app.add_subcommand("set", "set a module's rules from a rule file (SetModuleName, SetModuleRules)");
    set->add_option("MODULE", options.module, "module name, such as fw.module, or all (each rule to its MID's module)")
        ->required();
    set->add_option("FILE", options.file, "JSON rule document, bare array of rule objects, or RuleBuffer");
    set->add_flag("--white-list", options.whiteList, "the rules go to the module's white list");
    set->add_flag("--cache", options.cache, "write the module's rules to its cache file afterwards");
    CLI::Option* partial =
        set->add_flag("--partial", options.partial, "apply the rules that pass and list the others");
    set->add_flag("--empty", options.empty, "clear the module's rules (no FILE)")->excludes(partial);
    set->add_flag("--replace-all", options.replaceAll,
                  "with all: empty every module of the table and refill it from the file (without it, set all "
                  "lists the modules it would empty and replace, and exits 2)");
    set->add_flag("--json", options.json, "one JSON object: what was applied, stored and cached, and every problem");
    set->footer("All or nothing: when any rule of the file is dropped by the reader, refused or changed by "
                "validation or refused by the buffer writer, nothing is applied, every reason is printed and the "
                "exit code is 1 (--partial applies the rest). A file whose rules were all refused never clears the "
                "module: an empty file or --empty does. The rules' \"table\" and \"module\" fields (as show --json "
                "writes them) are honoured. The set is counted against the rules stored for the other modules: "
                "the merged set takes 255.");
    return {set, Set};
}

}  // namespace ctl
