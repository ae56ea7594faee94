// vexnfctl: the operator tool of the filter driver's control library.  It
// lists what each module stored and what the driver holds, sets a module's
// rules from a JSON rule file, checks rule files, reads and writes the binary
// and JSON forms, watches rule changes and runs the driver's installation.
// Exit codes: 0 done, 1 the operation reported a failure, 2 usage or input
// error.  `vexnfctl --help` and `vexnfctl COMMAND --help` tell the rest.
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "platform/platform.h"

namespace {

// The first word that is no option and no option's value, when it names no
// command; else empty.
std::string UnknownCommand(CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--library-dir") {
            ++i;
            continue;
        }
        if (word.empty() || word[0] == '-') continue;
        for (const CLI::App* command : app.get_subcommands({})) {
            if (command->get_name() == word) return {};
        }
        return word;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    ctl::Options options;
    CLI::App app{"vexnfctl: see, set, check and watch the rules of the network filter driver's control library.\n"
                 "Exit codes: 0 done, 1 the operation reported a failure, 2 usage or input error."};
    app.require_subcommand(1);
    app.set_version_flag("--version", "vexnfctl " VEXNFCTL_VERSION " (control library VEXNfDrvCtrlIO, interface of 37 slots)");
    app.fallthrough();  // --library-dir after the command too
    app.add_flag("--wait{30}", options.waitSeconds,
                 "when another process holds the control object, wait for it (30 s, or --wait=SECONDS)");
    app.add_option("--library-dir", options.libraryDir,
                   "folder of VEXNfDrvCtrlIO (default: the tool's own); its cache files and installer lie there too");

    // One file per command; a new command is one more line here.
    static const ctl::AddCommand kCommands[] = {
        ctl::AddSet,  ctl::AddShow,       ctl::AddCheck,       ctl::AddDecode,          ctl::AddEncode,
        ctl::AddWatch, ctl::AddClear,     ctl::AddSuperRules,  ctl::AddConsoleHosts,    ctl::AddDriver,  ctl::AddStatus,
    };
    std::vector<ctl::Command> commands;
    for (ctl::AddCommand add : kCommands) commands.push_back(add(app, options));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // "vexnfctl shwo": the word where a command belongs is none.
        const std::string unknown = UnknownCommand(app, argc, argv);
        if (!unknown.empty()) {
            std::string names;
            for (const ctl::Command& command : commands) names += " " + command.app->get_name();
            ctl::Tell("unknown command '%s'; the commands are:%s (vexnfctl --help)", unknown.c_str(), names.c_str());
            return ctl::kUsage;
        }
        return app.exit(error) == 0 ? ctl::kDone : ctl::kUsage;
    }

    for (const ctl::Command& command : commands)
        if (command.app->parsed()) return command.run(options);
    return ctl::kUsage;
}
