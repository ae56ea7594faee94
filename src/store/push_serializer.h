// One push to the driver at a time, and no push sent twice for nothing.
//
// Building the merged set and sending it are two steps; two threads doing
// them at once could leave the driver with the older set.  Every push runs
// under this serializer, which lets one push run at a time.  A caller whose
// table change was made before a push started need not send the same tables
// again: when such a push has ended, the caller takes its result.  So a
// burst of updates costs as many pushes as the driver can take, not one each,
// and every call still returns after a push that carries its change.
//
// The serializer's own mutex is held only to read and write its counters,
// never while a push runs, so it nests under no other lock.
#pragma once


#include <cstdint>
#include <functional>

#include "platform/sync.h"

namespace vex {

class PushSerializer {
public:
    // Records that the tables changed; the ticket names that change.  Call
    // it after the change is stored.
    uint64_t NoteChange();

    // Runs `push` (one merged set, built and sent), unless a push that
    // started after change `ticket` was noted has ended meanwhile: then that
    // push's result is returned.  Ticket 0 always runs a push of its own.
    int32_t Push(uint64_t ticket, const std::function<int32_t()>& push);

private:
    mutable plat::Mutex mutex_;
    plat::ConditionVariable done_;
    bool running_ = false;
    uint64_t changes_ = 0;       // last ticket given out
    uint64_t covered_ = 0;       // changes carried by the last push that ended
    int32_t lastResult_ = 0;     // its result
};

}  // namespace vex
