// vexnfctl clear: every rule removed from the driver (ClearFirewallRules).
#include <CLI/CLI.hpp>

#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"

namespace ctl {

// Runs the library's ClearFirewallRules export without creating a control object. The device is
// probed first, so a driver that does not open is told with its own error and the export is not
// run.
int Clear(const Options& options) {
    Library library;
    if (!library.Load(options.libraryDir)) return kFailed;
    uint32_t error = 0;
    if (!DeviceOpens(&error)) {
        TellDriverMissing(error);
        return kFailed;
    }
    const int32_t result = library.Run("ClearFirewallRules");
    // Asked after the export has run, so both report forms describe the state the clearing leaves
    // behind.
    const bool held = ControlObjectHeld();
    if (options.json) {
        JsonLine().Field("result", ResultText(result)).Field("cleared", result >= 0).Field("controlObjectHeld", held).Print();
    } else {
        Print("ClearFirewallRules: %s\n", ResultText(result).c_str());
    }
    // The result has been printed by now in either form, so a failure adds just the pointer to the
    // log and the exit code. Negative results are failures; zero and above count as cleared.
    if (result < 0) {
        Tell("the driver's rules were not cleared; see the log: %s", LogFile().c_str());
        return kFailed;
    }
    if (held && !options.json)
        Print("  another process holds the control object: it keeps its stored rules and sends them to the "
              "driver again with its next rule change\n");
    return kDone;
}

Command AddClear(CLI::App& app, Options& options) {
    CLI::App* command = app.add_subcommand("clear", "remove every rule from the driver (ClearFirewallRules, no control object)");
    command->add_flag("--json", options.json, "one JSON object: the result, and whether a control object is held");
    return {command, Clear};
}

}  // namespace ctl
