// A watchdog for tests whose threads make calls that must never hang: each
// thread tells it when it starts a call and when the call has finished.
// When no call has finished for the whole limit, the watchdog writes what
// every thread is in and since when to standard error and ends the test
// program with a failure, so that a deadlock shows itself at once and names
// its calls instead of running into the test runner's time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vextest {

class Watchdog {
public:
    Watchdog(int threads, std::chrono::seconds limit);
    // Stops watching.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Thread `thread` starts the call `what` (a literal); Finished ends it.
    void Enter(int thread, const char* what);
    void Finished(int thread);
    // Calls finished so far.
    uint64_t Calls() const { return calls_.load(); }

private:
    struct Slot {
        std::atomic<const char*> call{nullptr};
        std::atomic<int64_t> since{0};
    };
    static int64_t Now();
    void Watch();

    const std::chrono::seconds limit_;
    std::unique_ptr<Slot[]> slots_;
    const int threads_;
    std::atomic<uint64_t> calls_{0};
    std::atomic<int64_t> lastFinished_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread watcher_;
};

// Scoped Enter / Finished.
class WatchedCall {
public:
    WatchedCall(Watchdog& dog, int thread, const char* what) : dog_(dog), thread_(thread) { dog.Enter(thread, what); }
    ~WatchedCall() { dog_.Finished(thread_); }
    WatchedCall(const WatchedCall&) = delete;
    WatchedCall& operator=(const WatchedCall&) = delete;

private:
    Watchdog& dog_;
    int thread_;
};

}  // namespace vextest
