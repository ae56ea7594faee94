// vexnfctl: the operator tool of the filter driver's control library.  It
// lists what each module stored and what the driver holds, sets a module's
// rules from a JSON rule file, checks rule files, reads and writes the binary
// and JSON forms, watches rule changes and runs the driver's installation.
// Exit codes: 0 done, 1 the operation reported a failure, 2 usage or input
// error.  `vexnfctl --help` and `vexnfctl COMMAND --help` tell the rest.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "platform/platform.h"

namespace {

// The first word that is no option and no option's value, when it names no
// command; else empty.
std::string UnknownCommand(CLI::App& app, const std::vector<std::string>& words) {
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--library-dir" || word == "--wait") {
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

// The words of the command line, with "--wait SECONDS" joined into
// "--wait=SECONDS": the option's value is optional, so the parser would
// take the number for a command.
std::vector<std::string> Words(int argc, char** argv) {
    std::vector<std::string> words(argv, argv + argc);
    for (size_t i = 1; i + 1 < words.size(); ++i) {
        if (words[i] == "--") break;
        const std::string& next = words[i + 1];
        if (words[i] == "--wait" && !next.empty() && next.find_first_not_of("0123456789") == std::string::npos) {
            words[i] += "=" + next;
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
    }
    return words;
}

// A relative --library-dir is taken from the current folder, once: the
// library and its installer are given the whole path.
std::string AbsoluteFolder(const std::string& folder) {
    if (folder.empty() || plat::IsAbsolutePath(ctl::Utf16(folder))) return folder;
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(std::filesystem::u8path(folder), error);
    return error ? folder : whole.u8string();
}

// Parses the command line and runs its command; the exit code.
int Run(std::vector<std::string> words) {
    ctl::Options options;
    CLI::App app{"vexnfctl: see, set, check and watch the rules of the network filter driver's control library.\n"
                 "Exit codes: 0 done, 1 the operation reported a failure, 2 usage or input error."};
    // Before the commands are added, which take it over: "/home/op/rules.json"
    // is a file, not a Windows-style option.
    app.allow_windows_style_options(false);
    app.require_subcommand(1);
    app.set_version_flag("--version", "vexnfctl " VEXNFCTL_VERSION " (control library VEXNfDrvCtrlIO, interface of 37 slots)");
    app.fallthrough();  // --library-dir after the command too
    app.add_flag("--wait{30}", options.waitSeconds,
                 "when another process holds the control object, wait for it (30 s, or --wait=SECONDS, --wait SECONDS)");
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
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(&word[0]);
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& error) {
        // "vexnfctl shwo": the word where a command belongs is none.
        const std::string unknown = UnknownCommand(app, words);
        if (!unknown.empty()) {
            std::string names;
            for (const ctl::Command& command : commands) names += " " + command.app->get_name();
            ctl::Tell("unknown command '%s'; the commands are:%s (vexnfctl --help)", unknown.c_str(), names.c_str());
            return ctl::kUsage;
        }
        if (error.get_exit_code() != 0) ctl::Note(error.what());
        return app.exit(error) == 0 ? ctl::kDone : ctl::kUsage;
    }
    options.libraryDir = AbsoluteFolder(options.libraryDir);

    for (const ctl::Command& command : commands)
        if (command.app->parsed()) return command.run(options);
    return ctl::kUsage;
}
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words = Words(argc, argv);
    for (size_t i = 1; i < words.size() && words[i] != "--"; ++i)
        if (words[i] == "--json") ctl::JsonErrors(true);
    const int code = Run(words);
    ctl::EndWithJsonErrors(code);
    return code;
}
