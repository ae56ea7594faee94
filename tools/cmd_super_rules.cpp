// vexnfctl super-rules: the super white list for a console address (slot 19).
#include <CLI/CLI.hpp>

#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"
#include "ctl_rule_files.h"
#include "ctl_rule_print.h"
#include "json/json_rules.h"
#include "rule_buffer_layout.h"

namespace ctl {

// Unlike show, this needs the control object, and creating that can install the driver, restore
// the cached rules and send them to the driver.
int SuperRules(const Options& options) {
    Library library;
    if (!library.Load(options.libraryDir)) return kFailed;
    IBwCtrl* control = library.Control(options.waitSeconds);
    if (!control) return kFailed;
    const std::u16string host = Utf16(options.host);
    // This borrows the storage of host, so host must stay alive and unchanged through both
    // GetSuperRules calls.
    const auto* console = reinterpret_cast<const VEXWCHAR*>(host.c_str());
    VEX_SUPER_BLOCK super{};
    uint32_t needed = 0;
    // The first call passes no buffer, to learn the size in needed; the second passes one of that
    // size.
    int32_t result = control->lpVtbl->GetSuperRules(control, console, &super, nullptr, 0, &needed);
    std::vector<uint8_t> buffer;
    if (result == VEX_E_SUPER_TOO_SMALL || result == VEX_E_BUFFER_TOO_SMALL) {
        buffer.resize(needed);
        result = control->lpVtbl->GetSuperRules(control, console, &super, buffer.data(), needed, &needed);
        // The second call may change needed, so the buffer is cut to the length it reported before
        // parsing.
        buffer.resize(needed);
    }
    if (result < 0) {
        Tell("GetSuperRules(%s): %s; see the log: %s", options.host.c_str(), ResultText(result).c_str(),
             LogFile().c_str());
        return kFailed;
    }
    auto endpoint = [](uint32_t address, uint32_t port) {
        const std::string text = vex::Ipv4ToDottedText(address);
        return port == vex::kAnyPort ? text + ":any" : text + ":" + std::to_string(port);
    };
    // Printed for the table only, as this plain line would break the JSON document or the dump.
    if (options.RuleFormat() == Format::kTable)
        Print("super block %s %s %s\n", endpoint(super.Address1, super.Port1).c_str(),
              endpoint(super.Address2, super.Port2).c_str(), endpoint(super.Address3, super.Port3).c_str());
    vex::RuleArray rules;
    // A buffer shorter than the header is not parsed, which leaves an empty rule set to print.
    if (buffer.size() >= VEX_RB_HEADER_SIZE) ReadRuleBuffer(&buffer, &rules);
    PrintRules(RowsByMid(rules), options);
    // A console text that gives no endpoint (no address, and no name lookup
    // found one) leaves the super block empty: the rules lack the console.
    if (super.Address1 == 0 && super.Address2 == 0 && super.Address3 == 0) {
        // The rules are already printed by now, so a caller can get output together with exit code
        // 1.
        Tell("%s gives no console endpoint (not an address such as 10.0.0.1:443, and no name lookup found it): "
             "the super rules hold no console rule",
             options.host.c_str());
        return kFailed;
    }
    return kDone;
}

Command AddSuperRules(CLI::App& app, Options& options) {
    CLI::App* super = app.add_subcommand("super-rules", "the super white list for a console address (GetSuperRules)");
    super->add_option("HOST", options.host, "console address")->required();
    AddRuleFormats(super, options);
    return {super, SuperRules};
}

}  // namespace ctl
