// What the cache tests need of the system beyond the platform layer: a file
// held open the way another process would hold it (Windows sharing modes),
// and the temporary files a save may have left in a folder.
#pragma once

#include <cstdint>
#include <string>

#ifdef _WIN32
#include <windows.h>
// The platform layer's functions of these names, not the Win32 macros.
#undef CreateEvent
#undef GetModuleHandle
#undef LoadLibrary
#undef GetModuleFileName
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#endif

#include "platform/platform.h"

namespace cachetest {

#ifdef _WIN32
// The file opened for reading and writing, sharing only `share` with others.
class FileHolder {
public:
    FileHolder(const std::string& path, DWORD share) {
        const std::u16string wide = plat::Utf8ToUtf16(path);
        handle_ = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ | GENERIC_WRITE, share,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~FileHolder() {
        if (Held()) CloseHandle(handle_);
    }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;
    bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};
#endif

// Sets the file's last write `seconds` into the past; true when done.
inline bool AgeFile(const std::string& path, uint32_t seconds) {
#ifdef _WIN32
    const std::u16string wide = plat::Utf8ToUtf16(path);
    HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    ticks.QuadPart -= static_cast<ULONGLONG>(seconds) * 10000000u;
    FILETIME then{ticks.LowPart, ticks.HighPart};
    const bool done = SetFileTime(file, nullptr, &then, &then) != 0;
    CloseHandle(file);
    return done;
#else
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
#endif
}

// Names in `folder` that end in ".tmp".
inline int CountTemporaryFiles(const std::string& folder) {
    int count = 0;
    auto temporary = [](const std::string& name) {
        return name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
    };
#ifdef _WIN32
    const std::u16string pattern = plat::Utf8ToUtf16(folder + "\\*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(reinterpret_cast<const wchar_t*>(pattern.c_str()), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    do {
        if (temporary(plat::Utf16ToUtf8(reinterpret_cast<const char16_t*>(found.cFileName)))) ++count;
    } while (FindNextFileW(search, &found));
    FindClose(search);
#else
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (temporary(entry->d_name)) ++count;
        closedir(dir);
    }
#endif
    return count;
}

}  // namespace cachetest
