// Win32 backend of the platform layer.
#include <windows.h>
#include <sddl.h>

// The platform layer names its functions after these Win32 calls.
#undef CreateEvent
#undef GetModuleHandle
#undef LoadLibrary
#undef GetModuleFileName

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace plat {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");
// platform.h numbers errors and wait results as Win32 does.
static_assert(kErrorSuccess == ERROR_SUCCESS && kErrorInvalidFunction == ERROR_INVALID_FUNCTION &&
                  kErrorFileNotFound == ERROR_FILE_NOT_FOUND && kErrorAccessDenied == ERROR_ACCESS_DENIED &&
                  kErrorInvalidHandle == ERROR_INVALID_HANDLE &&
                  kErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY && kErrorGenFailure == ERROR_GEN_FAILURE &&
                  kErrorInvalidParameter == ERROR_INVALID_PARAMETER &&
                  kErrorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER &&
                  kErrorModNotFound == ERROR_MOD_NOT_FOUND && kErrorProcNotFound == ERROR_PROC_NOT_FOUND &&
                  kErrorAlreadyExists == ERROR_ALREADY_EXISTS &&
                  kErrorFilenameExcedRange == ERROR_FILENAME_EXCED_RANGE &&
                  kErrorNotOwner == ERROR_NOT_OWNER && kErrorNoAccess == ERROR_NOACCESS &&
                  kErrorNoUnicodeTranslation == ERROR_NO_UNICODE_TRANSLATION &&
                  kErrorNotFound == ERROR_NOT_FOUND && kErrorTimeout == ERROR_TIMEOUT,
              "Win32 error numbers");
static_assert(kWaitObject0 == WAIT_OBJECT_0 && kWaitAbandoned == WAIT_ABANDONED && kWaitTimeout == WAIT_TIMEOUT &&
                  kWaitFailed == WAIT_FAILED && kInfinite == INFINITE,
              "Win32 wait results");

namespace {
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
std::u16string U(const wchar_t* s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }
}  // namespace

uint32_t GetLastError() { return ::GetLastError(); }
void SetLastError(uint32_t error) { ::SetLastError(error); }
void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

bool CloseHandle(Handle handle) { return ::CloseHandle(handle) != FALSE; }
uint32_t WaitForSingleObject(Handle handle, uint32_t milliseconds) {
    return ::WaitForSingleObject(handle, milliseconds);
}

Handle CreateMutexRestricted(const std::u16string& name) {
    // Full access for LocalSystem and Administrators only, protected from
    // inheritance of other entries; handles are not inheritable.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)",
                                                              SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE mutex = ::CreateMutexW(&attributes, FALSE, W(name));
    DWORD error = ::GetLastError();
    LocalFree(descriptor);
    ::SetLastError(error);
    return mutex;
}

bool ReleaseMutex(Handle mutex) { return ::ReleaseMutex(mutex) != FALSE; }

Handle CreateEvent(bool manualReset, bool initialState) {
    return ::CreateEventW(nullptr, manualReset, initialState, nullptr);
}
bool SetEvent(Handle event) { return ::SetEvent(event) != FALSE; }
bool ResetEvent(Handle event) { return ::ResetEvent(event) != FALSE; }

CriticalSection::CriticalSection() {
    static_assert(sizeof(CRITICAL_SECTION) <= sizeof(storage_), "storage");
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}
CriticalSection::~CriticalSection() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void CriticalSection::Enter() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void CriticalSection::Leave() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

// Besides the debugger, the text goes to the file named by VEX_DEBUG_OUTPUT
// when that is set, so that it can be read where no debugger listens.
static void CopyDebugText(const std::string& utf8) {
    std::string target = GetEnv("VEX_DEBUG_OUTPUT");
    if (target.empty()) return;
    if (std::FILE* f = OpenFile(Utf8ToUtf16(target), "ab")) {
        fwrite(utf8.data(), 1, utf8.size(), f);
        fclose(f);
    }
}

void OutputDebugStringA(const char* text) {
    if (!text) return;
    ::OutputDebugStringA(text);
    CopyDebugText(text);
}

void OutputDebugStringW(const char16_t* text) {
    if (!text) return;
    ::OutputDebugStringW(reinterpret_cast<const wchar_t*>(text));
    CopyDebugText(Utf16ToUtf8(text));
}

Module SelfModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&SelfModule), &module);
    return module;
}

Module GetModuleHandle(const std::u16string& name) { return ::GetModuleHandleW(W(name)); }
Module LoadLibrary(const std::u16string& path) { return ::LoadLibraryW(W(path)); }

void* GetProcAddress(Module module, const char* name) {
    if (!module || !name) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

std::u16string GetModuleFileName(Module module) {
    std::wstring buffer(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(static_cast<HMODULE>(module), &buffer[0], static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return {};
    buffer.resize(n);
    return U(buffer.c_str());
}

bool IsAbsolutePath(const std::u16string& path) {
    return path.size() >= 2 && path[1] == u':' &&
           ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

std::FILE* OpenFile(const std::u16string& path, const char* mode) {
    std::u16string p = path;
    for (char16_t& c : p)
        if (c == u'/') c = u'\\';
    std::wstring m(mode, mode + strlen(mode));
    return _wfopen(W(p), m.c_str());
}

std::string GetEnv(const char* name) {
    std::wstring wname(name, name + strlen(name));
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), &value[0], n);
    value.resize(n);
    return Utf16ToUtf8(U(value.c_str()));
}

void SetEnv(const char* name, const std::string& value) {
    std::wstring wname(name, name + strlen(name));
    std::u16string v = Utf8ToUtf16(value);
    SetEnvironmentVariableW(wname.c_str(), W(v));
    // Keep the C runtime's copy in step, for getenv users.
    std::string entry = std::string(name) + "=" + value;
    _putenv(entry.c_str());
}

std::string MakeTempFolder(const char* prefix) {
    wchar_t base[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0) return {};
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::wstring p(base);
        std::string suffix = std::string(prefix) + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount() + attempt);
        p.append(suffix.begin(), suffix.end());
        if (CreateDirectoryW(p.c_str(), nullptr)) return Utf16ToUtf8(U(p.c_str()));
    }
    return {};
}

bool FileExists(const std::u16string& path) { return GetFileAttributesW(W(path)) != INVALID_FILE_ATTRIBUTES; }

bool CreateFolders(const std::u16string& path) {
    std::u16string p = path;
    for (char16_t& c : p)
        if (c == u'/') c = u'\\';
    for (size_t i = 3; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == u'\\') CreateDirectoryW(W(p.substr(0, i)), nullptr);
    }
    DWORD attributes = GetFileAttributesW(W(p));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool RemoveTree(const std::u16string& path) {
    std::u16string p = path;
    for (char16_t& c : p)
        if (c == u'/') c = u'\\';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(W(p + u"\\*"), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::u16string name = U(found.cFileName);
            if (name == u"." || name == u"..") continue;
            std::u16string child = p + u"\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                RemoveTree(child);
            } else {
                SetFileAttributesW(W(child), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(W(child));
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(W(p));
    return GetFileAttributesW(W(p)) == INVALID_FILE_ATTRIBUTES;
}

Process SpawnProcess(const std::vector<std::u16string>& argv, bool newGroup) {
    if (argv.empty()) return nullptr;
    std::wstring command;
    for (const auto& a : argv) {
        if (!command.empty()) command += L' ';
        command += L'"';
        command += W(a);
        command += L'"';
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE,
                        newGroup ? CREATE_NEW_PROCESS_GROUP : 0, nullptr, nullptr, &startup, &info))
        return nullptr;
    ::CloseHandle(info.hThread);
    return info.hProcess;
}

bool WaitProcess(Process process, uint32_t milliseconds, uint32_t* exitCode) {
    if (::WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    if (exitCode) *exitCode = code;
    return true;
}

bool KillProcess(Process process) { return TerminateProcess(process, 137) != FALSE; }
void CloseProcess(Process process) {
    if (process) ::CloseHandle(process);
}
uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

}  // namespace plat
