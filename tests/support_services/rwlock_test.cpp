// RWLock admission: readers share, writers exclude, and a reader that waited
// for a writer enters no sooner than 100 ms after it began waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/rwlock.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The cast truncates to whole milliseconds, so 99.9 ms counts as 99 and fails a bound of 100.
long long Since(Clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

class RWLockTest : public ::testing::TestWithParam<bool> {
protected:
    // The bool parameter picks the constructor: true makes the default lock, false the one built
    // with the NoGate tag. The fixture owns the lock and deletes it after the test body, so a test
    // has to join its threads before it returns.
    RWLockTest() : lock_(GetParam() ? new vex::RWLock : new vex::RWLock(vex::RWLock::NoGate{})) {}
    ~RWLockTest() override { delete lock_; }
    vex::RWLock* lock_;
};

TEST_P(RWLockTest, GateIsPresentUnlessSuppressed) { EXPECT_EQ(lock_->HasGate(), GetParam()); }

// Waits up to ten seconds for the condition; false when it never held.
template <class Condition>
bool WaitFor(const Condition& condition) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // The condition is tried before the deadline is looked at, so one that already holds returns
    // true without sleeping.
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

TEST_P(RWLockTest, TwoReadersShareAndAWriterWaitsForBoth) {
    std::atomic<int> inside{0};
    std::atomic<bool> bothInside{false}, writerIn{false}, writerStarted{false};
    auto reader = [&] {
        vex::CAutoRWLock hold(*lock_, vex::CAutoRWLock::kRead);
        ++inside;
        // Both readers hold the lock at the same time...
        if (WaitFor([&] { return inside.load() == 2; })) bothInside = true;
        // ...and a writer that arrives meanwhile stays out.
        WaitFor([&] { return writerStarted.load(); });
        // The writer has announced itself but may not have reached the lock yet. The 150 ms give
        // it time to get in, so that writerIn would show a lock that let it pass.
        std::this_thread::sleep_for(milliseconds(150));
        EXPECT_FALSE(writerIn.load());
        --inside;
    };
    std::thread r1(reader), r2(reader);
    EXPECT_TRUE(WaitFor([&] { return bothInside.load(); }));
    std::thread writer([&] {
        writerStarted = true;
        vex::CAutoRWLock hold(*lock_, vex::CAutoRWLock::kWrite);
        writerIn = true;
        // A reader lowers the count while its guard still lives, so a writer that was kept out
        // until both guards ended reads 0 here.
        EXPECT_EQ(inside.load(), 0);
        writerIn = false;
    });
    r1.join();
    r2.join();
    writer.join();
    EXPECT_TRUE(bothInside.load());
}

TEST_P(RWLockTest, ReaderWaitingForAWriterEntersOnlyAfterItAndNoSoonerThan100ms) {
    std::atomic<bool> writerHolds{false}, writerDone{false};
    std::thread writer([&] {
        vex::CAutoRWLock hold(*lock_, vex::CAutoRWLock::kWrite);
        writerHolds = true;
        std::this_thread::sleep_for(milliseconds(30));
        writerDone = true;
    });
    ASSERT_TRUE(WaitFor([&] { return writerHolds.load(); }));
    auto start = Clock::now();
    {
        vex::CAutoRWLock hold(*lock_, vex::CAutoRWLock::kRead);
        EXPECT_TRUE(writerDone.load());
        // The writer sleeps only 30 ms, so its hold alone does not explain a wait of 100 ms; the
        // rest has to come from the lock's own minimum.
        EXPECT_GE(Since(start), 100);
    }
    writer.join();
}

TEST_P(RWLockTest, WriterIsReentrantAndWritersExcludeEachOther) {
    std::atomic<int> writers{0};
    std::atomic<int> maxWriters{0};
    auto work = [&] {
        for (int i = 0; i < 3; ++i) {
            vex::CAutoRWLock outer(*lock_, vex::CAutoRWLock::kWrite);
            vex::CAutoRWLock inner(*lock_, vex::CAutoRWLock::kWrite);  // same thread, again
            // Counted after both guards are taken and lowered before they end, so a value of 2
            // would mean that two threads were inside together.
            int now = ++writers;
            if (now > maxWriters) maxWriters = now;
            std::this_thread::sleep_for(milliseconds(2));
            --writers;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(maxWriters.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutGate, RWLockTest, ::testing::Bool());

}  // namespace
