// vexnfctl: output helpers.
#include "ctl_output.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "platform/platform.h"

namespace ctl {

namespace {

bool gJsonErrors = false;
bool gPrinted = false;  // anything on standard output
std::vector<std::string> gProblems;

}  // namespace

void Print(const char* format, ...) {
    gPrinted = true;
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void Tell(const char* format, ...) {
    std::fflush(stdout);
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    std::fprintf(stderr, "vexnfctl: %s\n", text.c_str());
    std::fflush(stderr);
    if (gJsonErrors) gProblems.push_back(text);
}

void JsonErrors(bool on) { gJsonErrors = on; }

void Note(const std::string& problem) {
    if (gJsonErrors) gProblems.push_back(problem);
}

void EndWithJsonErrors(int exitCode) {
    if (!gJsonErrors || gPrinted || exitCode == 0) return;
    JsonLine line;
    line.Field("exit", static_cast<uint64_t>(exitCode));
    line.TextOrNull("problem", gProblems.empty() ? std::string() : gProblems.back()).Key("problems");
    auto& writer = line.Writer();
    writer.StartArray();
    for (const std::string& problem : gProblems) writer.String(problem.c_str());
    writer.EndArray();
    line.Print();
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
    // Named codes win; other codes of the 0x8007 family show their low 16 bits, so 0x80070005
    // gives "system error 5".
    if (meaning)
        std::snprintf(text, sizeof text, "0x%08X (%s)", code, meaning);
    else if ((code & 0xFFFF0000u) == 0x80070000u)
        std::snprintf(text, sizeof text, "0x%08X (system error %u)", code, code & 0xFFFFu);
    else
        std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

std::string PassCount(size_t passing, size_t total) {
    const std::string all = std::to_string(total), some = std::to_string(passing);
    if (total == 0) return "the file holds no rules";
    if (passing == total) return total == 1 ? "its one rule passes" : "all " + all + " rules pass";
    if (passing == 0) return total == 1 ? "its one rule does not pass" : "none of its " + all + " rules passes";
    return some + " of " + all + " rules " + (passing == 1 ? "passes" : "pass");
}

std::string PartialHint(size_t passing, const char* verb) {
    if (passing == 0) return {};
    return std::string("--partial ") + verb +
           (passing == 1 ? " the one that passes" : " the " + std::to_string(passing) + " that pass");
}

void JsonLine::Print() {
    // Closing the object completes the text, so no member can follow and one call per line is the
    // limit.
    writer_.EndObject();
    ctl::Print("%s\n", text_.GetString());
}

std::string Utf8(const std::u16string& text) { return plat::Utf16ToUtf8(text); }
std::u16string Utf16(const std::string& text) { return plat::Utf8ToUtf16(text); }


std::string Now(bool json) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    // The zero date stays when the local time cannot be worked out.
    char text[32] = "0000-00-00 00:00:00";
    if (const std::tm* local = std::localtime(&seconds))
        std::strftime(text, sizeof text, json ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", local);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%s.%03ld", text, millis);
    return stamp;
}

}  // namespace ctl
