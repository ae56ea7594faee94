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
// Callers on their way to a change (reading and checking the rules they were
// handed) announce themselves with an Arrival.  A push that is about to start
// first lets the callers that arrived before it store their change, so that
// updates that come together leave together in one push instead of one push
// for the first caller and another for the rest.  The wait is bounded: it
// takes in at most a few rounds of callers, each of which arrived while the
// push already waited, so a steady stream of callers cannot hold a push back.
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
    // A caller on its way to a change.  It ends when its change is noted
    // (NoteChange(&arrival)), by End(), or with its scope.  A caller ends its
    // arrival before it waits for a push of its own (Push does not end it).
    class Arrival {
    public:
        explicit Arrival(PushSerializer& pushes);
        ~Arrival() { End(); }
        Arrival(const Arrival&) = delete;
        Arrival& operator=(const Arrival&) = delete;
        void End();

    private:
        friend class PushSerializer;
        PushSerializer* pushes_;
    };

    // Records that the tables changed; the ticket names that change.  Call
    // it after the change is stored.  With `arrival`, that arrival ends in
    // the same step.
    uint64_t NoteChange(Arrival* arrival = nullptr);

    // Runs `push` (one merged set, built and sent), unless a push that
    // started after change `ticket` was noted has ended meanwhile: then that
    // push's result is returned.  Ticket 0 always runs a push of its own.
    // Before it runs `push`, it waits for the callers that had arrived (see
    // above) to note their change or leave.
    int32_t Push(uint64_t ticket, const std::function<int32_t()>& push);

    // The round of callers on their way that a push waits for (1 on), 0
    // while no push waits (for tests and diagnostics).
    int ArrivalRound() const;

    // Rounds of arriving callers a push waits for at most.
    static constexpr int kArrivalRounds = 4;

private:
    void EndArrival();
    // With the mutex held: waits until no caller is on its way, or until as
    // many callers ended as had arrived when the round began, for at most
    // kArrivalRounds rounds.
    void AwaitArrivals(plat::UniqueLock& hold);

    mutable plat::Mutex mutex_;
    plat::ConditionVariable done_;
    plat::ConditionVariable settled_;  // an arrival ended
    bool running_ = false;
    int round_ = 0;              // see ArrivalRound
    uint64_t changes_ = 0;       // last ticket given out
    uint64_t covered_ = 0;       // changes carried by the last push that ended
    int32_t lastResult_ = 0;     // its result
    uint64_t arrived_ = 0;       // arrivals so far
    uint64_t ended_ = 0;         // arrivals ended so far
};

}  // namespace vex
