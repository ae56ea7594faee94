// vexnfctl: the rule commands: set, show, check, decode, encode.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>

#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_files.h"
#include "ctl_rule_print.h"
#include "ctl_sources.h"
#include "nfdrv_interface.h"
#include "rule_buffer_layout.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"

namespace ctl {

namespace {

// Carries out the rule commands: it turns a rule file into a checked plan or buffer, then applies,
// reports or writes it, or lists rules already stored. Set, Check and Encode share the same
// planning step, so they judge a file alike; of the commands here, only Set loads the control
// library and takes the control object. Each command loads the host base first, because the rule
// code converts text through it. Usage errors and unreadable input return kUsage, while later
// failures return kFailed.
const char* TableName(uint32_t table) { return table == VEX_RULE_FLAG_WHITELIST ? "white list" : "normal"; }

// One module's stored rules of one table (slot 26) into `out`.
int32_t StoredRules(IBwCtrl* control, const std::u16string& module, uint32_t table, vex::RuleArray* out) {
    const auto* name = reinterpret_cast<const VEXWCHAR*>(module.c_str());
    uint32_t needed = 0;
    // The first call passes no buffer and only asks for the size. Every answer other than "too
    // small" ends the read, including success with nothing stored, which leaves `out` untouched.
    int32_t result = control->lpVtbl->GetModuleRules(control, nullptr, 0, &needed, name, table);
    if (result != VEX_E_BUFFER_TOO_SMALL) return result;  // 0: no entry for the module, nothing written
    std::vector<uint8_t> buffer(needed);
    result = control->lpVtbl->GetModuleRules(control, buffer.data(), needed, &needed, name, table);
    if (result < 0) return result;
    // The second call may report a smaller size than the first, so the buffer is cut to what was
    // written before it is parsed.
    buffer.resize(needed);
    return ReadRuleBuffer(&buffer, out);
}

// Tells why a control-object operation failed, with the driver advice when
// the device does not open.
void TellFailure(const char* operation, const std::string& module, int32_t result) {
    Tell("%s(%s): %s; see the log: %s", operation, module.c_str(), ResultText(result).c_str(), LogFile().c_str());
    uint32_t error = 0;
    // The device is tried again only to explain the failure; when it opens, the log remains the
    // one hint.
    if (!DeviceOpens(&error)) TellDriverMissing(error);
}

}  // namespace

namespace {

// What `set` sends: the plan of a file, or for --empty the empty set.
bool PlanFor(const Options& options, SetPlan* plan) {
    if (!options.empty) return PlanSet(options.file, true, plan);
    // An empty set still needs version 2 and still goes through the writer, so clearing sends a
    // real buffer with no rules and not a null one.
    plan->file.rules.Version = 2;
    return BuildRuleBuffer(&plan->file.rules, &plan->buffer);
}

}  // namespace

int Set(const Options& options) {
    LoadHostBase();
    if (!KnownModule(options.module, true)) return kUsage;
    // True when both or neither were given. With neither, `empty` is false and `!file.empty()` is
    // false too, so they are equal and the call is refused; with a file alone they differ.
    if (options.empty == !options.file.empty()) {
        Tell("set takes a FILE, or --empty to clear the module's rules");
        return kUsage;
    }
    SetPlan plan;
    if (!PlanFor(options, &plan)) return kUsage;
    const size_t total = plan.file.count;
    // All or nothing: a file with any problem is not applied, unless
    // --partial asks for what passes.
    if (!plan.problems.empty() && !options.partial) {
        PrintProblems(plan.problems, "");
        Tell("%s: nothing applied: %zu of %zu rules pass (fix the file, or --partial applies the %zu that pass)",
             options.file.c_str(), plan.passing, total, plan.passing);
        return kFailed;
    }
    // A file whose rules were all refused is never read as "clear".
    if (plan.passing == 0 && total > 0) {
        PrintProblems(plan.problems, "");
        Tell("%s: nothing applied: none of its %zu rules passes (an empty file or --empty clears the module)",
             options.file.c_str(), total);
        return kFailed;
    }
    if (plan.buffer.empty()) return kFailed;  // the writer's refusal was told

    // The library is loaded only after the plan has passed, because creating the control object
    // can itself install the driver and send cached rules. A bad file therefore changes nothing.
    Library library;
    if (!library.Load(options.libraryDir)) return kFailed;
    IBwCtrl* control = library.Control(options.waitSeconds);
    if (!control) return kFailed;
    const std::u16string module = Utf16(options.module);
    const uint32_t table = options.whiteList ? VEX_RULE_FLAG_WHITELIST : 0;
    // SetModuleRules takes no module name, so the module has to be chosen on the object first.
    control->lpVtbl->SetModuleName(control, reinterpret_cast<const VEXWCHAR*>(module.c_str()));
    const int32_t result =
        control->lpVtbl->SetModuleRules(control, plan.buffer.data(), static_cast<uint32_t>(plan.buffer.size()),
                                        table, options.cache ? VEX_RULE_FLAG_CACHE : 0);
    Print("%s, %s rules, from %s: SetModuleRules %s\n", options.module.c_str(), TableName(table),
          options.empty ? "--empty" : options.file.c_str(), ResultText(result).c_str());
    // With --partial the plan can still hold problems here, so the operator sees what was left out
    // even when the call itself failed.
    PrintProblems(plan.problems, "  not applied: ");
    // Only negative codes are failures; a non-negative code that reports dropped rules goes on to
    // the read-back below, which shows how many were stored.
    if (result < 0) {
        TellFailure("SetModuleRules", options.module, result);
        return kFailed;
    }
    // The read-back asks for a single module's entry, so it is skipped for "all". If it fails,
    // that is told but the command still succeeds, since the rules were already set.
    if (options.module != "all") {
        vex::RuleArray stored;
        const int32_t read = StoredRules(control, module, table, &stored);
        if (read >= 0)
            Print("  %zu of the file's %zu rules stored\n", stored.Rules.size(), total);
        else
            Tell("GetModuleRules(%s): %s", options.module.c_str(), ResultText(read).c_str());
    }
    if (options.cache) {
        VEXWCHAR path[VEX_MAX_PATH] = {};
        const int32_t found = table ? control->lpVtbl->GetWhiteListCachePath(control, path)
                                    : control->lpVtbl->GetRulesCachePath(control, path);
        if (found >= 0) Print("  cached in %s\n", Utf8(reinterpret_cast<const char16_t*>(path)).c_str());
    } else {
        Print("  not cached: the next process that creates the control object arms the driver from the cache "
              "files, without these rules (--cache keeps them)\n");
    }
    return kDone;
}

int Show(const Options& options) {
    LoadHostBase();
    const std::string module = options.module.empty() ? "all" : options.module;
    if (!KnownModule(module, true)) return kUsage;
    const uint32_t moduleId = module == "all" ? VEX_MODULE_ALL : vex::ModuleIdFromName(Utf16(module).c_str());
    // Looking changes nothing: no control object; the driver is read from
    // the device, the stored rules from the cache files.
    std::vector<std::unique_ptr<vex::RuleArray>> sets;  // own the rules the rows show
    // The rows hold plain pointers into the arrays of `sets`. Each array sits behind its own
    // unique_ptr, so growing `sets` does not move it, and `sets` must live until PrintRules
    // returns.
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
            // One module that cannot be read ends the command before anything is printed, so a
            // partial list is not taken for the whole.
            if (!ReadDriverModule(row.Id, sets.back().get())) return kFailed;
            for (const vex::FilterRule* rule : sets.back()->Rules) rows.push_back({Utf8(row.Name), "", rule});
        }
    } else {
        // The table view shows both tables unless one is chosen; a document
        // or a dump is one table's, the normal one unless --white-list.
        std::vector<bool> tables;
        // White list rows come first. With no table chosen, the table format gives both tables and
        // another format gives the normal one; --white-list gives only the white list.
        if (options.whiteList || (!options.normal && options.RuleFormat() == Format::kTable)) tables.push_back(true);
        if (!options.whiteList) tables.push_back(false);
        const std::u16string folder = LibraryFolder(options.libraryDir);
        for (bool whiteList : tables) {
            auto file = std::make_unique<CacheFile>();
            ReadCacheFile(folder, whiteList, file.get());
            // A cache file that does not exist counts as complete, as no rules are stored there.
            // One that does not read, or from which rules were dropped, makes the exit code a
            // failure, though the rows found are still printed.
            complete &= !file->exists || (file->read && file->dropped == 0);
            for (const RuleRow& row : RowsByMid(file->rules, TableName(whiteList ? VEX_RULE_FLAG_WHITELIST : 0)))
                if (moduleId == VEX_MODULE_ALL || row.rule->MID == moduleId) rows.push_back(row);
            sets.push_back(std::make_unique<vex::RuleArray>());
            // The rows already point at these rules, and `file` ends with this turn of the loop.
            // Swapping the list hands the rules to `sets` without moving them, so the pointers
            // stay good.
            sets.back()->Rules.swap(file->rules.Rules);
        }
    }
    PrintRules(rows, options.RuleFormat());
    return complete ? kDone : kFailed;
}

int Check(const Options& options) {
    LoadHostBase();
    SetPlan plan;
    // Only a file that cannot be read as rules stops here; bad rules are results to report, and
    // the JSON form lists them too.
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
            // Problems of the set as a whole have no rule index, so they are kept out of
            // "rejected" and go into "set" below.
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
    // The exit code also needs a buffer, because the planner empties it when the writer refuses
    // the set.
    return problems.empty() && !plan.buffer.empty() ? kDone : kFailed;
}

int Decode(const Options& options) {
    LoadHostBase();
    RuleFile file;
    if (!ReadRuleFile(options.file, true, &file)) return kUsage;
    // The rules are not validated one by one as in Check; what the reader left out is told on
    // standard error, which keeps standard output a clean document, and the command still
    // succeeds.
    for (const RuleProblem& problem : file.readProblems)
        if (problem.index == RuleProblem::kWholeSet)
            Tell("%s: %s", options.file.c_str(), problem.reason.c_str());
        else
            Tell("%s: rule %zu left out: %s", options.file.c_str(), problem.index, problem.reason.c_str());
    PrintRules(RowsByMid(file.rules), options.RuleFormat());
    return kDone;
}

int Encode(const Options& options) {
    LoadHostBase();
    SetPlan plan;
    if (!PlanSet(options.file, true, &plan)) return kUsage;
    // An empty buffer means the writer refused the set and the reason was already told.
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
    // The count is read back from the bytes just written, so it describes the file and not the
    // plan.
    Print("%s: %u rules, %zu bytes\n", options.output.c_str(),
          ::RuleBufferBlockCount(plan.buffer.data(), static_cast<uint32_t>(plan.buffer.size())), plan.buffer.size());
    PrintProblems(plan.problems, "  left out: ");
    return kDone;
}

}  // namespace ctl
