// printf-style formatting with the Windows conventions, identical on every
// platform: in a wide format %s takes a char16_t string (%S a narrow one); in
// a narrow format %s takes a narrow string (%S a wide one).  Supports the
// flags, width, precision and the d i u x X o c s S p % conversions with
// the h, l, ll and I64 size prefixes.
#pragma once

#include <cstdarg>
#include <string>

namespace vex {

std::u16string FormatWideV(const char16_t* format, va_list args);
std::u16string FormatWide(const char16_t* format, ...);
std::string FormatNarrowV(const char* format, va_list args);
std::string FormatNarrow(const char* format, ...);

}  // namespace vex
