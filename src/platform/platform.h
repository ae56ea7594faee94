// Platform layer: the only place that calls the operating system.
//
// The interface is shaped after the Win32 calls the library needs, with the
// same results and error numbers.  The Win32 backend calls them; the POSIX
// backend imitates them with real cross-process equivalents.  What only
// tests, tools and stand-ins need is in testplat.h, outside the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace plat {

// System error numbers, as Win32 numbers them.
enum : uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorNotReady = 21,
    kErrorGenFailure = 31,
    kErrorSharingViolation = 32,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorBufferOverflow = 111,
    kErrorDiskFull = 112,
    kErrorInsufficientBuffer = 122,
    kErrorModNotFound = 126,
    kErrorProcNotFound = 127,
    kErrorAlreadyExists = 183,
    kErrorFilenameExcedRange = 206,
    kErrorFileTooLarge = 223,
    kErrorNoData = 232,
    kErrorNotOwner = 288,
    kErrorNoConfiguration = 774,
    kErrorNoAccess = 998,
    kErrorNoUnicodeTranslation = 1113,
    kErrorIoDevice = 1117,
    kErrorDeviceNotConnected = 1167,
    kErrorNotFound = 1168,
    kErrorInvalidOwner = 1307,
    kErrorNoSystemResources = 1450,
    kErrorTimeout = 1460,
    kErrorDeviceRemoved = 1617,
    kErrorInvalidUserBuffer = 1784,
    kErrorNoHosts = 4306,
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

// Keeps the calling thread's last error across a scope: whatever the code in
// the scope does, the last error is what it was when the scope began.  For
// work that must not disturb the error a caller reads next (logging,
// cleanup on an error path).
class LastErrorScope {
public:
    LastErrorScope() : saved_(GetLastError()) {}
    ~LastErrorScope() { SetLastError(saved_); }
    LastErrorScope(const LastErrorScope&) = delete;
    LastErrorScope& operator=(const LastErrorScope&) = delete;
    uint32_t Saved() const { return saved_; }

private:
    uint32_t saved_;
};

// Kernel objects.  A Handle is null when invalid (mutexes, events, mappings).
using Handle = void*;
bool CloseHandle(Handle handle);
// WaitForSingleObject: 0 signalled or owned, 128 a mutex abandoned by a
// holder that ended (the caller owns it now), 258 time-out, 0xFFFFFFFF
// failure with the last error (6 for a handle that cannot be waited on).
uint32_t WaitForSingleObject(Handle handle, uint32_t milliseconds);

// Sole owner of one handle whose invalid value is part of its traits
// (Traits::Value, Traits::kInvalid, Traits::Close): move-only, closes it
// once, when reset or destroyed.  Closing keeps the last error, so cleanup
// on an error path never hides the error that caused it.
template <class Traits>
class UniqueHandle {
public:
    using Value = typename Traits::Value;

    UniqueHandle() = default;
    explicit UniqueHandle(Value value) : value_(value) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Value Get() const { return value_; }
    explicit operator bool() const { return value_ != Traits::kInvalid; }
    // Gives the handle up without closing it.
    Value Release() {
        Value value = value_;
        value_ = Traits::kInvalid;
        return value;
    }
    // Closes the current handle (if any) and takes `value`.
    void Reset(Value value = Traits::kInvalid) {
        Value old = value_;
        value_ = value;
        if (old != Traits::kInvalid) {
            LastErrorScope keep;
            Traits::Close(old);
        }
    }

private:
    Value value_ = Traits::kInvalid;
};

struct KernelObjectTraits {
    using Value = Handle;
    static constexpr Value kInvalid = nullptr;
    static void Close(Value handle) { CloseHandle(handle); }
};
using OwnedHandle = UniqueHandle<KernelObjectTraits>;

// Named objects, visible to other processes.  Their security is fixed per
// kind, in one place of each backend:
//   mutex    full access for LocalSystem and Administrators only
//            (POSIX: file mode 0600);
//   event    full access for LocalSystem and Administrators, other accounts
//            may wait on it (POSIX: mode 0644);
//   mapping  full access for LocalSystem and Administrators, other accounts
//            may read it (POSIX: mode 0644).
// Other accounts may also read an object's owner, to check it.  On POSIX the
// objects are files in the namespace folder (VEX_NAMESPACE_DIR, default
// /run/vexnf-ns for root, $XDG_RUNTIME_DIR/vexnf-ns when the system
// provides a runtime folder private to the user, else, the last resort,
// /tmp/vexnf-ns-<uid>), which must be a folder of this user that nobody else
// can write; opening an event or a mapping to read only (a watcher) accepts
// a folder and files of root so closed as well.  An object exists while a
// handle to it is open, as on Win32.
//
// Creating returns the handle with last error 0 when the object was made,
// 183 when it already existed; null with 5 when access is denied.  An
// existing object that another account may have made is not used: null with
// 5.  Win32: its owner is neither LocalSystem, nor Administrators, nor this
// process's account, or its DACL grants more than the kind's own above: an
// entry gives a trustee rights (generic ones mapped as the kind maps them)
// that the kind's own entries for it and for Everyone do not, or the DACL
// is null (a process that may create objects, a restricted one of this
// very account included, could otherwise hand itself the product's
// objects).  POSIX: its file, as opened (links not followed), is
// not a plain file of this user or grants others more than the mode above;
// an unsafe namespace folder gives 5 as well.  Opening an object that does
// not exist gives null with 2.

// Why this thread's last create or open of a named object (POSIX: or of a
// device) failed with 5, when an object or folder that another account made
// or can change was the cause, for the log: the object's name and the owner
// found (Win32: "object Global\\X: owner S-1-5-21-...", as SID text, and
// for a DACL that grants more, the first entry that does, in SDDL form with
// its mask in hex: "object Global\\X: owner S-1-5-21-..., too wide:
// (A;;0x001F0001;;;S-1-1-0)", generic rights mapped; "no DACL" for a null
// one), or on POSIX the folder or file with its owner and mode ("folder
// /tmp/vexnf-ns-1000: owner uid 65534, mode 0777").  Empty when the
// last such call succeeded or failed for another reason (an object held by
// a trusted owner that this account may not open: 5 with no cause).  On
// POSIX a refused folder is also reported on the debugger output.
std::string LastRefusalCause();

// Named mutex, not owned when created.  A thread owns it, recursively,
// through any handle of the object; closing a handle releases nothing; a
// holder thread that ends leaves it abandoned: the next wait gets 128.
OwnedHandle CreateMutexRestricted(const std::u16string& name);
// Opens an existing named mutex to wait on and release it (watchers).
OwnedHandle OpenNamedMutex(const std::u16string& name);
// False with 288 when the calling thread does not own the mutex.
bool ReleaseMutex(Handle mutex);

// Holds a mutex for a scope.  A wait result of 0 or 128 owns it (128: the
// former holder ended while owning it, and what it guarded may be half
// done); the mutex is released when the hold ends, the last error kept.
class MutexHold {
public:
    MutexHold(Handle mutex, uint32_t milliseconds)
        : mutex_(mutex), result_(WaitForSingleObject(mutex, milliseconds)) {
        if (!Owns()) mutex_ = nullptr;
    }
    ~MutexHold() {
        if (mutex_) {
            LastErrorScope keep;
            ReleaseMutex(mutex_);
        }
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

    bool Owns() const { return result_ == kWaitObject0 || result_ == kWaitAbandoned; }
    bool Abandoned() const { return result_ == kWaitAbandoned; }
    uint32_t WaitResult() const { return result_; }
    // The mutex stays owned past the hold; the caller releases it.
    void Keep() { mutex_ = nullptr; }

private:
    Handle mutex_;
    uint32_t result_;
};

// Named manual-reset event, not signalled when created.
OwnedHandle CreateNamedEvent(const std::u16string& name);
// Opens an existing named event to wait on only (watchers): SetEvent and
// ResetEvent on it fail with 5.
OwnedHandle OpenNamedEvent(const std::u16string& name);

// Named file mapping of `size` bytes (not 0: 87), zero-filled when created
// (Win32: backed by the paging file).  The size of an existing mapping is
// not changed.
OwnedHandle CreateNamedMapping(const std::u16string& name, uint32_t size);
// Opens an existing named mapping to read only (watchers).
OwnedHandle OpenNamedMapping(const std::u16string& name);
// Opens an existing named mapping to read and write it (watchers that clear
// what they read): only LocalSystem, Administrators and, on POSIX, the
// creating user may.
OwnedHandle OpenNamedMappingWritable(const std::u16string& name);

// A view of the first bytes of a mapping: unmapped once, when reset or
// destroyed.  A read-only view must not be written.  A view stays valid
// after the mapping's handle is closed; on Win32 the name goes with the
// last handle, on POSIX with the last handle or view.
class MappedView {
public:
    MappedView() = default;
    ~MappedView() { Reset(); }
    MappedView(MappedView&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    MappedView& operator=(MappedView&& other) noexcept {
        if (this != &other) {
            Reset();
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

    uint8_t* Data() const { return static_cast<uint8_t*>(data_); }
    uint32_t Size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }
    void Reset() {
        if (data_) {
            LastErrorScope keep;
            Unmap(data_, size_);
        }
        data_ = nullptr;
        size_ = 0;
    }

private:
    friend MappedView MapView(Handle mapping, uint32_t size, bool write);
    MappedView(void* data, uint32_t size) : data_(data), size_(size) {}
    static void Unmap(void* data, uint32_t size);

    void* data_ = nullptr;
    uint32_t size_ = 0;
};

// Maps the first `size` bytes (not 0: 87) of a mapping, for reading, or for
// reading and writing.  An empty view with the last error on failure: 5 when
// the handle may not write or the mapping is smaller than `size`, 6 when the
// handle is no mapping.
MappedView MapView(Handle mapping, uint32_t size, bool write);

// Unnamed event (manual or auto reset).  Null when it cannot be created.
Handle CreateEvent(bool manualReset, bool initialState);
// Named or unnamed events.  Set then reset at once releases every thread of
// every process that waits on the event at that moment.  False with 5 for a
// handle that may only wait.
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
// file named by VEX_DEBUG_OUTPUT when that is set; on Win32 the debugger
// and that file.  The file is appended to as files.h's AppendFile does: it
// passes the trust check of the files the library reads (never a link, a
// second name or another account's file); a refused file is named once on
// standard error (Win32: the debugger).
void OutputDebugStringA(const char* text);
void OutputDebugStringW(const char16_t* text);

// Modules.  A Module is null when invalid.
using Module = void*;
// Turns off the thread attach and detach notifications of a module (Win32);
// nothing to turn off on POSIX.
void DisableThreadLibraryCalls(Module module);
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

// Runs body(context) so that a structured exception raised inside it (an
// access violation, the C++ exception of another compiler's runtime) ends
// only the call: false with the exception's code in *code (if given).
// Win32: a structured exception frame around the call; the frames of the
// code that raised are unwound.  POSIX has no structured exceptions: the
// body just runs.  C++ exceptions of this library's runtime pass through.
bool CallCatchingFaults(void (*body)(void*), void* context, uint32_t* code);

template <class Body>
bool CallCatchingFaults(Body& body, uint32_t* code) {
    return CallCatchingFaults([](void* b) { (*static_cast<Body*>(b))(); }, &body, code);
}

// Files.  Paths may use "\" or "/" as separator on every platform.
std::FILE* OpenFile(const std::u16string& path, const char* mode);

uint32_t CurrentProcessId();
// False when no process has that id (it ended); true when one runs, also
// one this account may not open.
bool ProcessExists(uint32_t processId);
// True when a file or folder of that name exists.
bool FileExists(const std::u16string& path);

// Environment variable as UTF-8; empty when unset.
std::string GetEnv(const char* name);

// UTF-8 and UTF-16 conversions of the platform's own: for the paths and
// names the platform layer and the library's files take, and for stand-ins,
// tests and tools.  Texts of the rules and the console white list go through
// the host base library's converter (support/hostbase.h).
std::string Utf16ToUtf8(const std::u16string& text);
std::u16string Utf8ToUtf16(const std::string& text);

}  // namespace plat
