// Both sides of the named mutex's exclusion test: adds 1 to a shared u32,
// `rounds` times, each a read and a later write while the mutex is held, so
// that two holders at once lose a count.  The read and the write are each
// atomic, not the pair: handles of one process map the mutex at addresses
// of their own, so a race detector cannot pair their acquisitions, and the
// count stays a plain lost-update test.
#pragma once

#include <cstdint>
#include <thread>

#include "platform/platform.h"

namespace vextest {

// The number of holds that did not own the mutex plainly (abandoned, timed
// out or failed); those rounds add nothing.
inline unsigned CountUnderMutex(plat::Handle mutex, uint8_t* shared, unsigned long rounds) {
    uint32_t* count = reinterpret_cast<uint32_t*>(shared);
    unsigned failures = 0;
    for (unsigned long i = 0; i < rounds; ++i) {
        plat::MutexHold hold(mutex, 60000);
        if (hold.WaitResult() != plat::kWaitObject0) {
            ++failures;
            continue;
        }
        const uint32_t seen = __atomic_load_n(count, __ATOMIC_RELAXED);
        if (i % 8 == 0) std::this_thread::yield();  // another holder would run now
        __atomic_store_n(count, seen + 1, __ATOMIC_RELAXED);
    }
    return failures;
}

}  // namespace vextest
