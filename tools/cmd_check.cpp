// vexnfctl check: the dry run of set.
#include <CLI/CLI.hpp>

#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_files.h"
#include "ctl_rule_print.h"

namespace ctl {

int Check(const Options& options) {
    LoadHostBase();
    if (!options.module.empty() && !KnownModule(options.module, true)) return kUsage;
    const SetTarget target{options.module, options.whiteList};
    SetPlan plan;
    if (!PlanSet(options.file, true, target, &plan)) return kUsage;
    // Counted as set will count it: beside the rules the cache files hold,
    // which a new control object restores before the set.
    PlaceSet(target, CachedRules(options.libraryDir), &plan);
    const std::vector<RuleProblem>& problems = plan.problems;
    const size_t total = plan.file.count;
    if (options.json) {
        JsonLine line;
        line.Field("file", options.file).TextOrNull("module", options.module);
        line.Field("rules", uint64_t{total}).Field("passed", uint64_t{plan.passing});
        line.Field("bytes", uint64_t{plan.buffer.size()}).Key("rejected");
        auto& writer = line.Writer();
        writer.StartArray();
        for (const RuleProblem& problem : problems) {
            if (problem.index == RuleProblem::kWholeSet) continue;
            writer.StartObject();
            writer.Key("index");
            writer.Uint64(problem.index);
            writer.Key("reason");
            writer.String(problem.reason.c_str());
            writer.EndObject();
        }
        writer.EndArray();
        line.Key("set");
        writer.StartArray();
        for (const RuleProblem& problem : problems)
            if (problem.index == RuleProblem::kWholeSet) writer.String(problem.reason.c_str());
        writer.EndArray();
        WriteChanges(&line, plan.changes);
        line.Print();
    } else {
        PrintProblems(problems, "");
        PrintChanges(plan.changes, "set all ");
        const bool whole = problems.empty() && !plan.buffer.empty();
        const bool setRefused = plan.passing == total && !whole;  // every rule passes, the set does not
        Tell("%s: %s%s", options.file.c_str(), PassCount(plan.passing, total).c_str(),
             whole ? (total == 0 ? ": set would empty the module" : total == 1 ? ": set would apply it" : ": set would apply them all")
             : setRefused ? ", but not as one set: set would apply nothing"
                          : ": set would apply nothing");
    }
    return problems.empty() && !plan.buffer.empty() ? kDone : kFailed;
}

Command AddCheck(CLI::App& app, Options& options) {
    CLI::App* check = app.add_subcommand("check", "the dry run of set: read, validate and write the rule buffer, "
                                                   "send nothing (no control object, no driver)");
    check->add_option("FILE", options.file, "JSON rule document, bare array of rule objects, or RuleBuffer")
        ->required();
    check->add_option("--module", options.module,
                      "the module set would take the file for, or all: counted against the rules the cache files "
                      "hold for the others");
    check->add_flag("--white-list", options.whiteList, "as set --white-list");
    check->add_flag("--json", options.json, "a machine-readable report");
    check->footer("Exit code 0 when set would apply every rule, 1 with one line per rejected rule (index from 0, "
                  "field, reason). With --module all, one line per module that set all replaces or empties.");
    return {check, Check};
}

}  // namespace ctl
