// Win32 backend of the profile part: GetPrivateProfileStringW.
#include <windows.h>

// The platform layer names its function after this Win32 call.
#undef GetPrivateProfileString

#include "platform/profile.h"

namespace plat {
namespace {
const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
}  // namespace

uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                                 char16_t* buffer, uint32_t size, const std::u16string& path) {
    if (!buffer || size == 0) return 0;
    ::SetLastError(ERROR_SUCCESS);
    buffer[0] = 0;
    if (!section || !key || !*key) return 0;
    std::u16string file = path;
    for (char16_t& c : file)
        if (c == u'/') c = u'\\';
    return ::GetPrivateProfileStringW(W(section), W(key), W(defaultValue), reinterpret_cast<wchar_t*>(buffer), size,
                                      W(file.c_str()));
}

}  // namespace plat
