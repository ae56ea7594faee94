// RWLock admission: readers share, writers exclude, and a reader that waited
// for a writer enters no sooner than 100 ms after it began waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/rwlock.h"

namespace vex {
struct RWLockTestAccess {
    // Threads holding or waiting for the lock for writing.
    static int32_t Writers(const RWLock& lock) { return lock.writers_.load(); }
};
}  // namespace vex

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

// Waits for the condition, up to ten seconds unless told; false when it
// never held.
template <class Condition>
bool WaitFor(const Condition& condition, milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

TEST_P(RWLockTest, TwoReadersShareAndAWriterWaitsForBoth) {
    std::atomic<int> inside{0}, insideAsTheWriterEntered{-1};
    std::atomic<bool> writerIn{false}, writerInWhileReadersHeld{false};
    auto reader = [&] {
        vex::CAutoRWLock hold(*lock_, vex::CAutoRWLock::kRead);
        ++inside;
        // Once the writer has announced itself it is inside AcquireWrite
        // (or, when the lock admits it too soon, already in), and it stays
        // out for as long as the readers hold the lock (more than one of its
        // 100 ms polls).
        EXPECT_TRUE(WaitFor([&] { return vex::RWLockTestAccess::Writers(*lock_) == 1 || writerIn.load(); }));
        if (WaitFor([&] { return writerIn.load(); }, milliseconds(150))) writerInWhileReadersHeld = true;
        --inside;
    };
    std::thread r1(reader), r2(reader);
    // Neither reader leaves before the writer has announced itself: both
    // hold the lock at once.
    EXPECT_TRUE(WaitFor([&] { return inside.load() == 2; }));
    std::thread writer([&] {
        vex::CAutoRWLock hold(*lock_, vex::CAutoRWLock::kWrite);
        insideAsTheWriterEntered = inside.load();
        writerIn = true;
    });
    r1.join();
    r2.join();
    writer.join();
    EXPECT_FALSE(writerInWhileReadersHeld.load());
    EXPECT_EQ(insideAsTheWriterEntered.load(), 0);
}

TEST_P(RWLockTest, ReaderWaitingForAWriterEntersOnlyAfterItAndNoSoonerThan100ms) {
    std::atomic<bool> writerHolds{false}, readerComing{false}, writerDone{false};
    std::thread writer([&] {
        vex::CAutoRWLock hold(*lock_, vex::CAutoRWLock::kWrite);
        writerHolds = true;
        // Held well past the reader's first look, which follows its start at
        // once: the reader must wait, however the threads are scheduled.
        WaitFor([&] { return readerComing.load(); });
        std::this_thread::sleep_for(milliseconds(300));
        writerDone = true;
    });
    ASSERT_TRUE(WaitFor([&] { return writerHolds.load(); }));
    auto start = Clock::now();
    readerComing = true;
    {
        vex::CAutoRWLock hold(*lock_, vex::CAutoRWLock::kRead);
        EXPECT_TRUE(writerDone.load());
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
