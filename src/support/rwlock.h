// Reader-writer lock for rare writers and short read sections.  Waiting is
// by polling with 100 ms sleeps, helped by a gate event that parks readers
// while a writer holds the lock.  A writer may take the lock for writing
// again (re-entrant); mixing read and write holds in one thread deadlocks.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace vex {

class RWLock {
public:
    RWLock();
    // Without a gate (as when its event cannot be created): readers poll.
    struct NoGate {};
    explicit RWLock(NoGate);
    virtual ~RWLock();
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    void AcquireRead();
    void ReleaseRead();
    void AcquireWrite();
    void ReleaseWrite();

    bool HasGate() const { return gate_ != nullptr; }

private:
    friend struct RWLockTestAccess;  // tests see a writer that has announced itself
    std::atomic<int32_t> readers_{0};
    std::atomic<int32_t> writers_{0};
    plat::CriticalSection writerSection_;
    plat::Handle gate_ = nullptr;
};

// Holds an RWLock for a scope in the mode given, a byte: 0 reads, any other
// value writes.
class CAutoRWLock {
public:
    static constexpr uint8_t kRead = 0;
    static constexpr uint8_t kWrite = 1;

    CAutoRWLock(RWLock& lock, uint8_t mode);
    virtual ~CAutoRWLock();
    CAutoRWLock(const CAutoRWLock&) = delete;
    CAutoRWLock& operator=(const CAutoRWLock&) = delete;

private:
    RWLock* lock_;
    uint8_t mode_;
};

// The process-wide locks: the device lock guards the filter-device handle,
// the installer lock the obtaining of the installer object.
RWLock& DeviceLock();
RWLock& InstallerLock();

}  // namespace vex
