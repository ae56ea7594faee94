// Named manual-reset event of the POSIX backend: two 32-bit words in a file
// of the namespace folder, mapped shared by every handle.
//
//  word 0: 1 while signalled.
//  word 1: generation, counted up by every set; waiters sleep on it with
//          FUTEX_WAIT, and a set wakes them all with FUTEX_WAKE.
//
// A waiter first reads the generation, then the state, then sleeps as long
// as the generation is the one it read: a set after that first read, even
// one reset again at once, ends its wait.  Waiters leave nothing behind, so
// one that dies while waiting cannot wedge the event.
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

#include "platform/platform.h"
#include "platform/posix/kobject.h"

namespace plat {
namespace posix {

namespace {

constexpr mode_t kEventMode = 0644;

struct EventWords {
    uint32_t signalled;
    uint32_t generation;
};

long Futex(uint32_t* word, int operation, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}

class NamedEvent final : public KObject {
public:
    NamedEvent(int fd, EventWords* words, bool modify) : fd_(fd), words_(words), modify_(modify) {}
    ~NamedEvent() override {
        munmap(words_, sizeof *words_);
        close(fd_);
    }

    uint32_t Wait(uint32_t milliseconds) override {
        using Clock = std::chrono::steady_clock;
        const bool forever = milliseconds == kInfinite;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
        const uint32_t generation = __atomic_load_n(&words_->generation, __ATOMIC_SEQ_CST);
        for (;;) {
            if (__atomic_load_n(&words_->signalled, __ATOMIC_SEQ_CST) != 0) return kWaitObject0;
            timespec relative{};
            if (!forever) {
                auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
                if (left <= 0) return kWaitTimeout;
                relative.tv_sec = static_cast<time_t>(left / 1000000000);
                relative.tv_nsec = static_cast<long>(left % 1000000000);
            }
            long rc = Futex(&words_->generation, FUTEX_WAIT, generation, forever ? nullptr : &relative);
            if (__atomic_load_n(&words_->generation, __ATOMIC_SEQ_CST) != generation) return kWaitObject0;
            if (rc != 0 && errno != EINTR && errno != EAGAIN && errno != ETIMEDOUT) {
                SetError(kErrorInvalidHandle);
                return kWaitFailed;
            }
        }
    }

    bool SetState(bool on) override {
        if (!modify_) {
            SetError(kErrorAccessDenied);
            return false;
        }
        if (!on) {
            __atomic_store_n(&words_->signalled, 0u, __ATOMIC_SEQ_CST);
            return true;
        }
        __atomic_store_n(&words_->signalled, 1u, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&words_->generation, 1u, __ATOMIC_SEQ_CST);
        Futex(&words_->generation, FUTEX_WAKE, INT_MAX, nullptr);
        return true;
    }

private:
    int fd_;
    EventWords* words_;
    bool modify_;
};

OwnedHandle OpenEvent(const std::u16string& name, bool create) {
    // A fresh event is zero: not signalled.
    int fd = OpenObjectFile(name, ".event", kEventMode, create, create, [](int fd) {
        return ftruncate(fd, 0) == 0 && ftruncate(fd, sizeof(EventWords)) == 0;
    });
    if (fd < 0) return {};
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(EventWords))) {
        close(fd);
        SetError(kErrorAccessDenied);
        return {};
    }
    uint32_t error = GetLastError();
    void* words = mmap(nullptr, sizeof(EventWords), PROT_READ | (create ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
    if (words == MAP_FAILED) {
        close(fd);
        SetError(kErrorNotEnoughMemory);
        return {};
    }
    SetError(error);
    return OwnedHandle(static_cast<KObject*>(new NamedEvent(fd, static_cast<EventWords*>(words), create)));
}

}  // namespace
}  // namespace posix

OwnedHandle CreateNamedEvent(const std::u16string& name) { return posix::OpenEvent(name, true); }
OwnedHandle OpenNamedEvent(const std::u16string& name) { return posix::OpenEvent(name, false); }

}  // namespace plat
