#include "store/push_serializer.h"

namespace vex {

uint64_t PushSerializer::NoteChange() {
    plat::LockGuard hold(mutex_);
    return ++changes_;
}

int32_t PushSerializer::Push(uint64_t ticket, const std::function<int32_t()>& push) {
    plat::UniqueLock hold(mutex_);
    for (;;) {
        if (ticket != 0 && covered_ >= ticket) return lastResult_;
        if (!running_) break;
        done_.Wait(hold);
    }
    running_ = true;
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
