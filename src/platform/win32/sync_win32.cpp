// In-process locks, one-time initialisation and conditions on the system's
// own primitives (sync.h).
#include "platform/sync.h"

#include <windows.h>

namespace plat {

static_assert(sizeof(void*) == sizeof(SRWLOCK), "an SRWLOCK is one pointer");
static_assert(sizeof(void*) == sizeof(CONDITION_VARIABLE), "a CONDITION_VARIABLE is one pointer");
static_assert(sizeof(void*) == sizeof(INIT_ONCE), "an INIT_ONCE is one pointer");

namespace {
PSRWLOCK Srw(void** word) { return reinterpret_cast<PSRWLOCK>(word); }
}  // namespace

void Mutex::Lock() { ::AcquireSRWLockExclusive(Srw(&lock_)); }
void Mutex::Unlock() { ::ReleaseSRWLockExclusive(Srw(&lock_)); }

void ConditionVariable::Wait(UniqueLock& hold) {
    ::SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&condition_), Srw(&hold.mutex_.lock_),
                                INFINITE, 0);
}

void ConditionVariable::NotifyAll() { ::WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&condition_)); }

bool OnceFlag::Begin() {
    BOOL pending = FALSE;
    // Synchronous mode: a second caller waits until the first completes.
    if (!::InitOnceBeginInitialize(reinterpret_cast<PINIT_ONCE>(&once_), 0, &pending, nullptr)) return false;
    return pending != FALSE;
}

void OnceFlag::End(bool done) {
    ::InitOnceComplete(reinterpret_cast<PINIT_ONCE>(&once_), done ? 0 : INIT_ONCE_INIT_FAILED, nullptr);
}

}  // namespace plat
