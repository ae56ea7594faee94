// What every file of the Win32 backend starts with: <windows.h> without the
// macros that would rename the platform layer's functions, which are named
// after the Win32 calls, and UTF-16 texts as wide strings and back.
#pragma once

#include <windows.h>

#undef CreateEvent
#undef GetModuleHandle
#undef LoadLibrary
#undef GetModuleFileName

#include <string>

namespace plat::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");

inline const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
inline std::u16string U(const wchar_t* s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }

}  // namespace plat::win32
