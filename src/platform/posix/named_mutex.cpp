// Named mutex of the POSIX backend: a file in the namespace folder, locked
// with open-file-description locks so that other processes see it and the
// kernel drops a dead holder's locks.
//
//  byte 0: every open handle holds a read lock; a create that can take the
//          write lock is the first handle ("created"), else "already exists".
//  byte 1: the owner holds a write lock.
//  byte 8: 1 while owned; still 1 when the next owner locks byte 1 means
//          that the last owner died holding it ("abandoned").
//
// The file is mode 0600 in the namespace folder (named_object.cpp): other
// accounts can neither create the object first nor hold it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/kobject.h"

namespace plat {
namespace posix {

namespace {

constexpr mode_t kMutexMode = 0600;

// Byte 8, the owned flag.  The locks alone make the mutex: a write that
// fails (a full disk) costs no ownership, only the truth of a later
// "abandoned", so the callers go on without it.
void WriteOwnedFlag(int fd, unsigned char value) {
    const ssize_t written = pwrite(fd, &value, 1, 8);
    static_cast<void>(written);
}

class NamedMutex final : public KObject {
public:
    explicit NamedMutex(int fd) : fd_(fd) {}
    ~NamedMutex() override { close(fd_); }

    uint32_t Wait(uint32_t milliseconds) override {
        const std::thread::id self = std::this_thread::get_id();
        const bool forever = milliseconds == kInfinite;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
        std::unique_lock<std::mutex> lock(state_);
        if (count_ > 0 && owner_ == self) {
            ++count_;
            return kWaitObject0;
        }
        // The file lock belongs to this handle's open file description, not
        // to a thread: one thread of this process at a time claims the right
        // to take it, and keeps the claim while it owns the mutex.
        for (;;) {
            auto unclaimed = [this] { return !claimed_; };
            if (forever) {
                cv_.wait(lock, unclaimed);
            } else if (!cv_.wait_until(lock, deadline, unclaimed)) {
                return kWaitTimeout;
            }
            claimed_ = true;
            lock.unlock();
            const bool taken = LockByte(fd_, F_WRLCK, 1, forever);
            lock.lock();
            if (taken) break;
            claimed_ = false;
            cv_.notify_one();
            if (forever) {
                SetError(kErrorInvalidHandle);
                return kWaitFailed;
            }
            if (std::chrono::steady_clock::now() >= deadline) return kWaitTimeout;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            lock.lock();
        }
        unsigned char flag = 0;
        const bool abandoned = pread(fd_, &flag, 1, 8) == 1 && flag == 1;
        WriteOwnedFlag(fd_, 1);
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
        WriteOwnedFlag(fd_, 0);
        LockByte(fd_, F_UNLCK, 1, false);
        owner_ = std::thread::id();
        claimed_ = false;
        cv_.notify_one();
        return true;
    }

private:
    int fd_;
    std::mutex state_;
    std::condition_variable cv_;
    bool claimed_ = false;  // a thread of this process holds or is taking the file lock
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
    // A fresh object is never abandoned.
    int fd = OpenObjectFile(name, ".mutex", kMutexMode, create, true, [](int fd) {
        unsigned char flag = 0;
        return pwrite(fd, &flag, 1, 8) == 1;
    });
    if (fd < 0) return {};
    return OwnedHandle(static_cast<KObject*>(new NamedMutex(fd)));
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
