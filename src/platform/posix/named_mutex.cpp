// Named mutex of the POSIX backend: a robust, process-shared, recursive
// pthread mutex in a file of the namespace folder, mapped shared.  It
// behaves as a Win32 mutex does: a thread owns it, recursively, through
// every handle of its process; only the owner releases it; closing a handle
// leaves the owner as it was; when the owning thread ends (its process dying
// included) the kernel marks the mutex, and the next owner gets the
// abandoned result.
//
// A process maps an object once, however many handles it opens, so that the
// mutex has one address in it: the kernel finds a dead thread's mutexes
// through the addresses it locked them at.  For the same reason the mapping
// stays while a thread of the process owns the mutex, also when the last
// handle closes (the name is free again then, as a Win32 object with no
// handle is gone); it goes once that thread has ended.  A first handle makes
// the object anew in a file of its own (named_object.cpp), so a mapping kept
// that way is never initialised again under its owner.
//
// The file is mode 0600 in the namespace folder (named_object.cpp): other
// accounts can neither create the object first nor hold it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/kobject.h"

namespace plat {
namespace posix {

namespace {

constexpr mode_t kMutexMode = 0600;
constexpr size_t kFileSize = 64;
static_assert(sizeof(pthread_mutex_t) <= kFileSize, "the mutex fits the file");

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }
bool ThreadAlive(pid_t thread) { return syscall(SYS_tgkill, getpid(), thread, 0) == 0 || errno != ESRCH; }

using Clock = std::chrono::steady_clock;

// Waits up to `milliseconds` for the lock.  The timed lock takes a deadline
// of the system clock (the one its interceptors know); a clock set forward
// meanwhile ends that wait early, and the time left is waited again.
int LockWithin(pthread_mutex_t* mutex, uint32_t milliseconds) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += static_cast<time_t>(left / 1000000000);
        until.tv_nsec += static_cast<long>(left % 1000000000);
        if (until.tv_nsec >= 1000000000) {
            ++until.tv_sec;
            until.tv_nsec -= 1000000000;
        }
        const int rc = pthread_mutex_timedlock(mutex, &until);
        if (rc != ETIMEDOUT) return rc;
    }
}

bool InitialiseMutex(int fd) {
    if (ftruncate(fd, kFileSize) != 0) return false;
    void* page = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) return false;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const bool made = pthread_mutex_init(static_cast<pthread_mutex_t*>(page), &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    munmap(page, kFileSize);
    return made;
}

// One named mutex as this process maps it, shared by all its handles.
struct MappedMutex {
    dev_t device;
    ino_t inode;
    int fd;  // holds the handle lock while a handle is open; -1 after
    pthread_mutex_t* mutex;
    uint32_t handles = 0;
    // The thread of this process that owns the mutex (0: none) and how many
    // times; written by the owner only.
    std::atomic<pid_t> owner{0};
    uint32_t depth = 0;
};

// The mappings of this process.  Never destroyed: a handle may be closed
// while the process exits.
std::mutex& MappingsLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::vector<MappedMutex*>& Mappings() {
    static auto* mappings = new std::vector<MappedMutex*>;
    return *mappings;
}

// Unmaps mutexes without a handle whose owner has released them or ended.
// Called with MappingsLock held.
void DropUnused() {
    auto& mappings = Mappings();
    for (size_t i = 0; i < mappings.size();) {
        MappedMutex* mapped = mappings[i];
        const pid_t owner = mapped->owner.load();
        if (mapped->handles == 0 && (owner == 0 || !ThreadAlive(owner))) {
            munmap(mapped->mutex, kFileSize);
            delete mapped;
            mappings[i] = mappings.back();
            mappings.pop_back();
        } else {
            ++i;
        }
    }
}

// A handle of `mapped` closes: its last one lets the name go.
void CloseMapped(MappedMutex* mapped) {
    std::lock_guard<std::mutex> lock(MappingsLock());
    if (--mapped->handles == 0) {
        close(mapped->fd);
        mapped->fd = -1;
    }
    DropUnused();
}

class NamedMutex final : public KObject {
public:
    explicit NamedMutex(MappedMutex* mapped) : mapped_(mapped) {}
    ~NamedMutex() override { CloseMapped(mapped_); }

    uint32_t Wait(uint32_t milliseconds) override {
        int rc;
        if (milliseconds == 0) {
            rc = pthread_mutex_trylock(mapped_->mutex);
        } else if (milliseconds == kInfinite) {
            rc = pthread_mutex_lock(mapped_->mutex);
        } else {
            rc = LockWithin(mapped_->mutex, milliseconds);
        }
        if (rc == EBUSY || rc == ETIMEDOUT) return kWaitTimeout;
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(mapped_->mutex);
        } else if (rc != 0) {
            SetError(kErrorInvalidHandle);
            return kWaitFailed;
        }
        const pid_t self = ThisThread();
        if (rc == 0 && mapped_->owner.load() == self) {
            ++mapped_->depth;
        } else {
            mapped_->owner.store(self);
            mapped_->depth = 1;
        }
        return rc == EOWNERDEAD ? kWaitAbandoned : kWaitObject0;
    }

    bool Release() {
        const pid_t self = ThisThread();
        if (mapped_->owner.load() != self) {
            SetError(kErrorNotOwner);
            return false;
        }
        // The owner's record is let go before the lock itself, while no
        // other thread can take it.
        const uint32_t depth = mapped_->depth--;
        if (depth == 1) mapped_->owner.store(0);
        if (pthread_mutex_unlock(mapped_->mutex) != 0) {
            mapped_->depth = depth;
            mapped_->owner.store(self);
            SetError(kErrorNotOwner);
            return false;
        }
        return true;
    }

private:
    MappedMutex* mapped_;
};

// The mapping of the object open as `fd`, made when this process has none:
// takes `fd` over (closing it when a handle already holds the lock).
MappedMutex* MapMutex(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kFileSize)) {
        close(fd);
        SetError(kErrorAccessDenied);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(MappingsLock());
    DropUnused();
    for (MappedMutex* mapped : Mappings()) {
        if (mapped->device != st.st_dev || mapped->inode != st.st_ino) continue;
        if (mapped->fd < 0) {
            mapped->fd = fd;
        } else {
            close(fd);
        }
        ++mapped->handles;
        return mapped;
    }
    // Mapped through an open file of its own: a mapping holds its file open,
    // and with it any handle lock taken through that file, while the
    // mapping may outlive the handles.
    void* page = MAP_FAILED;
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    const int mapFd = open(own.c_str(), O_RDWR | O_CLOEXEC);
    struct stat mapSt {};
    if (mapFd >= 0 && fstat(mapFd, &mapSt) == 0 && mapSt.st_dev == st.st_dev && mapSt.st_ino == st.st_ino)
        page = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, mapFd, 0);
    if (mapFd >= 0) close(mapFd);
    auto* mapped = page == MAP_FAILED ? nullptr : new (std::nothrow) MappedMutex;
    if (mapped) {
        try {
            Mappings().push_back(mapped);
        } catch (...) {
            delete mapped;
            mapped = nullptr;
        }
    }
    if (!mapped) {
        if (page != MAP_FAILED) munmap(page, kFileSize);
        close(fd);
        SetError(kErrorNotEnoughMemory);
        return nullptr;
    }
    mapped->device = st.st_dev;
    mapped->inode = st.st_ino;
    mapped->fd = fd;
    mapped->mutex = static_cast<pthread_mutex_t*>(page);
    mapped->handles = 1;
    return mapped;
}

OwnedHandle OpenMutex(const std::u16string& name, bool create) {
    int fd = OpenObjectFile(name, ".mutex", kMutexMode, create, true, InitialiseMutex, true);
    if (fd < 0) return {};
    const uint32_t error = GetLastError();
    MappedMutex* mapped = MapMutex(fd);
    if (!mapped) return {};
    auto* mutex = new (std::nothrow) NamedMutex(mapped);
    if (!mutex) {
        CloseMapped(mapped);
        SetError(kErrorNotEnoughMemory);
        return {};
    }
    SetError(error);
    return OwnedHandle(static_cast<KObject*>(mutex));
}

}  // namespace

bool ReleaseNamedMutex(KObject* object) {
    auto* mutex = dynamic_cast<NamedMutex*>(object);
    if (!mutex) {
        SetError(kErrorInvalidHandle);
        return false;
    }
    return mutex->Release();
}

}  // namespace posix

OwnedHandle CreateMutexRestricted(const std::u16string& name) { return posix::OpenMutex(name, true); }
OwnedHandle OpenNamedMutex(const std::u16string& name) { return posix::OpenMutex(name, false); }

bool ReleaseMutex(Handle mutex) {
    if (!mutex) {
        posix::SetError(kErrorInvalidHandle);
        return false;
    }
    return posix::ReleaseNamedMutex(static_cast<posix::KObject*>(mutex));
}

}  // namespace plat
