// POSIX backend of the platform layer.
#include <dlfcn.h>
#include <ftw.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/kobject.h"

extern char** environ;

namespace plat {
namespace posix {

namespace {
thread_local uint32_t tlsLastError = 0;

class Event final : public KObject {
public:
    Event(bool manual, bool initial) : manual_(manual), signalled_(initial) {}
    uint32_t Wait(uint32_t milliseconds) override {
        std::unique_lock<std::mutex> lock(mutex_);
        auto ready = [this] { return signalled_; };
        if (milliseconds == kInfinite) {
            cv_.wait(lock, ready);
        } else if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
            return kWaitTimeout;
        }
        if (!manual_) signalled_ = false;
        return kWaitObject0;
    }
    void Set(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = on;
        if (on) cv_.notify_all();
    }

private:
    bool manual_;
    bool signalled_;
    std::mutex mutex_;
    std::condition_variable cv_;
};

std::string ToPosixPath(const std::u16string& path) {
    std::string out = Utf16ToUtf8(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// "Name.dll" -> "Name.so": the stand-ins keep their Windows names.
std::string ToPosixLibraryName(const std::u16string& name) {
    std::string out = ToPosixPath(name);
    if (out.size() > 4) {
        std::string ext = out.substr(out.size() - 4);
        for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (ext == ".dll") out.replace(out.size() - 4, 4, ".so");
    }
    return out;
}

struct Child {
    pid_t pid;
    bool done = false;
    uint32_t exitCode = 0;
};

bool SecureFolder(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}
}  // namespace

void SetError(uint32_t error) { tlsLastError = error; }

std::string NamespaceFolder() {
    std::string folder = GetEnv("VEX_NAMESPACE_DIR");
    if (folder.empty()) folder = "/tmp/vexnf-ns-" + std::to_string(geteuid());
    return SecureFolder(folder) ? folder : std::string();
}

}  // namespace posix

using posix::SetError;

uint32_t GetLastError() { return posix::tlsLastError; }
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
    return static_cast<posix::KObject*>(event);
}

static bool SetEventState(Handle event, bool on) {
    auto* e = dynamic_cast<posix::Event*>(static_cast<posix::KObject*>(event));
    if (!e) {
        SetError(kErrorInvalidHandle);
        return false;
    }
    e->Set(on);
    return true;
}
bool SetEvent(Handle event) { return event && SetEventState(event, true); }
bool ResetEvent(Handle event) { return event && SetEventState(event, false); }

CriticalSection::CriticalSection() {
    static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_), "storage");
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage_), &attr);
    pthread_mutexattr_destroy(&attr);
}
CriticalSection::~CriticalSection() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void CriticalSection::Enter() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void CriticalSection::Leave() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

void OutputDebugStringA(const char* text) {
    if (!text) return;
    std::string target = GetEnv("VEX_DEBUG_OUTPUT");
    if (target.empty()) {
        fputs(text, stderr);
        return;
    }
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Debugger output is best effort: text that cannot be written is lost,
    // as it is on Windows when no debugger listens.
    const ssize_t written = write(fd, text, strlen(text));
    static_cast<void>(written);
    close(fd);
}

void OutputDebugStringW(const char16_t* text) {
    if (text) OutputDebugStringA(Utf16ToUtf8(text).c_str());
}

Module SelfModule() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&SelfModule), &info) && info.dli_fname) {
        if (void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) return handle;
    }
    return dlopen(nullptr, RTLD_LAZY);
}

Module GetModuleHandle(const std::u16string& name) {
    struct Search {
        std::string wanted;
        std::string found;
    } search{posix::ToPosixLibraryName(name), {}};
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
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

void SetEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

std::string MakeTempFolder(const char* prefix) {
    std::string base = GetEnv("TMPDIR");
    if (base.empty()) base = "/tmp";
    std::string pattern = base + "/" + prefix + "XXXXXX";
    if (!mkdtemp(&pattern[0])) return {};
    return pattern;
}

bool FileExists(const std::u16string& path) {
    struct stat st {};
    return stat(posix::ToPosixPath(path).c_str(), &st) == 0;
}

bool CreateFolders(const std::u16string& path) {
    std::string p = posix::ToPosixPath(path);
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            std::string part = p.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveTree(const std::u16string& path) {
    std::string p = posix::ToPosixPath(path);
    nftw(
        p.c_str(),
        [](const char* name, const struct stat*, int, struct FTW*) {
            remove(name);  // the walk goes on past what cannot be removed; the test below tells
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
    struct stat st {};
    return lstat(p.c_str(), &st) != 0;
}

Process SpawnProcess(const std::vector<std::u16string>& argv, bool newGroup) {
    if (argv.empty()) return nullptr;
    std::vector<std::string> args;
    for (const auto& a : argv) args.push_back(posix::ToPosixPath(a));
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(&a[0]);
    raw.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (newGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = 0;
    int rc = posix_spawn(&pid, raw[0], nullptr, &attr, raw.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        SetError(kErrorFileNotFound);
        return nullptr;
    }
    return new posix::Child{pid};
}

bool WaitProcess(Process process, uint32_t milliseconds, uint32_t* exitCode) {
    auto* child = static_cast<posix::Child*>(process);
    if (!child) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!child->done) {
        int status = 0;
        pid_t r = waitpid(child->pid, &status, WNOHANG);
        if (r == child->pid) {
            child->done = true;
            child->exitCode = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status))
                                                : 128u + static_cast<uint32_t>(WTERMSIG(status));
            break;
        }
        if (r < 0 || (milliseconds != kInfinite && std::chrono::steady_clock::now() >= deadline)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (child->done && exitCode) *exitCode = child->exitCode;
    return child->done;
}

bool KillProcess(Process process) {
    auto* child = static_cast<posix::Child*>(process);
    return child && !child->done && kill(child->pid, SIGKILL) == 0;
}

void CloseProcess(Process process) { delete static_cast<posix::Child*>(process); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace plat
