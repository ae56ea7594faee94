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
    // Another thread takes the mutex through a handle of its own, closes
    // that handle and ends, still owning it.
    std::thread holder([&] {
        plat::Handle h = plat::CreateMutexRestricted(name).Release();
        if (!h) return;
        EXPECT_EQ(plat::WaitForSingleObject(h, 0), plat::kWaitObject0);
        plat::CloseHandle(h);
    });
    holder.join();
    EXPECT_EQ(plat::WaitForSingleObject(keep, 1000), plat::kWaitAbandoned);
    EXPECT_EQ(plat::WaitForSingleObject(keep, 0), plat::kWaitObject0) << "owned again, recursively, not abandoned";
    EXPECT_TRUE(plat::ReleaseMutex(keep));
    EXPECT_TRUE(plat::ReleaseMutex(keep));
    plat::CloseHandle(keep);
}

// Ownership belongs to the thread, whichever handle of the object it uses:
// a wait through a second handle is granted at once, every release counts,
// and only the owner releases.
TEST(NamedMutex, OwnerWaitsThroughAnotherHandleOfTheSameObject) {
    std::u16string name = UniqueName("nested");
    plat::Handle a = plat::CreateMutexRestricted(name).Release();
    plat::Handle b = plat::OpenNamedMutex(name).Release();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(plat::WaitForSingleObject(a, 0), plat::kWaitObject0);
    EXPECT_EQ(plat::WaitForSingleObject(b, 1000), plat::kWaitObject0);
    std::atomic<uint32_t> wait{0};
    std::atomic<bool> released{true};
    std::atomic<uint32_t> error{0};
    std::thread other([&] {
        wait = plat::WaitForSingleObject(b, 0);
        released = plat::ReleaseMutex(a);
        error = plat::GetLastError();
    });
    other.join();
    EXPECT_EQ(wait.load(), plat::kWaitTimeout);
    EXPECT_FALSE(released.load()) << "released by a thread that does not own it";
    EXPECT_EQ(error.load(), plat::kErrorNotOwner);
    EXPECT_TRUE(plat::ReleaseMutex(a));
    std::thread stillHeld([&] { wait = plat::WaitForSingleObject(a, 0); });
    stillHeld.join();
    EXPECT_EQ(wait.load(), plat::kWaitTimeout) << "one release of two leaves it owned";
    EXPECT_TRUE(plat::ReleaseMutex(b));
    EXPECT_FALSE(plat::ReleaseMutex(b));
    std::thread free([&] {
        wait = plat::WaitForSingleObject(a, 0);
        if (wait == plat::kWaitObject0) plat::ReleaseMutex(a);
    });
    free.join();
    EXPECT_EQ(wait.load(), plat::kWaitObject0);
    plat::CloseHandle(b);
    plat::CloseHandle(a);
}

// Closing a handle releases nothing: the owner keeps the mutex while it
// lives, and its end abandons it.  Once no handle is left the name is free:
// the next create makes a new object, free, as when the instance guard is
// given back from another thread than the one that took it.
TEST(NamedMutex, HandleClosedWhileItsOwnerLivesLeavesItOwned) {
    std::u16string name = UniqueName("closed");
    plat::Handle keep = plat::CreateMutexRestricted(name).Release();
    plat::Handle owned = plat::OpenNamedMutex(name).Release();
    ASSERT_NE(keep, nullptr);
    ASSERT_NE(owned, nullptr);
    plat::Handle taken = plat::CreateNamedEvent(UniqueName("closed-taken")).Release();
    plat::Handle finish = plat::CreateNamedEvent(UniqueName("closed-finish")).Release();
    ASSERT_NE(taken, nullptr);
    ASSERT_NE(finish, nullptr);
    std::atomic<uint32_t> took{0};
    std::thread owner([&] {
        took = plat::WaitForSingleObject(owned, 0);
        plat::SetEvent(taken);
        plat::WaitForSingleObject(finish, plat::kInfinite);
    });
    ASSERT_EQ(plat::WaitForSingleObject(taken, 60000), plat::kWaitObject0);
    EXPECT_EQ(took.load(), plat::kWaitObject0);
    plat::CloseHandle(owned);
    EXPECT_EQ(plat::WaitForSingleObject(keep, 0), plat::kWaitTimeout) << "closing the owner's handle released it";
    plat::CloseHandle(keep);
    plat::SetLastError(0xdeadbeef);
    plat::Handle fresh = plat::CreateMutexRestricted(name).Release();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess) << "no handle was left: a new object";
    EXPECT_EQ(plat::WaitForSingleObject(fresh, 0), plat::kWaitObject0);
    EXPECT_TRUE(plat::ReleaseMutex(fresh));
    plat::SetEvent(finish);
    owner.join();
    EXPECT_EQ(plat::WaitForSingleObject(fresh, 0), plat::kWaitObject0) << "the old owner's end touches the new object";
    EXPECT_TRUE(plat::ReleaseMutex(fresh));
    plat::CloseHandle(fresh);
    plat::CloseHandle(taken);
    plat::CloseHandle(finish);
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

}  // namespace
#endif
