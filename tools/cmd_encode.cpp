// vexnfctl encode: a rule file written as a RuleBuffer.
#include <CLI/CLI.hpp>

#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_files.h"
#include "rules/rule_buffer.h"

namespace ctl {

int Encode(const Options& options) {
    LoadHostBase();
    SetPlan plan;
    if (!PlanSet(options.file, true, SetTarget{}, &plan)) return kUsage;
    if (plan.buffer.empty()) return kFailed;
    if (!plan.problems.empty() && !options.partial) {
        PrintProblems(plan.problems, "");
        Tell("%s: nothing written: %zu of %zu rules pass (--partial writes the %zu that pass)", options.file.c_str(),
             plan.passing, plan.file.count, plan.passing);
        return kFailed;
    }
    if (!WriteWholeFile(options.output, plan.buffer.data(), plan.buffer.size())) {
        Tell("%s: cannot write the file: %s", options.output.c_str(), FileErrorText(plat::GetLastError()).c_str());
        return kFailed;
    }
    Print("%s: %u rules, %zu bytes\n", options.output.c_str(),
          ::RuleBufferBlockCount(plan.buffer.data(), static_cast<uint32_t>(plan.buffer.size())), plan.buffer.size());
    PrintProblems(plan.problems, "  left out: ");
    return kDone;
}

Command AddEncode(CLI::App& app, Options& options) {
    CLI::App* encode = app.add_subcommand("encode", "write a rule file as a RuleBuffer");
    encode->add_option("FILE", options.file, "JSON rule file (or RuleBuffer)")->required();
    encode->add_option("-o,--output", options.output, "the RuleBuffer file to write")->required();
    encode->add_flag("--partial", options.partial, "write the rules that pass and list the others");
    return {encode, Encode};
}

}  // namespace ctl
