// Named mutex of the POSIX backend: a file in the namespace folder holding a
// process-shared, robust, recursive pthread mutex, mapped shared by every
// handle.  Taking and releasing a free mutex stays in user space (an atomic
// on the mapped word); only a wait for a holder goes to the kernel (futex).
//
//  byte 0:      every open handle holds a read lock on it (named_object.cpp);
//               the first handle initialises the file, the others see
//               "already exists".
//  offset 64:   MutexWords: the pthread mutex, and the abandoned flag.
//
// Abandoned: a holder whose thread ends (its process killed, say) leaves the
// mutex to the kernel's robust-futex list, and the next owner is told
// (EOWNERDEAD, made consistent here).  A holder that closes its handle while
// owning the mutex sets the abandoned flag and releases it, so the next
// owner is told as well.
//
// The file is mode 0600 in the namespace folder: other accounts can neither
// create the object first nor hold it.  The layout is that of this build's
// pthread_mutex_t: every process sharing the mutex is a build of this
// backend for the same architecture.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

#include "platform/platform.h"
#include "platform/posix/kobject.h"

namespace plat {
namespace posix {

namespace {

constexpr mode_t kMutexMode = 0600;

struct MutexWords {
    pthread_mutex_t mutex;
    uint32_t abandoned;  // 1: the last owner closed its handle while owning it
};
constexpr off_t kWordsOffset = 64;
constexpr size_t kFileSize = kWordsOffset + sizeof(MutexWords);

pid_t ThisThread() {
    thread_local const pid_t tid = gettid();
    return tid;
}

// The absolute CLOCK_REALTIME time `milliseconds` from now, for timedlock.
timespec DeadlineIn(uint32_t milliseconds) {
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += static_cast<time_t>(milliseconds / 1000);
    at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

bool InitialiseWords(int fd) {
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, kFileSize) != 0) return false;
    void* page = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) return false;
    auto* words = reinterpret_cast<MutexWords*>(static_cast<char*>(page) + kWordsOffset);
    pthread_mutexattr_t attributes;
    bool ok = pthread_mutexattr_init(&attributes) == 0;
    ok = ok && pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
         pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
         pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
         pthread_mutex_init(&words->mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    words->abandoned = 0;
    munmap(page, kFileSize);
    return ok;
}

class NamedMutex final : public KObject {
public:
    NamedMutex(int fd, void* page) : fd_(fd), page_(page) {}
    ~NamedMutex() override {
        if (count_.load(std::memory_order_relaxed) > 0) {
            if (owner_.load(std::memory_order_relaxed) != ThisThread()) {
                // Owned through this handle by another thread of this
                // process: the mutex is that thread's, and the kernel's list
                // of its robust mutexes points into this mapping.  Both stay
                // until the process ends; the thread's end abandons it.
                return;
            }
            // Closed while owned: abandoned for the next owner.
            Words()->abandoned = 1;
            while (count_.load(std::memory_order_relaxed) > 0) {
                count_.fetch_sub(1, std::memory_order_relaxed);
                pthread_mutex_unlock(&Words()->mutex);
            }
        }
        munmap(page_, kFileSize);
        close(fd_);
    }

    uint32_t Wait(uint32_t milliseconds) override {
        pthread_mutex_t* mutex = &Words()->mutex;
        int rc;
        if (milliseconds == kInfinite) {
            rc = pthread_mutex_lock(mutex);
        } else if (milliseconds == 0) {
            rc = pthread_mutex_trylock(mutex);
        } else {
            const timespec deadline = DeadlineIn(milliseconds);
            do {
                rc = pthread_mutex_timedlock(mutex, &deadline);
            } while (rc == EINTR);
        }
        bool abandoned = false;
        if (rc == EOWNERDEAD) {
            // The owner's thread ended holding it; this thread owns it now.
            abandoned = true;
            pthread_mutex_consistent(mutex);
        } else if (rc == EBUSY || rc == ETIMEDOUT) {
            return kWaitTimeout;
        } else if (rc != 0) {
            SetError(kErrorInvalidHandle);
            return kWaitFailed;
        }
        if (Words()->abandoned != 0) {
            abandoned = true;
            Words()->abandoned = 0;
        }
        const pid_t self = ThisThread();
        if (owner_.load(std::memory_order_relaxed) != self) {
            owner_.store(self, std::memory_order_relaxed);
            count_.store(1, std::memory_order_relaxed);
        } else {
            count_.fetch_add(1, std::memory_order_relaxed);
        }
        return abandoned ? kWaitAbandoned : kWaitObject0;
    }

    bool Release() {
        const bool mine =
            owner_.load(std::memory_order_relaxed) == ThisThread() && count_.load(std::memory_order_relaxed) > 0;
        // The count first: once released, another thread may own it.
        if (mine && count_.fetch_sub(1, std::memory_order_relaxed) == 1) owner_.store(0, std::memory_order_relaxed);
        if (pthread_mutex_unlock(&Words()->mutex) != 0) {
            SetError(kErrorNotOwner);
            return false;
        }
        return true;
    }

private:
    MutexWords* Words() const { return reinterpret_cast<MutexWords*>(static_cast<char*>(page_) + kWordsOffset); }

    int fd_;
    void* page_;
    // The holds taken through this handle by the thread that owns the mutex
    // now (written only by the owner), for a close while owned.
    std::atomic<pid_t> owner_{0};
    std::atomic<uint32_t> count_{0};
};

}  // namespace

bool ReleaseNamedMutex(KObject* object) {
    auto* mutex = dynamic_cast<NamedMutex*>(object);
    if (!mutex) {
        SetError(kErrorInvalidHandle);
        return false;
    }
    return mutex->Release();
}

OwnedHandle OpenMutex(const std::u16string& name, bool create) {
    // A fresh object is never abandoned.
    int fd = OpenObjectFile(name, ".mutex", kMutexMode, create, true, InitialiseWords);
    if (fd < 0) return {};
    const uint32_t error = GetLastError();
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kFileSize)) {
        close(fd);
        SetError(kErrorAccessDenied);
        return {};
    }
    void* page = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) {
        close(fd);
        SetError(kErrorNotEnoughMemory);
        return {};
    }
    auto* mutex = new (std::nothrow) NamedMutex(fd, page);
    if (!mutex) {
        munmap(page, kFileSize);
        close(fd);
        SetError(kErrorNotEnoughMemory);
        return {};
    }
    SetError(error);
    return OwnedHandle(static_cast<KObject*>(mutex));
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
