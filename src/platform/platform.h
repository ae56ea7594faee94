// Platform layer: the only place that calls the operating system.
//
// The interface is shaped after the Win32 calls the library needs, with the
// same results and error numbers.  The Win32 backend calls them; the POSIX
// backend imitates them with real cross-process equivalents.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace plat {

// System error numbers, as Win32 numbers them.
enum : uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorGenFailure = 31,
    kErrorInvalidParameter = 87,
    kErrorInsufficientBuffer = 122,
    kErrorModNotFound = 126,
    kErrorProcNotFound = 127,
    kErrorAlreadyExists = 183,
    kErrorFilenameExcedRange = 206,
    kErrorNotOwner = 288,
    kErrorNoAccess = 998,
    kErrorNoUnicodeTranslation = 1113,
    kErrorNotFound = 1168,
    kErrorTimeout = 1460,
};

// Wait results.
enum : uint32_t {
    kWaitObject0 = 0,
    kWaitAbandoned = 128,
    kWaitTimeout = 258,
    kWaitFailed = 0xFFFFFFFFu,
    kInfinite = 0xFFFFFFFFu,
};

uint32_t GetLastError();
void SetLastError(uint32_t error);
void Sleep(uint32_t milliseconds);

// Kernel objects.  A Handle is null when invalid (mutexes, events).
using Handle = void*;
bool CloseHandle(Handle handle);
uint32_t WaitForSingleObject(Handle handle, uint32_t milliseconds);

// Named mutex, visible to other processes.  The object is closed to every
// account but LocalSystem and Administrators (on POSIX: to other users).
// As CreateMutexW: returns a handle and sets the last error to 183 when the
// mutex already existed, 0 when it was created; null with 5 when access was
// denied.  A holder that dies leaves it abandoned: the next wait gets 128.
Handle CreateMutexRestricted(const std::u16string& name);
bool ReleaseMutex(Handle mutex);

// Unnamed event (manual or auto reset).  Null when it cannot be created.
Handle CreateEvent(bool manualReset, bool initialState);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// Re-entrant critical section.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter();
    void Leave();

private:
    alignas(8) unsigned char storage_[64];
};

// Debugger output (OutputDebugString).  On POSIX: standard error, or the
// file named by VEX_DEBUG_OUTPUT when that is set.
void OutputDebugStringA(const char* text);
void OutputDebugStringW(const char16_t* text);

// Modules.  A Module is null when invalid.
using Module = void*;
// The module that contains this library.
Module SelfModule();
// A library already loaded in the process, by its Windows file name
// ("VEXBase.dll"); never loads one.  On POSIX the name's ".dll" becomes ".so".
Module GetModuleHandle(const std::u16string& name);
// Loads a library by full path.
Module LoadLibrary(const std::u16string& path);
void* GetProcAddress(Module module, const char* name);
// Full file name of a module; an empty text on failure.
std::u16string GetModuleFileName(Module module);
// True when the path is absolute: "X:" on Windows, "/" on POSIX.
bool IsAbsolutePath(const std::u16string& path);

// Files.  Paths may use "\" or "/" as separator on every platform.
std::FILE* OpenFile(const std::u16string& path, const char* mode);

// Environment variable as UTF-8; empty when unset.
std::string GetEnv(const char* name);

// Text conversions used by the platform layer itself and by stand-ins.
std::string Utf16ToUtf8(const std::u16string& text);
std::u16string Utf8ToUtf16(const std::string& text);

}  // namespace plat

namespace plat {

// Child processes (test hosts, the driver stand-in daemon).  A Process is
// null when invalid.
using Process = void*;
// Starts argv[0] with the given arguments; with newGroup the child gets a
// process group of its own (POSIX) / a new process group (Win32).
Process SpawnProcess(const std::vector<std::u16string>& argv, bool newGroup = false);
// Waits up to `milliseconds`; true when the process ended (exit code stored).
bool WaitProcess(Process process, uint32_t milliseconds, uint32_t* exitCode);
// Ends the process at once (SIGKILL / TerminateProcess).
bool KillProcess(Process process);
void CloseProcess(Process process);
uint32_t CurrentProcessId();

// Sets an environment variable of this process (for test hosts).
void SetEnv(const char* name, const std::string& value);
// A new folder under the system's temporary folder; UTF-8 path.
std::string MakeTempFolder(const char* prefix);
bool FileExists(const std::u16string& path);
// Creates the folder and any missing parents; true when it exists after.
bool CreateFolders(const std::u16string& path);
// Removes the folder with everything in it (links are removed, not
// followed); true when it is gone.
bool RemoveTree(const std::u16string& path);

}  // namespace plat
