// vexnfctl: what the commands share: exit codes, output, the options the
// command line fills, and the commands themselves.
#pragma once

#include <cstdint>
#include <string>

// printf-style checks of the messages (MinGW builds use the C99 printf).
#if defined(__clang__)
#define CTL_PRINTF __attribute__((format(printf, 1, 2)))
#else
#define CTL_PRINTF __attribute__((format(gnu_printf, 1, 2)))
#endif

namespace ctl {

// Exit codes: done; the operation reported a failure; usage or input error.
enum Exit : int { kDone = 0, kFailed = 1, kUsage = 2 };

// Standard output, flushed after every call (watchers and scripts read it
// line by line).
void Print(const char* format, ...) CTL_PRINTF;
// An error or a remark for the operator, on standard error, "vexnfctl: "
// first.
void Tell(const char* format, ...) CTL_PRINTF;

// "0x80070057 (invalid argument)": a result code with its meaning.
std::string ResultText(int32_t result);

std::string Utf8(const std::u16string& text);
std::u16string Utf16(const std::string& text);

// How rules are printed: the aligned table, the JSON command document, or
// the log's dump format.
enum class Format { kTable, kJson, kDump };

// What the command line gives the commands.
struct Options {
    std::string libraryDir;  // folder of the control library; empty: the tool's own
    std::string module;      // set: module name; show: module name or "all"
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
    unsigned timeoutSeconds = 0;  // watch: 0 waits without limit
    unsigned waitSeconds = 0;
    unsigned count = 0;    // watch: end after that many changes (0: no end)
    bool diff = false;     // watch: the driver's rules added and removed     // commands that create the control object: wait for another holder

    Format RuleFormat() const { return json ? Format::kJson : dump ? Format::kDump : Format::kTable; }
};

// The commands; each returns its exit code.
int Set(const Options& options);
int Show(const Options& options);
int Check(const Options& options);
int Decode(const Options& options);
int Encode(const Options& options);
int Watch(const Options& options);
int Clear(const Options& options);
int SuperRules(const Options& options);
int ConsoleHosts(const Options& options);
int Driver(const Options& options);

}  // namespace ctl
