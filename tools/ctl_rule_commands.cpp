// vexnfctl: the rule commands: set, show, check, decode, encode.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>

#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_files.h"
#include "ctl_rule_print.h"
#include "nfdrv_interface.h"
#include "rule_buffer_layout.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"

namespace ctl {

namespace {

// The largest RuleBuffer the driver can hold: 255 blocks whose lists are all
// full.
constexpr uint32_t kLargestDriverSet = vex::FullRuleBufferSize(VEX_RB_MAX_BLOCKS);

const char* TableName(uint32_t table) { return table == VEX_RULE_FLAG_WHITELIST ? "white list" : "normal"; }

// The names `module` stands for: every module of the full table for "all".
std::vector<std::u16string> ModuleNames(const std::string& module) {
    std::vector<std::u16string> names;
    if (module != "all") {
        names.push_back(Utf16(module));
    } else {
        for (const vex::ModuleEntry& row : vex::FullModuleTable()) names.push_back(row.Name);
    }
    return names;
}

// One module's stored rules of one table (slot 26) into `out`.
int32_t StoredRules(IBwCtrl* control, const std::u16string& module, uint32_t table, vex::RuleArray* out) {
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

// Reads a rule file and writes its rules as a RuleBuffer; `dropped` gets
// the rules validation leaves out.  False (the problems printed) when the
// file cannot be read or the set cannot be written.
bool ReadAsRuleBuffer(const std::string& path, RuleFile* file, std::vector<RuleProblem>* dropped,
                      std::vector<uint8_t>* buffer) {
    if (!ReadRuleFile(path, true, file)) return false;
    *dropped = ValidationProblems(file->rules);
    if (BuildRuleBuffer(&file->rules, buffer)) return true;
    PrintProblems(*dropped, "");
    return false;
}

}  // namespace

int Set(const Options& options) {
    LoadHostBase();
    if (!KnownModule(options.module, true)) return kUsage;
    RuleFile file;
    std::vector<RuleProblem> dropped;
    std::vector<uint8_t> buffer;
    if (!ReadAsRuleBuffer(options.file, &file, &dropped, &buffer)) return kUsage;

    Library library;
    if (!library.Load(options.libraryDir)) return kFailed;
    IBwCtrl* control = library.Control();
    if (!control) return kFailed;
    const std::u16string module = Utf16(options.module);
    const uint32_t table = options.whiteList ? VEX_RULE_FLAG_WHITELIST : 0;
    control->lpVtbl->SetModuleName(control, reinterpret_cast<const VEXWCHAR*>(module.c_str()));
    const int32_t result = control->lpVtbl->SetModuleRules(control, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                                           table, options.cache ? VEX_RULE_FLAG_CACHE : 0);
    Print("%s, %s rules, from %s: SetModuleRules %s\n", options.module.c_str(), TableName(table),
          options.file.c_str(), ResultText(result).c_str());
    PrintProblems(file.readProblems, "  read as far as it goes: ");
    PrintProblems(dropped, "  dropped: ");
    if (result < 0) {
        TellFailure("SetModuleRules", options.module, result);
        return kFailed;
    }
    if (options.module != "all") {
        vex::RuleArray stored;
        const int32_t read = StoredRules(control, module, table, &stored);
        if (read >= 0)
            Print("  %zu of the file's %zu rules stored\n", stored.Rules.size(), file.rules.Rules.size());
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
    Library library;
    if (!library.Load(options.libraryDir)) return kFailed;
    IBwCtrl* control = library.Control();
    if (!control) return kFailed;

    std::vector<std::unique_ptr<vex::RuleArray>> sets;  // own the rules the rows show
    std::vector<RuleRow> rows;
    if (options.driver) {
        std::vector<uint8_t> buffer(kLargestDriverSet);
        for (const std::u16string& name : ModuleNames(module)) {
            uint32_t returned = 0;
            const int32_t result = control->lpVtbl->GetDriverModuleRules(
                control, buffer.data(), kLargestDriverSet, &returned, reinterpret_cast<const VEXWCHAR*>(name.c_str()));
            if (result < 0) {
                TellFailure("GetDriverModuleRules", Utf8(name), result);
                return kFailed;
            }
            std::vector<uint8_t> held(buffer.begin(), buffer.begin() + returned);
            sets.push_back(std::make_unique<vex::RuleArray>());
            ReadRuleBuffer(&held, sets.back().get());
            for (const vex::FilterRule* rule : sets.back()->Rules) rows.push_back({Utf8(name), "", rule});
        }
    } else {
        // The table view shows both tables unless one is chosen; a document
        // or a dump is one table's, the normal one unless --white-list.
        std::vector<uint32_t> tables;
        if (options.whiteList || (!options.normal && options.RuleFormat() == Format::kTable))
            tables.push_back(VEX_RULE_FLAG_WHITELIST);
        if (!options.whiteList) tables.push_back(0);
        for (uint32_t table : tables) {
            for (const std::u16string& name : ModuleNames(module)) {
                sets.push_back(std::make_unique<vex::RuleArray>());
                const int32_t result = StoredRules(control, name, table, sets.back().get());
                if (result < 0) {
                    TellFailure("GetModuleRules", Utf8(name), result);
                    return kFailed;
                }
                for (const vex::FilterRule* rule : sets.back()->Rules)
                    rows.push_back({Utf8(name), TableName(table), rule});
            }
        }
    }
    PrintRules(rows, options.RuleFormat());
    return kDone;
}

int Check(const Options& options) {
    LoadHostBase();
    RuleFile file;
    if (!ReadRuleFile(options.file, false, &file)) return kUsage;
    const std::vector<RuleProblem> problems = AllProblems(file);
    size_t refused = 0;
    for (const RuleProblem& problem : problems) refused += problem.index != RuleProblem::kWholeSet;
    const size_t total = file.rules.Rules.size();
    const size_t passed = file.rules.Version != 2 ? 0 : total - refused;
    if (options.json) {
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        writer.StartObject();
        writer.Key("file");
        writer.String(options.file.c_str());
        writer.Key("rules");
        writer.Uint64(total);
        writer.Key("passed");
        writer.Uint64(passed);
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
        Tell("%s: %zu of %zu rules pass", options.file.c_str(), passed, total);
    }
    return problems.empty() ? kDone : kFailed;
}

int Decode(const Options& options) {
    LoadHostBase();
    RuleFile file;
    if (!ReadRuleFile(options.file, true, &file)) return kUsage;
    if (file.buffer && file.rules.Rules.size() < file.bufferBlocks)
        Tell("%s: %zu of the buffer's %u rule blocks do not pass validation and are left out", options.file.c_str(),
             file.bufferBlocks - file.rules.Rules.size(), file.bufferBlocks);
    PrintRules(RowsByMid(file.rules), options.RuleFormat());
    return kDone;
}

int Encode(const Options& options) {
    LoadHostBase();
    RuleFile file;
    std::vector<RuleProblem> dropped;
    std::vector<uint8_t> buffer;
    if (!ReadAsRuleBuffer(options.file, &file, &dropped, &buffer)) return kUsage;
    if (!WriteWholeFile(options.output, buffer.data(), buffer.size())) {
        Tell("%s: cannot write the file (system error %u)", options.output.c_str(), plat::GetLastError());
        return kFailed;
    }
    Print("%s: %u rules, %zu bytes\n", options.output.c_str(), ::RuleBufferBlockCount(buffer.data(), static_cast<uint32_t>(buffer.size())),
          buffer.size());
    PrintProblems(file.readProblems, "  read as far as it goes: ");
    PrintProblems(dropped, "  dropped: ");
    return kDone;
}

}  // namespace ctl
