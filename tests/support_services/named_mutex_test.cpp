// The platform's named mutex, as the instance guard uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/testplat.h"

namespace {

std::u16string UniqueName(const char* tag) {
    return u"Global\\vexnf-test-" + plat::Utf8ToUtf16(tag) + u"-" +
           plat::Utf8ToUtf16(std::to_string(plat::CurrentProcessId()));
}

TEST(NamedMutex, SecondCreateReportsAlreadyExistsUntilAllHandlesClose) {
    std::u16string name = UniqueName("exists");
    plat::SetLastError(0xdeadbeef);
    plat::Handle first = plat::CreateMutexRestricted(name).Release();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess);
    plat::SetLastError(0xdeadbeef);
    plat::Handle second = plat::CreateMutexRestricted(name).Release();
    uint32_t error = plat::GetLastError();
    // 183 when the account may open it, 5 where the restricted descriptor
    // keeps this account out.
    EXPECT_TRUE(error == plat::kErrorAlreadyExists || error == plat::kErrorAccessDenied) << error;
    if (second) plat::CloseHandle(second);
    plat::CloseHandle(first);
    plat::SetLastError(0xdeadbeef);
    plat::Handle again = plat::CreateMutexRestricted(name).Release();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess);
    plat::CloseHandle(again);
}

TEST(NamedMutex, OwnerIsRecursiveOthersTimeOut) {
    plat::Handle mutex = plat::CreateMutexRestricted(UniqueName("owner")).Release();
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
    plat::Handle keep = plat::CreateMutexRestricted(name).Release();
    ASSERT_NE(keep, nullptr);
    // Another handle takes the mutex and is closed while owning it, as a
    // dying holder's handle is.
    std::thread holder([&] {
        plat::Handle h = plat::CreateMutexRestricted(name).Release();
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

#ifndef _WIN32
#include <sys/stat.h>

namespace {

// Other accounts can neither create the object first nor hold it: the
// namespace folder must be this user's and closed to others' writes, and
// the object file is readable and writable by this user only.
TEST(NamedMutex, PosixNamespaceIsClosedToOtherAccounts) {
    std::string saved = plat::GetEnv("VEX_NAMESPACE_DIR");
    std::string open = saved + "-open";
    ASSERT_TRUE(plat::CreateFolders(plat::Utf8ToUtf16(open)));
    chmod(open.c_str(), 0777);
    plat::SetEnv("VEX_NAMESPACE_DIR", open);
    plat::SetLastError(0xdeadbeef);
    EXPECT_FALSE(plat::CreateMutexRestricted(u"Global\\vexnf-open-folder"));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
    plat::SetEnv("VEX_NAMESPACE_DIR", saved);

    plat::Handle mutex = plat::CreateMutexRestricted(u"Global\\vexnf-mode-check").Release();
    ASSERT_NE(mutex, nullptr);
    struct stat st {};
    ASSERT_EQ(stat((saved + "/Global_vexnf-mode-check.mutex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);
    plat::CloseHandle(mutex);
}

// A handle closed by another thread than its owner (as when the guard is
// given back from another thread) leaves the mutex abandoned for the next.
TEST(NamedMutex, PosixHandleClosedByAnotherThreadAbandonsIt) {
    std::u16string name = u"Global\\vexnf-close-elsewhere";
    plat::Handle keep = plat::CreateMutexRestricted(name).Release();
    ASSERT_NE(keep, nullptr);
    plat::Handle owned = plat::CreateMutexRestricted(name).Release();
    ASSERT_NE(owned, nullptr);
    std::thread owner([&] { EXPECT_EQ(plat::WaitForSingleObject(owned, 0), plat::kWaitObject0); });
    owner.join();
    EXPECT_EQ(plat::WaitForSingleObject(keep, 0), plat::kWaitTimeout);
    plat::CloseHandle(owned);
    EXPECT_EQ(plat::WaitForSingleObject(keep, 1000), plat::kWaitAbandoned);
    EXPECT_TRUE(plat::ReleaseMutex(keep));
    plat::CloseHandle(keep);
}

}  // namespace
#endif
