#include "store/push_serializer.h"

namespace vex {

PushSerializer::Arrival::Arrival(PushSerializer& pushes) : pushes_(&pushes) {
    plat::LockGuard hold(pushes.mutex_);
    ++pushes.arrived_;
}

void PushSerializer::Arrival::End() {
    if (!pushes_) return;
    PushSerializer* pushes = pushes_;
    pushes_ = nullptr;
    pushes->EndArrival();
}

void PushSerializer::EndArrival() {
    plat::LockGuard hold(mutex_);
    ++ended_;
    settled_.NotifyAll();
}

uint64_t PushSerializer::NoteChange(Arrival* arrival) {
    plat::LockGuard hold(mutex_);
    const uint64_t ticket = ++changes_;
    if (arrival && arrival->pushes_ == this) {
        arrival->pushes_ = nullptr;
        ++ended_;
        settled_.NotifyAll();
    }
    return ticket;
}

int PushSerializer::ArrivalRound() const {
    plat::LockGuard hold(mutex_);
    return round_;
}

void PushSerializer::AwaitArrivals(plat::UniqueLock& hold) {
    for (int round = 0; round < kArrivalRounds && ended_ != arrived_; ++round) {
        // Callers that arrive during this round are waited for in the next.
        round_ = round + 1;
        const uint64_t target = arrived_;
        while (ended_ != arrived_ && ended_ < target) settled_.Wait(hold);
    }
    round_ = 0;
}

int32_t PushSerializer::Push(uint64_t ticket, const std::function<int32_t()>& push) {
    plat::UniqueLock hold(mutex_);
    for (;;) {
        if (ticket != 0 && covered_ >= ticket) return lastResult_;
        if (!running_) break;
        done_.Wait(hold);
    }
    running_ = true;
    // Changes on their way join this push.  Another caller cannot start a
    // push meanwhile (running_ is set), and callers whose change is noted
    // now wait for this push.
    AwaitArrivals(hold);
    // Every change noted so far is in the tables: this push carries it.
    const uint64_t covers = changes_;
    hold.Unlock();

    int32_t result = 0;
    struct Finish {
        PushSerializer& self;
        uint64_t covers;
        int32_t& result;
        bool ended = false;
        ~Finish() {
            plat::LockGuard lock(self.mutex_);
            self.running_ = false;
            if (ended) {
                self.covered_ = covers;
                self.lastResult_ = result;
            }
            self.done_.NotifyAll();
        }
    } finish{*this, covers, result};
    result = push();
    finish.ended = true;
    return result;
}

}  // namespace vex
