// vexnfctl decode: a RuleBuffer or JSON rule file printed.
#include <CLI/CLI.hpp>

#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_files.h"
#include "ctl_rule_print.h"

namespace ctl {

int Decode(const Options& options) {
    LoadHostBase();
    RuleFile file;
    if (!ReadRuleFile(options.file, true, &file)) return kUsage;
    for (const RuleProblem& problem : file.readProblems)
        if (problem.index == RuleProblem::kWholeSet)
            Tell("%s: %s", options.file.c_str(), problem.reason.c_str());
        else
            Tell("%s: rule %zu left out: %s", options.file.c_str(), problem.index, problem.reason.c_str());
    PrintRules(RowsByMid(file.rules), options);
    // Rules left out: what was printed is not the whole file.
    return file.readProblems.empty() ? kDone : kFailed;
}

Command AddDecode(CLI::App& app, Options& options) {
    CLI::App* decode = app.add_subcommand("decode", "print a RuleBuffer file, or a JSON rule file such as a cache file");
    decode->add_option("FILE", options.file, "RuleBuffer or JSON rule file")->required();
    AddRuleFormats(decode, options);
    return {decode, Decode};
}

}  // namespace ctl
