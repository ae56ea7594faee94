// The profile part on every platform: the INI scanner over the bytes of the
// file, read from the handle that passed the trust check.
#include "platform/profile.h"

#include <string>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/profile_reader.h"

namespace plat {

uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                                 char16_t* buffer, uint32_t size, const std::u16string& path) {
    if (!buffer || size == 0) return 0;
    SetLastError(kErrorSuccess);
    buffer[0] = 0;
    if (!section || !key || !*key) return 0;
    const ini::ProfileValue fallback = ini::DefaultProfileValue(defaultValue, size);

    std::string bytes;
    const uint32_t error = ReadWholeFileBytes(path, kMostConfigurationFileBytes, &bytes);
    if (error == kErrorFileNotFound) {
        // A missing file reads as an empty one.
        SetLastError(kErrorFileNotFound);
        return ini::CopyProfileValue(fallback, true, buffer, size);
    }
    if (error != 0) {
        // A missing folder, a file that cannot be opened or one the trust
        // check refuses gives the default as it is.
        SetLastError(error == kErrorPathNotFound || error == kErrorInvalidOwner || error == kErrorFileTooLarge
                         ? error
                         : uint32_t{kErrorAccessDenied});
        return ini::CopyProfileValue(fallback, false, buffer, size);
    }
    ini::ProfileScanner scanner(section, key, size);
    scanner.Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    scanner.Finish();
    return ini::CopyProfileValue(scanner.Found() ? scanner.Value() : fallback, true, buffer, size);
}

}  // namespace plat
