// POSIX backend of the profile part: the INI scanner over the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/posix/kobject.h"
#include "platform/posix/profile_reader.h"
#include "platform/profile.h"

namespace plat {
namespace {

std::string PosixPath(const std::u16string& path) {
    std::string out = Utf16ToUtf8(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

bool FolderExists(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                                 char16_t* buffer, uint32_t size, const std::u16string& path) {
    if (!buffer || size == 0) return 0;
    SetLastError(kErrorSuccess);
    buffer[0] = 0;
    if (!section || !key || !*key) return 0;
    const posix::ProfileValue fallback = posix::DefaultProfileValue(defaultValue, size);

    const std::string file = PosixPath(path);
    uint32_t openError = 0;
    const int fd = posix::OpenForReading(file, &openError, nullptr);
    if (fd < 0) {
        // A missing file reads as an empty one; a missing folder or a file
        // that cannot be opened gives the default as it is.
        if (openError == kErrorFileNotFound && FolderExists(file)) {
            SetLastError(kErrorFileNotFound);
            return posix::CopyProfileValue(fallback, true, buffer, size);
        }
        SetLastError(openError == kErrorFileNotFound || openError == kErrorPathNotFound ? uint32_t{kErrorPathNotFound}
                     : openError == kErrorInvalidOwner                              ? openError
                                                                                    : uint32_t{kErrorAccessDenied});
        return posix::CopyProfileValue(fallback, false, buffer, size);
    }
    // The file as opened passes the trust check of every file the library
    // reads, else it is not read (the default, with the check's error).
    if (const uint32_t refused = posix::CheckOpenedFile(fd, kMostConfigurationFileBytes, nullptr)) {
        close(fd);
        SetLastError(refused);
        return posix::CopyProfileValue(fallback, false, buffer, size);
    }
    posix::ProfileScanner scanner(section, key, size);
    unsigned char chunk[65536];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        if (!scanner.Feed(chunk, static_cast<size_t>(got))) break;
    close(fd);
    scanner.Finish();
    // A file that cannot be read through holds no sections.
    const bool found = got >= 0 && scanner.Found();
    return posix::CopyProfileValue(found ? scanner.Value() : fallback, true, buffer, size);
}

}  // namespace plat
