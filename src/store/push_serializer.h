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
// A caller on its way to a change (reading and checking the rules it was
// handed) announces it as a PendingChange.  A push that is about to start
// first lets the pending changes begun before it be stored, so that updates
// that come together leave together in one push instead of one push for the
// first caller and another for the rest.  The wait is bounded: it takes in
// at most a few rounds of pending changes, each round those begun while the
// push already waited, so a steady stream of callers cannot hold a push
// back.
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
    // A change on its way to the tables.  It ends when the change is noted
    // (NoteChange(&pending)), by End() when the caller leaves without one,
    // or with its scope.  A caller ends it before it waits for a push of its
    // own (Push does not end it).
    class PendingChange {
    public:
        explicit PendingChange(PushSerializer& pushes);
        ~PendingChange() { End(); }
        PendingChange(const PendingChange&) = delete;
        PendingChange& operator=(const PendingChange&) = delete;
        void End();

    private:
        friend class PushSerializer;
        PushSerializer* pushes_;
    };

    // Records that the tables changed; the ticket names that change.  Call
    // it after the change is stored.  With `pending`, that pending change
    // ends in the same step.
    uint64_t NoteChange(PendingChange* pending = nullptr);

    // Runs `push` (one merged set, built and sent), unless a push that
    // started after change `ticket` was noted has ended meanwhile: then that
    // push's result is returned.  Ticket 0 always runs a push of its own.
    // Before it runs `push`, it waits for the pending changes (see above) to
    // be noted or to end.
    int32_t Push(uint64_t ticket, const std::function<int32_t()>& push);

    // Rounds of pending changes a push waits for at most.
    static constexpr int kPendingRounds = 4;

private:
    friend struct PushSerializerTestAccess;  // tests see what a waiting push waits for

    // With the mutex held.
    void EndPending();
    // With the mutex held: waits until no change is pending, or until as
    // many pending changes ended as had begun when the round began, for at
    // most kPendingRounds rounds.
    void AwaitPending(plat::UniqueLock& hold);

    plat::Mutex mutex_;
    plat::ConditionVariable done_;        // a push ended
    plat::ConditionVariable roundEnded_;  // ended_ reached awaited_
    bool running_ = false;
    uint64_t changes_ = 0;       // last ticket given out
    uint64_t covered_ = 0;       // changes carried by the last push that ended
    int32_t lastResult_ = 0;     // its result
    uint64_t begun_ = 0;         // pending changes begun so far
    uint64_t ended_ = 0;         // pending changes ended so far
    uint64_t awaited_ = 0;       // the waiting push's round lasts until ended_ reaches it; 0: no push waits
};

}  // namespace vex
