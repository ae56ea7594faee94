// POSIX backend of the platform layer.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/posix/kobject.h"
#include "platform/posix/private_folder.h"

namespace plat {
namespace posix {

namespace {
// Provides Windows-style calls for errors, events, locks, modules, files and processes on top of
// POSIX. A handle is a pointer to a KObject: CreateEvent makes one, waiting and setting go through
// its virtual methods, and CloseHandle deletes it, so a handle must not be used after that.
// Failing calls here mostly leave a code in a per-thread variable that GetLastError reads. The
// reasons for refused folders are kept apart, in one short list shared by all threads under a
// mutex.
thread_local uint32_t tlsLastError = 0;

// An event with the two Windows reset styles. A manual one stays signalled until SetState(false);
// an automatic one is cleared by the single waiter it lets through.
class Event final : public KObject {
public:
    Event(bool manual, bool initial) : manual_(manual), signalled_(initial) {}
    uint32_t Wait(uint32_t milliseconds) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested under the lock before and after sleeping, so a signal set before
        // the wait is not missed and a spurious wake-up does not end it. A wait of 0 milliseconds
        // just polls.
        auto ready = [this] { return signalled_; };
        if (milliseconds == kInfinite) {
            cv_.wait(lock, ready);
        } else if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
            return kWaitTimeout;
        }
        // The lock is still held here, so although notify_all wakes every waiter, the first one to
        // run takes an automatic event's signal and the others go back to waiting.
        if (!manual_) signalled_ = false;
        return kWaitObject0;
    }
    bool SetState(bool on) override {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = on;
        if (on) cv_.notify_all();
        return true;
    }

private:
    bool manual_;
    bool signalled_;
    // Guards signalled_; manual_ does not change after construction.
    std::mutex mutex_;
    std::condition_variable cv_;
};

// "Name.dll" -> "Name.so": the stand-ins keep their Windows names.
std::string ToPosixLibraryName(const std::u16string& name) {
    std::string out = ToPosixPath(name);
    // A bare ".dll" has no name before the extension and stays as it is. "Lib.DLL" becomes
    // "Lib.so": only the extension is compared without regard to case, and the rest keeps its
    // spelling.
    if (out.size() > 4) {
        std::string ext = out.substr(out.size() - 4);
        for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (ext == ".dll") out.replace(out.size() - 4, 4, ".so");
    }
    return out;
}

}  // namespace

void SetError(uint32_t error) { tlsLastError = error; }

namespace {

// The refusal causes of the threads that had one lately, by thread: kept
// out of thread-local storage, which a library loaded at run time should
// keep small (the leak checker cannot scan a module's dynamic TLS here).
// A thread's entry goes when its next call succeeds; the oldest goes when
// more threads than kMostCauses have one.
constexpr size_t kMostCauses = 16;
std::mutex gCauseMutex;
// The caller must hold gCauseMutex for as long as it uses the returned reference.
std::vector<std::pair<std::thread::id, std::string>>& Causes() {
    static auto* causes = new std::vector<std::pair<std::thread::id, std::string>>;  // outlives every thread
    return *causes;
}

}  // namespace

// Replaces the calling thread's entry, or just removes it when the cause is empty. Since the old
// entry is erased and the new one appended, the list stays in order of age with the oldest in
// front.
void SetRefusalCause(std::string cause) {
    std::lock_guard<std::mutex> hold(gCauseMutex);
    auto& causes = Causes();
    const std::thread::id self = std::this_thread::get_id();
    for (auto it = causes.begin(); it != causes.end(); ++it) {
        if (it->first == self) {
            causes.erase(it);
            // The erase made the iterator invalid, and a thread has at most one entry, so the loop
            // must end here.
            break;
        }
    }
    if (cause.empty()) return;
    // The thread's own entry is already gone, so a thread that renews its cause in a full list
    // pushes nobody else out.
    if (causes.size() == kMostCauses) causes.erase(causes.begin());
    causes.emplace_back(self, std::move(cause));
}

// Logs the refusal, records it for LastRefusalCause, and hands the error back unchanged so that a
// caller can return it directly. It does not set the thread's last error itself.
uint32_t RefuseFolder(const std::string& folder, uint32_t error) {
    std::string cause = DescribeRefusedFolder(folder);
    OutputDebugStringA(("VEXNfDrvCtrlIO: refused " + cause + ", error " + std::to_string(error) + "\n").c_str());
    SetRefusalCause(std::move(cause));
    return error;
}

// The answer of object kinds that cannot be set or reset: for SetEvent and ResetEvent they are not
// event handles.
bool KObject::SetState(bool) {
    SetError(kErrorInvalidHandle);
    return false;
}

std::string ToPosixPath(const std::u16string& path) {
    std::string out = Utf16ToUtf8(path);
    // Replacing single bytes is sound in UTF-8, where the bytes of a longer sequence are all 0x80
    // or above and cannot equal a backslash.
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

}  // namespace posix

using posix::SetError;

uint32_t GetLastError() { return posix::tlsLastError; }
std::string LastRefusalCause() {
    // The text is copied out while the lock is held, as another thread may change the list right
    // afterwards.
    std::lock_guard<std::mutex> hold(posix::gCauseMutex);
    for (const auto& entry : posix::Causes())
        if (entry.first == std::this_thread::get_id()) return entry.second;
    return {};
}
void SetLastError(uint32_t error) { posix::tlsLastError = error; }
void Sleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

bool CloseHandle(Handle handle) {
    if (!handle) {
        SetError(kErrorInvalidHandle);
        return false;
    }
    delete static_cast<posix::KObject*>(handle);
    return true;
}

uint32_t WaitForSingleObject(Handle handle, uint32_t milliseconds) {
    if (!handle) {
        SetError(kErrorInvalidHandle);
        return kWaitFailed;
    }
    return static_cast<posix::KObject*>(handle)->Wait(milliseconds);
}

Handle CreateEvent(bool manualReset, bool initialState) {
    auto* event = new (std::nothrow) posix::Event(manualReset, initialState);
    if (!event) SetError(kErrorNotEnoughMemory);
    // The conversion to KObject comes first because the functions that take a handle cast it back
    // to exactly that type. A failed allocation stays null.
    return static_cast<posix::KObject*>(event);
}

static bool SetEventState(Handle event, bool on) {
    if (!event) {
        SetError(kErrorInvalidHandle);
        return false;
    }
    return static_cast<posix::KObject*>(event)->SetState(on);
}
bool SetEvent(Handle event) { return SetEventState(event, true); }
bool ResetEvent(Handle event) { return SetEventState(event, false); }

CriticalSection::CriticalSection() {
    static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_), "storage");
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, as on Windows: the owning thread may enter again, and must leave as many times as
    // it entered.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage_), &attr);
    pthread_mutexattr_destroy(&attr);
}
CriticalSection::~CriticalSection() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void CriticalSection::Enter() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void CriticalSection::Leave() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

void OutputDebugStringA(const char* text) {
    if (!text) return;
    if (GetEnv("VEX_DEBUG_OUTPUT").empty()) {
        fputs(text, stderr);
        return;
    }
    // A file refused by the trust check is named on standard error.
    CopyToDebugOutputFile(text, [](const char* notice) { fputs(notice, stderr); });
}

void OutputDebugStringW(const char16_t* text) {
    if (text) OutputDebugStringA(Utf16ToUtf8(text).c_str());
}

void DisableThreadLibraryCalls(Module) {}

Module SelfModule() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&SelfModule), &info) && info.dli_fname) {
        // RTLD_NOLOAD yields a handle only if the library is already in memory. When this code is
        // linked into the program itself that lookup may fail, and the program's own handle is
        // used below.
        if (void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) return handle;
    }
    return dlopen(nullptr, RTLD_LAZY);
}

Module GetModuleHandle(const std::u16string& name) {
    struct Search {
        std::string wanted;
        std::string found;
    } search{posix::ToPosixLibraryName(name), {}};
    // The callback cannot capture, so the wanted and found names travel through the data pointer.
    // Names are compared without their folder, hence a name given with a folder never matches.
    // Returning 1 ends the walk.
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            // The main program is listed with an empty name.
            if (!info->dlpi_name || !*info->dlpi_name) return 0;
            const char* base = strrchr(info->dlpi_name, '/');
            base = base ? base + 1 : info->dlpi_name;
            if (s->wanted == base) {
                s->found = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &search);
    if (search.found.empty()) {
        SetError(kErrorModNotFound);
        return nullptr;
    }
    return dlopen(search.found.c_str(), RTLD_LAZY | RTLD_NOLOAD);
}

Module LoadLibrary(const std::u16string& path) {
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the library's symbols out of the lookups of others.
    void* handle = dlopen(posix::ToPosixLibraryName(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) SetError(kErrorModNotFound);
    return handle;
}

void* GetProcAddress(Module module, const char* name) {
    if (!module || !name) return nullptr;
    void* address = dlsym(module, name);
    if (!address) SetError(kErrorProcNotFound);
    return address;
}

std::u16string GetModuleFileName(Module module) {
    struct link_map* map = nullptr;
    if (module && dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
        return Utf8ToUtf16(map->l_name);
    char buffer[4096];
    // Reached for a null module and for the main program, whose link map name is empty. readlink
    // writes no terminating zero, so the length it returns is used.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return Utf8ToUtf16(std::string(buffer, static_cast<size_t>(n)));
}

bool IsAbsolutePath(const std::u16string& path) { return !path.empty() && (path[0] == u'/' || path[0] == u'\\'); }

std::FILE* OpenFile(const std::u16string& path, const char* mode) {
    return std::fopen(posix::ToPosixPath(path).c_str(), mode);
}

std::string GetEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

bool ProcessExists(uint32_t processId) {
    // To kill, 0 means the caller's process group and negative numbers mean groups or everybody,
    // so ids that would turn into those are refused first.
    if (processId == 0 || processId > static_cast<uint32_t>(INT32_MAX)) return false;
    // Signal 0 only checks and sends nothing; EPERM means the process exists but belongs to
    // someone else.
    return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

bool FileExists(const std::u16string& path) {
    // stat follows links, so a folder counts as existing and a link to nothing does not.
    struct stat st {};
    return stat(posix::ToPosixPath(path).c_str(), &st) == 0;
}

bool CallCatchingFaults(void (*body)(void*), void* context, uint32_t* code) {
    (void)code;
    body(context);
    return true;
}

}  // namespace plat
