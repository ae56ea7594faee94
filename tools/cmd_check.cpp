// vexnfctl check: the dry run of set.
#include <CLI/CLI.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_files.h"

namespace ctl {

int Check(const Options& options) {
    LoadHostBase();
    SetPlan plan;
    if (!PlanSet(options.file, true, &plan)) return kUsage;
    const std::vector<RuleProblem>& problems = plan.problems;
    const size_t total = plan.file.count;
    if (options.json) {
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        writer.StartObject();
        writer.Key("file");
        writer.String(options.file.c_str());
        writer.Key("rules");
        writer.Uint64(total);
        writer.Key("passed");
        writer.Uint64(plan.passing);
        writer.Key("bytes");
        writer.Uint64(plan.buffer.size());
        writer.Key("rejected");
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
        writer.Key("set");
        writer.StartArray();
        for (const RuleProblem& problem : problems)
            if (problem.index == RuleProblem::kWholeSet) writer.String(problem.reason.c_str());
        writer.EndArray();
        writer.EndObject();
        Print("%s\n", text.GetString());
    } else {
        PrintProblems(problems, "");
        Tell("%s: %zu of %zu rules pass%s", options.file.c_str(), plan.passing, total,
             problems.empty() ? ": set would apply them all" : ": set would apply nothing");
    }
    return problems.empty() && !plan.buffer.empty() ? kDone : kFailed;
}

Command AddCheck(CLI::App& app, Options& options) {
    CLI::App* check = app.add_subcommand("check", "the dry run of set: read, validate and write the rule buffer, "
                                                   "send nothing (no control object, no driver)");
    check->add_option("FILE", options.file, "JSON rule document, bare array of rule objects, or RuleBuffer")
        ->required();
    check->add_flag("--json", options.json, "a machine-readable report");
    check->footer("Exit code 0 when set would apply every rule, 1 with one line per rejected rule (index from 0, "
                  "field, reason).");
    return {check, Check};
}

}  // namespace ctl
