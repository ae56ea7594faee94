// vexnfctl: what the commands share: exit codes, the options the command
// line fills, and the table of commands (one file each).
#pragma once

#include <cstdint>
#include <string>

#include "ctl_output.h"

namespace CLI {
class App;
}

namespace ctl {

// Exit codes: done; the operation reported a failure; usage or input error.
enum Exit : int { kDone = 0, kFailed = 1, kUsage = 2 };

// How rules are printed: the aligned table, the JSON command document, or
// the log's dump format.
enum class Format { kTable, kJson, kDump };

// What the command line gives the commands.
struct Options {
    std::string libraryDir;  // folder of the control library; empty: the tool's own
    std::string module;      // set and show: module name or "all"
    std::string file;        // rule file
    std::string output;      // encode: the RuleBuffer file to write
    std::string host;        // super-rules: console address
    std::string driverAction;
    bool whiteList = false;  // set: the white-list table; show: only that table
    bool normal = false;     // show: only the normal table
    bool cache = false;
    bool driver = false;
    bool json = false;
    bool dump = false;
    bool once = false;
    bool partial = false;  // set, encode: apply what passes, list the rest
    bool empty = false;    // set: clear the module's rules, no file
    bool replaceAll = false;  // set all: empty every module of the table and refill it
    unsigned timeoutSeconds = 0;  // watch: 0 waits without limit
    unsigned waitSeconds = 0;  // commands that create the control object: wait for another holder
    unsigned count = 0;    // watch: end after that many changes (0: no end)
    bool diff = false;     // watch: the driver's rules added and removed
    bool wide = false;     // the rule table: every entry, nothing cut

    Format RuleFormat() const { return json ? Format::kJson : dump ? Format::kDump : Format::kTable; }
};

// A subcommand: the CLI11 command its file made, with its options bound to
// the Options, and its run function, which returns the exit code.
struct Command {
    CLI::App* app;
    int (*run)(const Options& options);
};
// Each command's file adds its subcommand to `app`; vexnfctl.cpp lists them.
using AddCommand = Command (*)(CLI::App& app, Options& options);
Command AddSet(CLI::App& app, Options& options);
Command AddShow(CLI::App& app, Options& options);
Command AddCheck(CLI::App& app, Options& options);
Command AddDecode(CLI::App& app, Options& options);
Command AddEncode(CLI::App& app, Options& options);
Command AddWatch(CLI::App& app, Options& options);
Command AddClear(CLI::App& app, Options& options);
Command AddSuperRules(CLI::App& app, Options& options);
Command AddConsoleHosts(CLI::App& app, Options& options);
Command AddDriver(CLI::App& app, Options& options);
Command AddStatus(CLI::App& app, Options& options);

}  // namespace ctl
