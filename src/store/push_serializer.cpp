#include "store/push_serializer.h"

namespace vex {

PushSerializer::PendingChange::PendingChange(PushSerializer& pushes) : pushes_(&pushes) {
    plat::LockGuard hold(pushes.mutex_);
    ++pushes.begun_;
}

void PushSerializer::PendingChange::End() {
    if (!pushes_) return;
    PushSerializer* pushes = pushes_;
    pushes_ = nullptr;
    plat::LockGuard hold(pushes->mutex_);
    pushes->EndPending();
}

void PushSerializer::EndPending() {
    ++ended_;
    // The waiting push is woken once its round is over, not at every end.
    if (awaited_ != 0 && ended_ >= awaited_) roundEnded_.NotifyAll();
}

uint64_t PushSerializer::NoteChange(PendingChange* pending) {
    plat::LockGuard hold(mutex_);
    const uint64_t ticket = ++changes_;
    if (pending && pending->pushes_ == this) {
        pending->pushes_ = nullptr;
        EndPending();
    }
    return ticket;
}

void PushSerializer::AwaitPending(plat::UniqueLock& hold) {
    // ended_ == begun_ means nothing is pending; as awaited_ <= begun_, a
    // round ends then as well.
    for (int round = 0; round < kPendingRounds && ended_ != begun_; ++round) {
        // Changes begun during this round are waited for in the next.
        awaited_ = begun_;
        while (ended_ < awaited_) roundEnded_.Wait(hold);
    }
    awaited_ = 0;
}

int32_t PushSerializer::Push(uint64_t ticket, const std::function<int32_t()>& push) {
    plat::UniqueLock hold(mutex_);
    for (;;) {
        if (ticket != 0 && covered_ >= ticket) return lastResult_;
        if (!running_) break;
        done_.Wait(hold);
    }
    running_ = true;
    // Pending changes join this push.  Another caller cannot start a push
    // meanwhile (running_ is set), and callers whose change is noted now
    // wait for this push.
    AwaitPending(hold);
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
