/*
 * A thread of its own wakes every 100 ms and compares the time of the last finished call with the
 * limit. The watched threads only write atomics, so reporting a call never waits for the watcher;
 * the mutex serves the shutdown alone.
 */
#include "watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace vextest {

Watchdog::Watchdog(int threads, std::chrono::seconds limit)
    : limit_(limit), slots_(new Slot[threads]), threads_(threads), lastFinished_(Now()) {
    // Started last, when the members that Watch reads are all set up.
    watcher_ = std::thread([this] { Watch(); });
}

Watchdog::~Watchdog() {
    {
        // Set under the mutex, so the watcher cannot miss the notification between testing
        // stopping_ and going to sleep.
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    watcher_.join();
}

int64_t Watchdog::Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Watchdog::Enter(int thread, const char* what) {
    // The time goes in before the name, so a watcher that sees the call does not pair it with an
    // older start.
    slots_[thread].since.store(Now());
    slots_[thread].call.store(what);
}

void Watchdog::Finished(int thread) {
    slots_[thread].call.store(nullptr);
    lastFinished_.store(Now());
    ++calls_;
}

void Watchdog::Watch() {
    const int64_t limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count();
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stop_.wait_for(hold, std::chrono::milliseconds(100), [this] { return stopping_; })) {
        const int64_t now = Now();
        // Threads that are all between calls count as a stall too, so calls must keep finishing
        // while the watchdog lives.
        if (now - lastFinished_.load() < limit) continue;
        std::fprintf(stderr, "watchdog: no call finished for %lld ms (%llu calls before)\n",
                     static_cast<long long>(now - lastFinished_.load()), static_cast<unsigned long long>(calls_.load()));
        for (int t = 0; t < threads_; ++t) {
            const char* call = slots_[t].call.load();
            if (call)
                std::fprintf(stderr, "  thread %d: in %s for %lld ms\n", t, call,
                             static_cast<long long>(now - slots_[t].since.load()));
            else
                std::fprintf(stderr, "  thread %d: between calls\n", t);
        }
        std::fflush(stderr);
        // Exits without running destructors or exit handlers, which could block on the hung
        // threads.
        std::_Exit(3);
    }
}

}  // namespace vextest
