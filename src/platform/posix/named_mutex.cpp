// Named mutex of the POSIX backend: a file in the namespace folder whose
// first bytes, mapped shared by every handle, hold the lock word, and whose
// open-file-description locks tell which handles are open.  Taking and
// releasing a free mutex stays in user space (atomics on the mapped words);
// only a wait for a holder goes to the kernel (futex).
//
//  byte 0:          every open handle holds a read lock on it; a create that
//                   can take the write lock is the first handle ("created",
//                   it initialises the file), else "already exists".
//  bytes 64..4158:  the handles' slots: each open handle holds a write lock
//                   on one byte, so its slot is its own while it is open and
//                   is free again when it is closed or its process ends.
//  MutexWords (the file's first bytes, mapped):
//    owner:     0 free; else the owner's slot + 1 (low 12 bits) and the
//               number of the acquisition (the rest), so that a new owner of
//               the same slot is told from the old one;
//    abandoned: 1 when the last owner's handle was closed, or its process
//               ended, while it owned the mutex: the next owner is told;
//    waiters:   handles waiting in the kernel, woken by a release;
//    acquired:  acquisitions counted, for the owner word.
//
// Abandoned: a handle closed while it owns the mutex (by whichever thread)
// abandons it at once.  An owner whose process ended leaves its slot free:
// a waiter looks at the owner's slot whenever it waits (and at least every
// kDeathLook while it waits) and takes the mutex over, abandoned; a handle
// that takes a slot still named as owner abandons it too.
//
// Within a process, one thread at a time claims a handle's right to own the
// mutex and keeps the claim while it owns it (recursively, as Win32 does).
//
// The file is mode 0600 in the namespace folder (named_object.cpp): other
// accounts can neither create the object first nor hold it.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/kobject.h"

namespace plat {
namespace posix {

namespace {

constexpr mode_t kMutexMode = 0600;

struct MutexWords {
    uint32_t owner;
    uint32_t abandoned;
    uint32_t waiters;
    uint32_t acquired;
};
constexpr off_t kFileSize = 64;
static_assert(sizeof(MutexWords) <= kFileSize, "the words fit the file");
constexpr off_t kSlotBase = 64;
constexpr uint32_t kSlotBits = 12;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kSlots = kSlotMask;  // owner values 1..4095
constexpr auto kDeathLook = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

uint32_t Load(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
void Store(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }
bool Swap(uint32_t* word, uint32_t expected, uint32_t value) {
    return __atomic_compare_exchange_n(word, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

long Futex(uint32_t* word, int operation, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}

bool InitialiseWords(int fd) {
    // A fresh object is free and never abandoned.
    return ftruncate(fd, 0) == 0 && ftruncate(fd, kFileSize) == 0;
}

// True while a handle (of any process) holds slot `slot`'s byte.
bool SlotHeld(int fd, uint32_t slot) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kSlotBase + slot;
    probe.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

class NamedMutex final : public KObject {
public:
    NamedMutex(int fd, MutexWords* words, uint32_t slot) : fd_(fd), words_(words), slot_(slot) {}
    ~NamedMutex() override {
        // Closed while owned: abandoned for the next owner.
        if (count_ > 0) ReleaseWord(true);
        munmap(words_, kFileSize);
        close(fd_);
    }

    // Takes a free slot: a write lock on its byte.  The owner word may still
    // name it, when a process ended owning the mutex through it: that owner
    // is gone, and the mutex is abandoned.
    static bool TakeSlot(int fd, MutexWords* words, uint32_t* slot) {
        const uint32_t start = static_cast<uint32_t>(getpid()) * 2654435761u >> 20;
        for (uint32_t i = 0; i < kSlots; ++i) {
            const uint32_t candidate = (start + i) % kSlots;
            if (!LockByte(fd, F_WRLCK, kSlotBase + candidate, false)) continue;
            *slot = candidate;
            const uint32_t owner = Load(&words->owner);
            if ((owner & kSlotMask) == candidate + 1 && Swap(&words->owner, owner, OwnerWord(words, candidate))) {
                Store(&words->abandoned, 1);
                Free(words);
            }
            return true;
        }
        return false;
    }

    uint32_t Wait(uint32_t milliseconds) override {
        const std::thread::id self = std::this_thread::get_id();
        const bool forever = milliseconds == kInfinite;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
        std::unique_lock<std::mutex> lock(state_);
        if (count_ > 0 && owner_ == self) {
            ++count_;
            return kWaitObject0;
        }
        // One thread of this process at a time claims this handle's slot.
        auto unclaimed = [this] { return !claimed_; };
        if (forever) {
            cv_.wait(lock, unclaimed);
        } else if (!cv_.wait_until(lock, deadline, unclaimed)) {
            return kWaitTimeout;
        }
        claimed_ = true;
        lock.unlock();
        bool abandoned = false;
        const uint32_t result = TakeWord(forever, deadline, &abandoned);
        lock.lock();
        if (result != kWaitObject0) {
            claimed_ = false;
            cv_.notify_one();
            return result;
        }
        owner_ = self;
        count_ = 1;
        return abandoned ? kWaitAbandoned : kWaitObject0;
    }

    bool Release() {
        std::lock_guard<std::mutex> lock(state_);
        if (count_ == 0 || owner_ != std::this_thread::get_id()) {
            SetError(kErrorNotOwner);
            return false;
        }
        if (--count_ > 0) return true;
        ReleaseWord(false);
        owner_ = std::thread::id();
        claimed_ = false;
        cv_.notify_one();
        return true;
    }

private:
    static uint32_t OwnerWord(MutexWords* words, uint32_t slot) {
        return (__atomic_add_fetch(&words->acquired, 1u, __ATOMIC_SEQ_CST) << kSlotBits) | (slot + 1);
    }

    // Frees the word and wakes a waiter, if any.
    static void Free(MutexWords* words) {
        Store(&words->owner, 0);
        if (Load(&words->waiters) != 0) Futex(&words->owner, FUTEX_WAKE, 1, nullptr);
    }

    void ReleaseWord(bool abandon) {
        if (abandon) Store(&words_->abandoned, 1);
        Free(words_);
    }

    // Takes the owner word for this handle's slot: kWaitObject0 (abandoned
    // set when its last owner ended or closed its handle owning it),
    // kWaitTimeout or kWaitFailed.
    uint32_t TakeWord(bool forever, Clock::time_point deadline, bool* abandoned) {
        const uint32_t mine = OwnerWord(words_, slot_);
        for (;;) {
            const uint32_t owner = Load(&words_->owner);
            bool taken = false;
            if (owner == 0) {
                taken = Swap(&words_->owner, 0, mine);
            } else if (!SlotHeld(fd_, (owner & kSlotMask) - 1) && Swap(&words_->owner, owner, mine)) {
                // Its owner's handle is gone with its process.
                Store(&words_->abandoned, 1);
                taken = true;
            }
            if (taken) {
                *abandoned = Load(&words_->abandoned) != 0;
                if (*abandoned) Store(&words_->abandoned, 0);
                return kWaitObject0;
            }
            if (owner == 0) continue;
            auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kDeathLook);
            if (!forever) {
                const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
                if (left.count() <= 0) return kWaitTimeout;
                if (left < slice) slice = left;
            }
            const timespec timeout{static_cast<time_t>(slice.count() / 1000000000),
                                   static_cast<long>(slice.count() % 1000000000)};
            __atomic_add_fetch(&words_->waiters, 1u, __ATOMIC_SEQ_CST);
            const long rc = Futex(&words_->owner, FUTEX_WAIT, owner, &timeout);
            const int error = errno;
            __atomic_sub_fetch(&words_->waiters, 1u, __ATOMIC_SEQ_CST);
            if (rc != 0 && error != EAGAIN && error != EINTR && error != ETIMEDOUT) {
                SetError(kErrorInvalidHandle);
                return kWaitFailed;
            }
        }
    }

    int fd_;
    MutexWords* words_;
    uint32_t slot_;
    std::mutex state_;
    std::condition_variable cv_;
    bool claimed_ = false;  // a thread of this process owns or is taking the mutex through this handle
    std::thread::id owner_;
    uint32_t count_ = 0;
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
    int fd = OpenObjectFile(name, ".mutex", kMutexMode, create, true, InitialiseWords);
    if (fd < 0) return {};
    const uint32_t error = GetLastError();
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < kFileSize) {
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
    auto* words = static_cast<MutexWords*>(page);
    uint32_t slot = 0;
    NamedMutex* mutex = nullptr;
    if (NamedMutex::TakeSlot(fd, words, &slot)) mutex = new (std::nothrow) NamedMutex(fd, words, slot);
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
