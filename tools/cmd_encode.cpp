// vexnfctl encode: a rule file written as a RuleBuffer.
#include <CLI/CLI.hpp>

#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_files.h"
#include "rules/rule_buffer.h"

namespace ctl {

namespace {

// The outcome as one JSON object (--json).
void PrintEncodeJson(const Options& options, const SetPlan& plan, bool written) {
    JsonLine line;
    line.Field("file", options.file).Field("output", options.output);
    line.Field("rules", uint64_t{plan.file.count}).Field("passed", uint64_t{plan.passing});
    line.Field("written", written);
    const uint32_t size = static_cast<uint32_t>(plan.buffer.size());
    line.Field("bytes", uint64_t{written ? size : 0u});
    line.Field("blocks", uint64_t{written ? ::RuleBufferBlockCount(plan.buffer.data(), size) : 0u});
    WriteProblems(&line, plan.problems);
    line.Print();
}

}  // namespace

int Encode(const Options& options) {
    LoadHostBase();
    SetPlan plan;
    if (!PlanSet(options.file, true, SetTarget{}, &plan)) return kUsage;
    if (plan.buffer.empty()) {
        if (options.json) PrintEncodeJson(options, plan, false);
        return kFailed;
    }
    if (!plan.problems.empty() && !options.partial) {
        if (options.json) PrintEncodeJson(options, plan, false); else PrintProblems(plan.problems, "");
        const std::string hint = PartialHint(plan.passing, "writes");
        Tell("%s: nothing written: %s%s%s%s", options.file.c_str(), PassCount(plan.passing, plan.file.count).c_str(),
             hint.empty() ? "" : " (", hint.c_str(), hint.empty() ? "" : ")");
        return kFailed;
    }
    if (!WriteWholeFile(options.output, plan.buffer.data(), plan.buffer.size())) {
        Tell("%s: cannot write the file: %s", options.output.c_str(), FileErrorText(plat::GetLastError()).c_str());
        if (options.json) PrintEncodeJson(options, plan, false);
        return kFailed;
    }
    if (options.json) {
        PrintEncodeJson(options, plan, true);
    } else {
        Print("%s: %u rules, %zu bytes\n", options.output.c_str(),
              ::RuleBufferBlockCount(plan.buffer.data(), static_cast<uint32_t>(plan.buffer.size())),
              plan.buffer.size());
        PrintProblems(plan.problems, "  left out: ");
    }
    // --partial wrote what passed; the rules it left out are a failure.
    return plan.problems.empty() ? kDone : kFailed;
}

Command AddEncode(CLI::App& app, Options& options) {
    CLI::App* encode = app.add_subcommand("encode", "write a rule file as a RuleBuffer");
    encode->add_option("FILE", options.file, "JSON rule file (or RuleBuffer)")->required();
    encode->add_option("-o,--output", options.output, "the RuleBuffer file to write")->required();
    encode->add_flag("--partial", options.partial,
                     "write the rules that pass and list the others (exit 1 when any was left out)");
    encode->add_flag("--json", options.json,
                     "one JSON object: the rules read and passed, whether the file was written, its bytes and "
                     "blocks, every problem");
    return {encode, Encode};
}

}  // namespace ctl
