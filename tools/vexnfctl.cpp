// vexnfctl: the operator tool of the filter driver's control library.  It
// lists what each module stored and what the driver holds, sets a module's
// rules from a JSON rule file, checks rule files, reads and writes the binary
// and JSON forms, watches rule changes and runs the driver's installation.
// Exit codes: 0 done, 1 the operation reported a failure, 2 usage or input
// error.  `vexnfctl --help` and `vexnfctl COMMAND --help` tell the rest.
#include <CLI/CLI.hpp>

#include <cstdarg>
#include <cstdio>

#include "VEXNfDrvCtrlIO.h"
#include "ctl.h"
#include "platform/platform.h"

namespace ctl {

void Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void Tell(const char* format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::fputs("vexnfctl: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::fflush(stderr);
}

std::string ResultText(int32_t result) {
    const char* meaning = nullptr;
    switch (result) {
    case VEX_S_OK: meaning = "done"; break;
    case VEX_S_DROPPED: meaning = "done, validation dropped rules"; break;
    case VEX_E_NOTIMPL: meaning = "not implemented"; break;
    case VEX_E_NOINTERFACE: meaning = "no such interface"; break;
    case VEX_E_FAIL: meaning = "failed"; break;
    case VEX_E_INVALIDARG: meaning = "invalid argument"; break;
    case VEX_E_OUTOFMEMORY: meaning = "out of memory"; break;
    case VEX_E_BUFFER_TOO_SMALL: meaning = "buffer too small"; break;
    case VEX_E_SUPER_TOO_SMALL: meaning = "buffer too small for the super rules"; break;
    case VEX_E_INSTANCE_HELD: meaning = "another process holds the control object"; break;
    default: break;
    }
    char text[96];
    const auto code = static_cast<uint32_t>(result);
    if (meaning)
        std::snprintf(text, sizeof text, "0x%08X (%s)", code, meaning);
    else if ((code & 0xFFFF0000u) == 0x80070000u)
        std::snprintf(text, sizeof text, "0x%08X (system error %u)", code, code & 0xFFFFu);
    else
        std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

std::string Utf8(const std::u16string& text) { return plat::Utf16ToUtf8(text); }
std::u16string Utf16(const std::string& text) { return plat::Utf8ToUtf16(text); }

}  // namespace ctl

namespace {

// The three output forms of rules, exclusive of each other.
void AddFormats(CLI::App* command, ctl::Options& options) {
    CLI::Option* json = command->add_flag("--json", options.json, "print the JSON rule document");
    CLI::Option* dump = command->add_flag("--dump", options.dump, "print the dump format of the library's log");
    json->excludes(dump);
}

}  // namespace

int main(int argc, char** argv) {
    ctl::Options options;
    CLI::App app{"vexnfctl: see, set, check and watch the rules of the network filter driver's control library.\n"
                 "Exit codes: 0 done, 1 the operation reported a failure, 2 usage or input error."};
    app.require_subcommand(1);
    app.fallthrough();  // --library-dir after the command too
    app.add_flag("--wait{30}", options.waitSeconds,
                 "when another process holds the control object, wait for it (30 s, or --wait=SECONDS)");
    app.add_option("--library-dir", options.libraryDir,
                   "folder of VEXNfDrvCtrlIO (default: the tool's own); its cache files and installer lie there too");

    CLI::App* set = app.add_subcommand("set", "set a module's rules from a rule file (SetModuleName, SetModuleRules)");
    set->add_option("MODULE", options.module, "module name, such as fw.module, or all (each rule to its MID's module)")
        ->required();
    set->add_option("FILE", options.file, "JSON rule document, bare array of rule objects, or RuleBuffer");
    set->add_flag("--white-list", options.whiteList, "the rules go to the module's white list");
    set->add_flag("--cache", options.cache, "write the module's rules to its cache file afterwards");
    CLI::Option* partial =
        set->add_flag("--partial", options.partial, "apply the rules that pass and list the others");
    set->add_flag("--empty", options.empty, "clear the module's rules (no FILE)")->excludes(partial);
    set->footer("All or nothing: when any rule of the file is dropped by the reader, refused or changed by "
                "validation or refused by the buffer writer, nothing is applied, every reason is printed and the "
                "exit code is 1 (--partial applies the rest). A file whose rules were all refused never clears the "
                "module: an empty file or --empty does.");

    CLI::App* show = app.add_subcommand("show", "the stored rules (the cache files a control object restores) or "
                                                 "the driver's (--driver, read from the device); changes nothing");
    show->add_option("MODULE", options.module, "module name, or all (the default)");
    CLI::Option* driver = show->add_flag("--driver", options.driver, "what the driver holds, read from the device");
    CLI::Option* cached =
        show->add_flag("--cache", options.cache, "the cache files beside the control library (the default)");
    cached->excludes(driver);
    CLI::Option* white = show->add_flag("--white-list", options.whiteList, "only the white-list table");
    CLI::Option* normal = show->add_flag("--normal", options.normal, "only the normal table");
    white->excludes(normal)->excludes(driver);
    normal->excludes(driver);
    AddFormats(show, options);
    show->footer("The table shows both tables unless one is chosen; --json and --dump show one table, the normal "
                 "one unless --white-list.");

    CLI::App* check = app.add_subcommand("check", "the dry run of set: read, validate and write the rule buffer, "
                                                   "send nothing (no control object, no driver)");
    check->add_option("FILE", options.file, "JSON rule document, bare array of rule objects, or RuleBuffer")
        ->required();
    check->add_flag("--json", options.json, "a machine-readable report");
    check->footer("Exit code 0 when set would apply every rule, 1 with one line per rejected rule (index from 0, "
                  "field, reason).");

    CLI::App* decode = app.add_subcommand("decode", "print a RuleBuffer file, or a JSON rule file such as a cache file");
    decode->add_option("FILE", options.file, "RuleBuffer or JSON rule file")->required();
    AddFormats(decode, options);

    CLI::App* encode = app.add_subcommand("encode", "write a rule file as a RuleBuffer");
    encode->add_option("FILE", options.file, "JSON rule file (or RuleBuffer)")->required();
    encode->add_option("-o,--output", options.output, "the RuleBuffer file to write")->required();
    encode->add_flag("--partial", options.partial, "write the rules that pass and list the others");

    CLI::App* watch = app.add_subcommand("watch", "print each rule change (rule-state block and event, no control object)");
    CLI::Option* once = watch->add_flag("--once", options.once, "end after the first change");
    watch->add_option("--count", options.count, "end after this many changes")->excludes(once);
    watch->add_flag("--json", options.json, "one JSON object per line");
    watch->add_flag("--diff", options.diff, "also the rules added to and removed from the driver's set (+, -)");
    watch->add_option("--timeout", options.timeoutSeconds,
                      "end after this many seconds (exit 0 when changes were seen, else 1)");
    watch->footer("One line per announcement: the modules it newly marked, or \"again, one of:\" the modules marked "
                  "in the rule-state block when a module already marked changed again.");

    app.add_subcommand("clear", "remove every rule from the driver (ClearFirewallRules, no control object)");

    CLI::App* super = app.add_subcommand("super-rules", "the super white list for a console address (GetSuperRules)");
    super->add_option("HOST", options.host, "console address")->required();
    AddFormats(super, options);

    app.add_subcommand("console-hosts", "the console hosts configuration (GetConsoleHosts)");

    CLI::App* drv = app.add_subcommand("driver", "install, uninstall or update the driver, or its status");
    drv->add_option("ACTION", options.driverAction, "install, uninstall, update or status")
        ->required()
        ->check(CLI::IsMember({"install", "uninstall", "update", "status"}));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? ctl::kDone : ctl::kUsage;
    }

    struct Command {
        CLI::App* app;
        int (*run)(const ctl::Options&);
    };
    const Command commands[] = {{set, ctl::Set},
                                {show, ctl::Show},
                                {check, ctl::Check},
                                {decode, ctl::Decode},
                                {encode, ctl::Encode},
                                {watch, ctl::Watch},
                                {app.get_subcommand("clear"), ctl::Clear},
                                {super, ctl::SuperRules},
                                {app.get_subcommand("console-hosts"), ctl::ConsoleHosts},
                                {drv, ctl::Driver}};
    for (const Command& command : commands)
        if (command.app->parsed()) return command.run(options);
    return ctl::kUsage;
}
