/*
 * Readers and writers exclude each other through two counters: each side raises its own, then
 * checks the other's, so of two arriving together at least one sees the other. Waiting writers
 * already count and hold back new readers. The critical section admits one writer thread at a
 * time.
 */
#include "support/rwlock.h"

namespace vex {

namespace {
constexpr uint32_t kPollMilliseconds = 100;
}

RWLock::RWLock() {
    gate_ = plat::CreateEvent(true, true);
    if (gate_) plat::SetEvent(gate_);
}

RWLock::RWLock(NoGate) {}

RWLock::~RWLock() {
    if (gate_) plat::CloseHandle(gate_);
}

void RWLock::AcquireRead() {
    for (;;) {
        if (writers_.load() == 0) {
            readers_.fetch_add(1);
            if (writers_.load() == 0) return;
            readers_.fetch_sub(1);
        }
        if (gate_) plat::WaitForSingleObject(gate_, plat::kInfinite);
        // An open gate is only a hint: the loop tests the counters again, so without a gate
        // readers simply poll.
        plat::Sleep(kPollMilliseconds);
    }
}

void RWLock::ReleaseRead() { readers_.fetch_sub(1); }

void RWLock::AcquireWrite() {
    writers_.fetch_add(1);
    writerSection_.Enter();
    if (gate_) plat::ResetEvent(gate_);
    while (readers_.load() > 0) plat::Sleep(kPollMilliseconds);
}

void RWLock::ReleaseWrite() {
    writers_.fetch_sub(1);
    if (gate_) plat::SetEvent(gate_);
    writerSection_.Leave();
}

CAutoRWLock::CAutoRWLock(RWLock& lock, uint8_t mode) : lock_(&lock), mode_(mode) {
    if (mode_) lock_->AcquireWrite();
    else lock_->AcquireRead();
}

CAutoRWLock::~CAutoRWLock() {
    if (mode_) lock_->ReleaseWrite();
    else lock_->ReleaseRead();
}

RWLock& DeviceLock() {
    static RWLock lock;
    return lock;
}

RWLock& InstallerLock() {
    static RWLock lock;
    return lock;
}

}  // namespace vex
