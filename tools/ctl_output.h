// vexnfctl: output for people and programs: standard output line by line,
// remarks on standard error, result codes with their meaning, times, and
// the text conversions.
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

// Standard output, flushed after every call (watchers and scripts read it
// line by line).
void Print(const char* format, ...) CTL_PRINTF;
// An error or a remark for the operator, on standard error, "vexnfctl: "
// first.
void Tell(const char* format, ...) CTL_PRINTF;

// "0x80070057 (invalid argument)": a result code with its meaning.
std::string ResultText(int32_t result);

// Local time, "YYYY-MM-DD HH:MM:SS.mmm" (with a "T" for JSON).
std::string Now(bool json);

std::string Utf8(const std::u16string& text);
std::u16string Utf16(const std::string& text);

}  // namespace ctl
