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
// The namespace folder (VEX_NAMESPACE_DIR, default /tmp/vexnf-ns-<uid>) must
// be a directory owned by this user that nobody else can write, and every
// object file is mode 0600: other accounts can neither create the object
// first nor hold it.
#include <fcntl.h>
#include <sys/stat.h>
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

std::string NamespaceFolder();

namespace {

bool LockByte(int fd, short type, off_t offset, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    int rc;
    do {
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR && wait);
    return rc == 0;
}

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

std::string ObjectPath(const std::u16string& name, const char* suffix) {
    // Object names keep letters, digits and {}-._; anything else (the
    // "Global\" separator included) becomes "_", so a name never leaves the
    // namespace folder.
    std::string file;
    for (char16_t c : name) {
        bool keep = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                    c == u'{' || c == u'}' || c == u'-' || c == u'.' || c == u'_';
        file += keep ? static_cast<char>(c) : '_';
    }
    if (file.empty() || file[0] == '.') file.insert(0, "_");
    return NamespaceFolder() + "/" + file + suffix;
}

bool ReleaseNamedMutex(KObject* object) {
    auto* mutex = dynamic_cast<NamedMutex*>(object);
    if (!mutex) {
        SetError(kErrorInvalidHandle);
        return false;
    }
    return mutex->Release();
}

Handle CreateNamedMutex(const std::u16string& name) {
    std::string folder = NamespaceFolder();
    if (folder.empty()) {
        SetError(kErrorAccessDenied);
        return nullptr;
    }
    std::string path = ObjectPath(name, ".mutex");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        SetError(errno == EACCES || errno == EPERM || errno == ELOOP ? kErrorAccessDenied
                                                                      : kErrorInvalidParameter);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
        !S_ISREG(st.st_mode)) {
        close(fd);
        SetError(kErrorAccessDenied);
        return nullptr;
    }
    bool created = LockByte(fd, F_WRLCK, 0, false);
    if (created) WriteOwnedFlag(fd, 0);  // first handle: a fresh object, never abandoned
    if (!LockByte(fd, F_RDLCK, 0, true)) {  // converts the write lock atomically
        close(fd);
        SetError(kErrorInvalidHandle);
        return nullptr;
    }
    SetError(created ? kErrorSuccess : kErrorAlreadyExists);
    return static_cast<KObject*>(new NamedMutex(fd));
}

}  // namespace posix

Handle CreateMutexRestricted(const std::u16string& name) { return posix::CreateNamedMutex(name); }

bool ReleaseMutex(Handle mutex) {
    if (!mutex) {
        posix::SetError(kErrorInvalidHandle);
        return false;
    }
    return posix::ReleaseNamedMutex(static_cast<posix::KObject*>(mutex));
}

}  // namespace plat
