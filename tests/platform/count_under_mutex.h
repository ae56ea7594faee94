// Both sides of the named mutex's exclusion test: adds 1 to a shared u32,
// `rounds` times, each a plain read and a later write while the mutex is
// held, so that two holders at once lose a count.
#pragma once

#include <cstdint>
#include <thread>

#include "platform/platform.h"

namespace vextest {

// The number of holds that did not own the mutex plainly (abandoned, timed
// out or failed); those rounds add nothing.
inline unsigned CountUnderMutex(plat::Handle mutex, uint8_t* shared, unsigned long rounds) {
    volatile uint32_t* count = reinterpret_cast<volatile uint32_t*>(shared);
    unsigned failures = 0;
    for (unsigned long i = 0; i < rounds; ++i) {
        plat::MutexHold hold(mutex, 60000);
        if (hold.WaitResult() != plat::kWaitObject0) {
            ++failures;
            continue;
        }
        const uint32_t seen = *count;
        if (i % 8 == 0) std::this_thread::yield();  // another holder would run now
        *count = seen + 1;
    }
    return failures;
}

}  // namespace vextest
