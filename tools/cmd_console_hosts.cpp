// vexnfctl console-hosts: the console hosts configuration (slot 34).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "ctl_library.h"

namespace ctl {

int ConsoleHosts(const Options& options) {
    Library library;
    if (!library.Load(options.libraryDir)) return kFailed;
    IBwCtrl* control = library.Control(options.waitSeconds);
    if (!control) return kFailed;
    // The slot needs a buffer even to tell the size: ask with one character.
    uint32_t length = 0;
    std::u16string text(1, u'\0');
    int32_t result = control->lpVtbl->GetConsoleHosts(control, reinterpret_cast<VEXWCHAR*>(&text[0]), 1, &length);
    if (result == VEX_E_BUFFER_TOO_SMALL || result == VEX_E_SUPER_TOO_SMALL) {
        text.assign(length + 1, u'\0');
        result = control->lpVtbl->GetConsoleHosts(control, reinterpret_cast<VEXWCHAR*>(&text[0]), length + 1, &length);
        text.resize(std::min<size_t>(length, text.size()));
    }
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    // A source that could not be read (no console configuration file, say)
    // fails the call, but the hosts of the others are reported all the same.
    const std::string hosts = Utf8(text);
    if (options.json) {
        // The report is every host followed by ";", in order, an empty one
        // (an empty policy entry) included.
        JsonLine line;
        line.Key("hosts");
        auto& writer = line.Writer();
        writer.StartArray();
        for (size_t start = 0, end; (end = hosts.find(';', start)) != std::string::npos; start = end + 1)
            writer.String(hosts.c_str() + start, static_cast<rapidjson::SizeType>(end - start));
        writer.EndArray();
        line.Field("text", hosts).Field("result", ResultText(result)).Field("complete", result >= 0);
        line.Field("log", LogFile()).Print();
    } else if (!hosts.empty()) {
        Print("%s\n", hosts.c_str());
    }
    if (result < 0) {
        Tell("GetConsoleHosts: %s; see the log: %s", ResultText(result).c_str(), LogFile().c_str());
        return kFailed;
    }
    return kDone;
}

Command AddConsoleHosts(CLI::App& app, Options& options) {
    CLI::App* command = app.add_subcommand("console-hosts", "the console hosts configuration (GetConsoleHosts)");
    command->add_flag("--json", options.json,
                      "one JSON object: the hosts, the text as the library wrote it, its result, and whether every "
                      "source was read");
    command->footer("The hosts of the local network (gateways, DHCP and DNS servers), the common configuration's "
                    "policies and the console configuration file (sev, ap_list, edge_addr), sorted, each followed by "
                    "\";\".  A source that cannot be read makes the exit code 1; the others are printed all the same.");
    return {command, ConsoleHosts};
}

}  // namespace ctl
