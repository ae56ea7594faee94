// The platform's named mutex, as the instance guard uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"

namespace {

std::u16string UniqueName(const char* tag) {
    return u"Global\\vexnf-test-" + plat::Utf8ToUtf16(tag) + u"-" +
           plat::Utf8ToUtf16(std::to_string(plat::CurrentProcessId()));
}

TEST(NamedMutex, SecondCreateReportsAlreadyExistsUntilAllHandlesClose) {
    std::u16string name = UniqueName("exists");
    plat::Handle first = plat::CreateMutexRestricted(name);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(plat::GetLastError(), 0u);
    plat::Handle second = plat::CreateMutexRestricted(name);
    uint32_t error = plat::GetLastError();
    // 183 when the account may open it, 5 where the restricted descriptor
    // keeps this account out.
    EXPECT_TRUE(error == plat::kErrorAlreadyExists || error == plat::kErrorAccessDenied) << error;
    if (second) plat::CloseHandle(second);
    plat::CloseHandle(first);
    plat::Handle again = plat::CreateMutexRestricted(name);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(plat::GetLastError(), 0u);
    plat::CloseHandle(again);
}

TEST(NamedMutex, OwnerIsRecursiveOthersTimeOut) {
    plat::Handle mutex = plat::CreateMutexRestricted(UniqueName("owner"));
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(plat::WaitForSingleObject(mutex, 0), plat::kWaitObject0);
    EXPECT_EQ(plat::WaitForSingleObject(mutex, 0), plat::kWaitObject0);
    std::atomic<uint32_t> other{1};
    std::thread t([&] { other = plat::WaitForSingleObject(mutex, 50); });
    t.join();
    EXPECT_EQ(other.load(), plat::kWaitTimeout);
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
    EXPECT_FALSE(plat::ReleaseMutex(mutex)) << "not owned any more";
    std::thread t2([&] {
        other = plat::WaitForSingleObject(mutex, 1000);
        plat::ReleaseMutex(mutex);
    });
    t2.join();
    EXPECT_EQ(other.load(), plat::kWaitObject0);
    plat::CloseHandle(mutex);
}

TEST(NamedMutex, ThreadThatEndsOwningItAbandonsIt) {
    std::u16string name = UniqueName("abandon");
    plat::Handle keep = plat::CreateMutexRestricted(name);
    ASSERT_NE(keep, nullptr);
    // Another handle takes the mutex and is closed while owning it, as a
    // dying holder's handle is.
    std::thread holder([&] {
        plat::Handle h = plat::CreateMutexRestricted(name);
        if (!h) return;
        EXPECT_EQ(plat::WaitForSingleObject(h, 0), plat::kWaitObject0);
        plat::CloseHandle(h);
    });
    holder.join();
    uint32_t result = plat::WaitForSingleObject(keep, 1000);
    // Win32 abandons a mutex when its owning thread ends; the POSIX backend
    // when the owning handle is closed.  Either way the next owner is told.
    EXPECT_EQ(result, plat::kWaitAbandoned);
    plat::ReleaseMutex(keep);
    plat::CloseHandle(keep);
}

}  // namespace
