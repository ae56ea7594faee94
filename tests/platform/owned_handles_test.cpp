// The owned forms of handles, the mutex hold and the last-error scope.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "platform/device.h"
#include "platform/testplat.h"

namespace {

constexpr uint32_t kPreset = 0xdeadbeef;

std::u16string UniqueName(const char* tag) {
    return u"Global\\vexnf-owned-" + plat::Utf8ToUtf16(tag) + u"-" +
           plat::Utf8ToUtf16(std::to_string(plat::CurrentProcessId()));
}

// A handle kind of the test's own: it counts its closes, and closing it
// changes the last error, as a failing close would.
struct CountedTraits {
    using Value = int;
    static constexpr Value kInvalid = -1;
    static int closes;
    static void Close(Value) {
        ++closes;
        plat::SetLastError(plat::kErrorInvalidHandle);
    }
};
int CountedTraits::closes = 0;
using Counted = plat::UniqueHandle<CountedTraits>;

TEST(UniqueHandle, EveryHandleIsClosedOnceWhateverItsOwnersDo) {
    CountedTraits::closes = 0;
    {
        Counted none;
        EXPECT_FALSE(none);
        EXPECT_EQ(none.Get(), -1);
        Counted first(7);
        Counted moved = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_EQ(moved.Get(), 7);
        Counted assigned(8);
        assigned = std::move(moved);  // closes 8, takes 7
        EXPECT_EQ(CountedTraits::closes, 1);
        EXPECT_EQ(assigned.Get(), 7);
        Counted& same = assigned;
        assigned = std::move(same);  // itself: nothing happens
        EXPECT_EQ(assigned.Get(), 7);
        EXPECT_EQ(CountedTraits::closes, 1);
        assigned.Reset(9);  // closes 7
        EXPECT_EQ(CountedTraits::closes, 2);
        Counted released(10);
        EXPECT_EQ(released.Release(), 10);  // handed over: never closed here
        EXPECT_FALSE(released);
        released.Reset();
        EXPECT_EQ(CountedTraits::closes, 2);
    }
    EXPECT_EQ(CountedTraits::closes, 3) << "9 closed at the end of its owner";
}

TEST(UniqueHandle, ClosingKeepsTheLastError) {
    Counted owner(3);
    plat::SetLastError(kPreset);
    owner.Reset();
    EXPECT_EQ(plat::GetLastError(), kPreset);
    {
        Counted scoped(4);
        plat::SetLastError(kPreset);
    }
    EXPECT_EQ(plat::GetLastError(), kPreset);
}

TEST(LastErrorScope, RestoresTheErrorOfItsStart) {
    plat::SetLastError(kPreset);
    {
        plat::LastErrorScope keep;
        EXPECT_EQ(keep.Saved(), kPreset);
        plat::SetLastError(plat::kErrorAccessDenied);
    }
    EXPECT_EQ(plat::GetLastError(), kPreset);
}

// A kernel object lives while one owner holds it: another create finds it
// (183) until the last owner ends, then makes a new one (0).
TEST(OwnedHandle, TheObjectLivesUntilItsLastOwnerEnds) {
    std::u16string name = UniqueName("life");
    plat::Handle raw = nullptr;
    {
        plat::OwnedHandle first = plat::CreateNamedEvent(name);
        ASSERT_TRUE(first);
        raw = first.Get();
        plat::OwnedHandle second = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_EQ(first.Get(), nullptr);
        EXPECT_EQ(second.Get(), raw);
        plat::OwnedHandle probe = plat::CreateNamedEvent(name);
        EXPECT_EQ(plat::GetLastError(), plat::kErrorAlreadyExists);
    }
    plat::OwnedHandle fresh = plat::CreateNamedEvent(name);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess);

    // Released, the handle outlives its former owner until closed by hand.
    raw = fresh.Release();
    {
        plat::OwnedHandle probe = plat::CreateNamedEvent(name);
        EXPECT_EQ(plat::GetLastError(), plat::kErrorAlreadyExists);
    }
    EXPECT_TRUE(plat::CloseHandle(raw));
    plat::OwnedHandle again = plat::CreateNamedEvent(name);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess);
}

TEST(OwnedDevice, FailedOpenLeavesItEmpty) {
    plat::OwnedDevice device(plat::OpenDevice(u"\\\\.\\vexnf-no-such-device", plat::kGenericRead, 3,
                                              plat::kOpenExisting, plat::kFileAttributeNormal));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
    EXPECT_FALSE(device);
    EXPECT_EQ(device.Get(), plat::kInvalidDevice);
}

// What another thread gets when it tries the mutex at once.
uint32_t OtherThreadWait(plat::Handle mutex) {
    std::atomic<uint32_t> result{plat::kWaitFailed};
    std::thread other([&] {
        result = plat::WaitForSingleObject(mutex, 0);
        if (result == plat::kWaitObject0 || result == plat::kWaitAbandoned) plat::ReleaseMutex(mutex);
    });
    other.join();
    return result;
}

TEST(MutexHold, OwnsAFreeMutexAndReleasesItAtTheEnd) {
    plat::OwnedHandle mutex = plat::CreateMutexRestricted(UniqueName("hold"));
    ASSERT_TRUE(mutex);
    {
        plat::MutexHold hold(mutex.Get(), 0);
        EXPECT_TRUE(hold.Owns());
        EXPECT_FALSE(hold.Abandoned());
        EXPECT_EQ(hold.WaitResult(), plat::kWaitObject0);
        EXPECT_EQ(OtherThreadWait(mutex.Get()), plat::kWaitTimeout);
    }
    EXPECT_EQ(OtherThreadWait(mutex.Get()), plat::kWaitObject0);
}

TEST(MutexHold, TimesOutOnAMutexHeldElsewhereAndReleasesNothing) {
    plat::OwnedHandle mutex = plat::CreateMutexRestricted(UniqueName("busy"));
    ASSERT_TRUE(mutex);
    ASSERT_EQ(plat::WaitForSingleObject(mutex.Get(), 0), plat::kWaitObject0);
    std::thread other([&] {
        plat::MutexHold hold(mutex.Get(), 50);
        EXPECT_FALSE(hold.Owns());
        EXPECT_EQ(hold.WaitResult(), plat::kWaitTimeout);
    });
    other.join();
    EXPECT_EQ(OtherThreadWait(mutex.Get()), plat::kWaitTimeout) << "still this thread's";
    EXPECT_TRUE(plat::ReleaseMutex(mutex.Get()));
}

// A holder that ends while owning the mutex (its thread ends on Win32, its
// handle is closed on POSIX) leaves it abandoned: the next hold owns it and
// is told.
TEST(MutexHold, OwnsAnAbandonedMutexAndSaysSo) {
    std::u16string name = UniqueName("abandoned");
    plat::OwnedHandle mutex = plat::CreateMutexRestricted(name);
    ASSERT_TRUE(mutex);
    std::thread holder([&] {
        plat::OwnedHandle own = plat::CreateMutexRestricted(name);
        ASSERT_TRUE(own);
        plat::MutexHold hold(own.Get(), 0);
        ASSERT_TRUE(hold.Owns());
        hold.Keep();
    });
    holder.join();
    {
        plat::MutexHold hold(mutex.Get(), 5000);
        EXPECT_TRUE(hold.Owns());
        EXPECT_TRUE(hold.Abandoned());
        EXPECT_EQ(hold.WaitResult(), plat::kWaitAbandoned);
    }
    EXPECT_EQ(OtherThreadWait(mutex.Get()), plat::kWaitObject0) << "released at the end of the hold";
}

TEST(MutexHold, KeptMutexStaysOwnedUntilReleasedByHand) {
    plat::OwnedHandle mutex = plat::CreateMutexRestricted(UniqueName("kept"));
    ASSERT_TRUE(mutex);
    {
        plat::MutexHold hold(mutex.Get(), 0);
        ASSERT_TRUE(hold.Owns());
        hold.Keep();
    }
    EXPECT_EQ(OtherThreadWait(mutex.Get()), plat::kWaitTimeout);
    EXPECT_TRUE(plat::ReleaseMutex(mutex.Get()));
    EXPECT_EQ(OtherThreadWait(mutex.Get()), plat::kWaitObject0);
}

// The release at the end of a hold fails when the mutex was released by
// hand meanwhile (288); the caller's last error stays.
TEST(MutexHold, EndingKeepsTheLastError) {
    plat::OwnedHandle mutex = plat::CreateMutexRestricted(UniqueName("error"));
    ASSERT_TRUE(mutex);
    {
        plat::MutexHold hold(mutex.Get(), 0);
        ASSERT_TRUE(hold.Owns());
        ASSERT_TRUE(plat::ReleaseMutex(mutex.Get()));
        plat::SetLastError(kPreset);
    }
    EXPECT_EQ(plat::GetLastError(), kPreset);
}

}  // namespace
