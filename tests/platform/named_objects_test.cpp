// The named objects of the platform layer (mutex, manual-reset event, file
// mapping) as real cross-process objects: their lifetime and last errors,
// what every handle sees, waits across processes, and the checks that keep
// objects of other accounts out.  Both builds; the file checks of the POSIX
// backend and the descriptors of the Win32 one at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_host.h"
#include "count_under_mutex.h"
#include "platform/testplat.h"
#include "test_env.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "other_account.h"
#include "platform/device.h"
#include "platform/posix/private_folder.h"
#endif

namespace {

// Waiters give up after kLongWait; the test expects them to wake well
// before, within kWakeRounds rounds of 10 ms, so that a pulse that wakes no
// one is told from one that does.
constexpr uint32_t kLongWait = 120000;
constexpr int kWakeRounds = 3000;

std::u16string UniqueName(const char* tag) {
    return u"Global\\vexnf-named-" + plat::Utf8ToUtf16(tag) + u"-" +
           plat::Utf8ToUtf16(std::to_string(plat::CurrentProcessId()));
}

plat::OwnedHandle CreateMapping16(const std::u16string& name) { return plat::CreateNamedMapping(name, 16); }

struct Kind {
    const char* tag;
    const char* suffix;  // of its file on POSIX
    plat::OwnedHandle (*create)(const std::u16string&);
    plat::OwnedHandle (*open)(const std::u16string&);
};
const Kind kKinds[] = {
    {"mutex", ".mutex", plat::CreateMutexRestricted, plat::OpenNamedMutex},
    {"event", ".event", plat::CreateNamedEvent, plat::OpenNamedEvent},
    {"mapping", ".map", CreateMapping16, plat::OpenNamedMapping},
};

TEST(NamedObjects, CreatedThenAlreadyExistingWhileAHandleIsOpen) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.tag);
        std::u16string name = UniqueName(kind.tag);
        EXPECT_FALSE(kind.open(name));
        EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
        plat::OwnedHandle first = kind.create(name);
        ASSERT_TRUE(first);
        EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess);
        plat::OwnedHandle second = kind.create(name);
        ASSERT_TRUE(second);
        EXPECT_EQ(plat::GetLastError(), plat::kErrorAlreadyExists);
        plat::OwnedHandle watcher = kind.open(name);
        ASSERT_TRUE(watcher);
        first.Reset();
        second.Reset();
        // The watcher's handle alone keeps the object.
        EXPECT_TRUE(kind.create(name));
        EXPECT_EQ(plat::GetLastError(), plat::kErrorAlreadyExists);
        watcher.Reset();
        EXPECT_FALSE(kind.open(name));
        EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
        EXPECT_TRUE(kind.create(name));
        EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess);
    }
}

// --- Mapping -------------------------------------------------------------------

TEST(NamedMapping, EveryHandleSeesTheSameBytes) {
    std::u16string name = UniqueName("bytes");
    plat::OwnedHandle mapping = plat::CreateNamedMapping(name, 16);
    ASSERT_TRUE(mapping);
    plat::MappedView view = plat::MapView(mapping.Get(), 16, true);
    ASSERT_TRUE(view);
    EXPECT_EQ(view.Size(), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(view.Data()), 16), std::string(16, '\0')) << "zero-filled";
    std::memcpy(view.Data(), "0123456789abcdef", 16);

    plat::OwnedHandle other = plat::CreateNamedMapping(name, 16);
    ASSERT_TRUE(other);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorAlreadyExists);
    plat::MappedView otherView = plat::MapView(other.Get(), 16, true);
    ASSERT_TRUE(otherView);
    EXPECT_EQ(std::memcmp(otherView.Data(), "0123456789abcdef", 16), 0);
    otherView.Data()[0] = 'X';
    EXPECT_EQ(view.Data()[0], 'X');

    plat::OwnedHandle watcher = plat::OpenNamedMapping(name);
    ASSERT_TRUE(watcher);
    plat::MappedView readView = plat::MapView(watcher.Get(), 16, false);
    ASSERT_TRUE(readView);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(readView.Data()), 16), "X123456789abcdef");

    // A view stays the mapping's after its handle is closed.
    watcher.Reset();
    view.Data()[15] = '!';
    EXPECT_EQ(readView.Data()[15], '!');

    // With every handle and view gone, the next mapping starts zero-filled.
    mapping.Reset();
    other.Reset();
    view.Reset();
    otherView.Reset();
    readView.Reset();
    plat::OwnedHandle fresh = plat::CreateNamedMapping(name, 16);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess);
    plat::MappedView freshView = plat::MapView(fresh.Get(), 16, false);
    ASSERT_TRUE(freshView);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(freshView.Data()), 16), std::string(16, '\0'));
}

// A watcher that clears what it reads opens the mapping for writing.
TEST(NamedMapping, WritableWatcherChangesTheSameBytes) {
    std::u16string name = UniqueName("writable");
    EXPECT_FALSE(plat::OpenNamedMappingWritable(name));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound) << "opening never creates";
    plat::OwnedHandle mapping = plat::CreateNamedMapping(name, 16);
    ASSERT_TRUE(mapping);
    plat::MappedView view = plat::MapView(mapping.Get(), 16, false);
    ASSERT_TRUE(view);
    plat::OwnedHandle watcher = plat::OpenNamedMappingWritable(name);
    ASSERT_TRUE(watcher);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess);
    plat::MappedView writable = plat::MapView(watcher.Get(), 16, true);
    ASSERT_TRUE(writable);
    writable.Data()[8] = 0x5A;
    EXPECT_EQ(view.Data()[8], 0x5A);
}

TEST(NamedMapping, ViewsThatTheHandleOrTheSizeDoNotAllowAreRefused) {
    std::u16string name = UniqueName("refused");
    plat::OwnedHandle mapping = plat::CreateNamedMapping(name, 16);
    ASSERT_TRUE(mapping);
    plat::OwnedHandle watcher = plat::OpenNamedMapping(name);
    ASSERT_TRUE(watcher);
    plat::OwnedHandle event = plat::CreateNamedEvent(UniqueName("not-a-mapping"));
    ASSERT_TRUE(event);
    // An existing mapping keeps its size.
    plat::OwnedHandle larger = plat::CreateNamedMapping(name, 1u << 20);
    ASSERT_TRUE(larger);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorAlreadyExists);
    struct Case {
        const char* what;
        plat::Handle handle;
        uint32_t size;
        bool write;
        uint32_t error;
    } cases[] = {
        {"empty view", mapping.Get(), 0, false, plat::kErrorInvalidParameter},
        {"larger than the mapping", mapping.Get(), 1u << 20, false, plat::kErrorAccessDenied},
        {"larger than the mapping made first", larger.Get(), 1u << 20, true, plat::kErrorAccessDenied},
        {"writable through a read-only handle", watcher.Get(), 16, true, plat::kErrorAccessDenied},
        {"an event is no mapping", event.Get(), 16, false, plat::kErrorInvalidHandle},
    };
    for (const Case& c : cases) {
        plat::SetLastError(0);
        plat::MappedView view = plat::MapView(c.handle, c.size, c.write);
        EXPECT_FALSE(view) << c.what;
        EXPECT_EQ(plat::GetLastError(), c.error) << c.what;
    }
    EXPECT_FALSE(plat::CreateNamedMapping(UniqueName("empty"), 0));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidParameter);
}

// --- Other processes -------------------------------------------------------------

// One named_object_host run; its findings are "key=value" lines.
class Host : public vextest::ChildHost {
public:
    Host(const std::string& tag, const char* step, const std::u16string& name, const char* extra = nullptr)
        : ChildHost("named_object_host", tag, Args(step, name, extra)) {}
    // Waits for the end of the host; its exit code (99 when it does not end).
    uint32_t End() { return ChildHost::End(kLongWait + 30000); }

private:
    static std::vector<std::u16string> Args(const char* step, const std::u16string& name, const char* extra) {
        std::vector<std::u16string> args = {plat::Utf8ToUtf16(step), name};
        if (extra) args.push_back(plat::Utf8ToUtf16(extra));
        return args;
    }
};

// A thread or process that waits on the event: `woke` is true once its wait
// has returned, `task` is the id of its thread on POSIX (0 while unknown).
struct Waiter {
    std::function<bool()> woke;
    std::function<long()> task;
};

#ifndef _WIN32
bool FallsAsleepInItsWait(const Waiter& waiter) { return vextest::FallsAsleepInAWait(waiter.task); }
#endif

bool AllWoke(const std::vector<Waiter>& waiters) {
    for (const Waiter& w : waiters)
        if (!w.woke()) return false;
    return true;
}

// Pulses the event (set, then reset at once) until every waiter has woken.
// POSIX: once every waiter is seen asleep inside its wait, one pulse must
// wake them all.  Win32 shows no other thread's wait: the pulse is repeated
// until each has woken.
void PulseUntilAllWoke(plat::Handle event, const std::vector<Waiter>& waiters) {
#ifndef _WIN32
    for (const Waiter& w : waiters) ASSERT_TRUE(FallsAsleepInItsWait(w)) << "a waiter never got into its wait";
    ASSERT_TRUE(plat::SetEvent(event));
    ASSERT_TRUE(plat::ResetEvent(event));
    for (int i = 0; i < kWakeRounds && !AllWoke(waiters); ++i) plat::Sleep(10);
#else
    for (int i = 0; i < kWakeRounds && !AllWoke(waiters); ++i) {
        ASSERT_TRUE(plat::SetEvent(event));
        ASSERT_TRUE(plat::ResetEvent(event));
        plat::Sleep(10);
    }
#endif
    EXPECT_TRUE(AllWoke(waiters));
}

// A waiting thread of this process, on a watcher handle of its own.
class WaitingThread {
public:
    explicit WaitingThread(const std::u16string& name) : handle_(plat::OpenNamedEvent(name)) {
        EXPECT_TRUE(handle_);
        thread_ = std::thread([this] {
#ifndef _WIN32
            task_ = static_cast<long>(syscall(SYS_gettid));
#endif
            result_ = plat::WaitForSingleObject(handle_.Get(), kLongWait);
            done_ = true;
        });
    }
    ~WaitingThread() {
        if (thread_.joinable()) thread_.join();
    }
    Waiter AsWaiter() {
        return {[this] { return done_.load(); }, [this] { return task_.load(); }};
    }
    uint32_t Result() {
        thread_.join();
        return result_;
    }

private:
    plat::OwnedHandle handle_;
    std::atomic<long> task_{0};
    std::atomic<bool> done_{false};
    std::atomic<uint32_t> result_{plat::kWaitFailed};
    std::thread thread_;
};

Waiter AsWaiter(const Host& host) {
    return {[&host] { return !host.Value("wait").empty(); },
            [&host] { return host.Value("waiting").empty() ? 0L : std::stol(host.Value("pid")); }};
}

TEST(NamedEvent, ManualResetAndSharedByEveryHandle) {
    std::u16string name = UniqueName("state");
    plat::OwnedHandle event = plat::CreateNamedEvent(name);
    ASSERT_TRUE(event);
    plat::OwnedHandle watcher = plat::OpenNamedEvent(name);
    ASSERT_TRUE(watcher);
    EXPECT_EQ(plat::WaitForSingleObject(watcher.Get(), 0), plat::kWaitTimeout) << "not signalled when created";
    EXPECT_EQ(plat::WaitForSingleObject(event.Get(), 50), plat::kWaitTimeout);
    EXPECT_TRUE(plat::SetEvent(event.Get()));
    EXPECT_EQ(plat::WaitForSingleObject(watcher.Get(), 0), plat::kWaitObject0);
    EXPECT_EQ(plat::WaitForSingleObject(watcher.Get(), 0), plat::kWaitObject0) << "stays set: manual reset";
    EXPECT_EQ(plat::WaitForSingleObject(event.Get(), 0), plat::kWaitObject0);
    EXPECT_TRUE(plat::ResetEvent(event.Get()));
    EXPECT_EQ(plat::WaitForSingleObject(watcher.Get(), 0), plat::kWaitTimeout);

    // A watcher may only wait.
    EXPECT_FALSE(plat::SetEvent(watcher.Get()));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
    EXPECT_FALSE(plat::ResetEvent(watcher.Get()));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
    EXPECT_EQ(plat::WaitForSingleObject(event.Get(), 0), plat::kWaitTimeout);

    // Creating an existing event opens it as it is.
    EXPECT_TRUE(plat::SetEvent(event.Get()));
    plat::OwnedHandle again = plat::CreateNamedEvent(name);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorAlreadyExists);
    EXPECT_EQ(plat::WaitForSingleObject(again.Get(), 0), plat::kWaitObject0);

    // Left set, it is gone with its handles: a new one starts reset.
    event.Reset();
    watcher.Reset();
    again.Reset();
    plat::OwnedHandle fresh = plat::CreateNamedEvent(name);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess);
    EXPECT_EQ(plat::WaitForSingleObject(fresh.Get(), 0), plat::kWaitTimeout);
}

TEST(NamedEvent, PulseWakesEveryWaiterOfEveryProcess) {
    std::u16string name = UniqueName("pulse");
    plat::OwnedHandle event = plat::CreateNamedEvent(name);
    ASSERT_TRUE(event);
    Host first("pulse-1", "wait-event", name), second("pulse-2", "wait-event", name);
    WaitingThread one(name), two(name);
    PulseUntilAllWoke(event.Get(), {AsWaiter(first), AsWaiter(second), one.AsWaiter(), two.AsWaiter()});
    EXPECT_EQ(first.Value("wait"), "0");
    EXPECT_EQ(second.Value("wait"), "0");
    EXPECT_EQ(one.Result(), plat::kWaitObject0);
    EXPECT_EQ(two.Result(), plat::kWaitObject0);
    EXPECT_EQ(first.End(), 0u);
    EXPECT_EQ(second.End(), 0u);
    EXPECT_EQ(plat::WaitForSingleObject(event.Get(), 0), plat::kWaitTimeout) << "a pulse leaves it reset";
}

TEST(NamedEvent, WaiterKilledWhileWaitingDoesNotWedgeIt) {
    std::u16string name = UniqueName("killed");
    plat::OwnedHandle event = plat::CreateNamedEvent(name);
    ASSERT_TRUE(event);
    {
        Host doomed("killed", "wait-event", name);
        ASSERT_EQ(doomed.WaitFor("waiting"), "1");
#ifndef _WIN32
        ASSERT_TRUE(FallsAsleepInItsWait(AsWaiter(doomed)));
#endif
        ASSERT_TRUE(doomed.Kill());
        EXPECT_EQ(doomed.Value("wait"), "") << "it died waiting";
    }
    WaitingThread survivor(name);
    PulseUntilAllWoke(event.Get(), {survivor.AsWaiter()});
    EXPECT_EQ(survivor.Result(), plat::kWaitObject0);
    EXPECT_TRUE(plat::SetEvent(event.Get()));
    EXPECT_EQ(plat::WaitForSingleObject(event.Get(), 0), plat::kWaitObject0);
    EXPECT_TRUE(plat::ResetEvent(event.Get()));
    EXPECT_EQ(plat::WaitForSingleObject(event.Get(), 50), plat::kWaitTimeout);
}

TEST(NamedMapping, AnotherProcessReadsTheBytesAndMayNotWrite) {
    std::u16string name = UniqueName("shared");
    plat::OwnedHandle mapping = plat::CreateNamedMapping(name, 16);
    ASSERT_TRUE(mapping);
    plat::MappedView view = plat::MapView(mapping.Get(), 16, true);
    ASSERT_TRUE(view);
    const uint8_t bytes[16] = {0x61, 0x74, 0x73, 0x72, 0, 0, 0, 0, 0x00, 0x04, 0, 0, 0x20, 0, 0, 0x80};
    std::memcpy(view.Data(), bytes, sizeof bytes);
    Host reader("reader", "read-mapping", name, "16");
    EXPECT_EQ(reader.End(), 0u);
    EXPECT_EQ(reader.Value("open"), "0");
    EXPECT_EQ(reader.Value("write_view"), std::to_string(plat::kErrorAccessDenied));
    EXPECT_EQ(reader.Value("read_view"), "0");
    EXPECT_EQ(reader.Value("bytes"), "61747372000000000004000020000080");
}

// A mutex held by another process times out here (258) and, once that
// process is killed, is owned here as abandoned (128).
TEST(NamedMutex, HolderInAnotherProcessTimesOutOthersAndAbandonsItWhenKilled) {
    std::u16string name = UniqueName("held");
    plat::OwnedHandle mutex = plat::CreateMutexRestricted(name);
    ASSERT_TRUE(mutex);
    Host holder("holder", "hold-mutex", name);
    ASSERT_EQ(holder.WaitFor("held"), "1");
    EXPECT_EQ(holder.Value("wait"), "0");
    EXPECT_EQ(plat::WaitForSingleObject(mutex.Get(), 50), plat::kWaitTimeout);
    ASSERT_TRUE(holder.Kill());
    plat::MutexHold hold(mutex.Get(), 30000);
    EXPECT_TRUE(hold.Owns());
    EXPECT_TRUE(hold.Abandoned());
}

// A thread already asleep in its wait when the holding process is killed
// is not woken by any release: it still finds the owner gone, and owns the
// mutex as abandoned.
TEST(NamedMutex, WaiterAsleepWhenTheHolderIsKilledOwnsItAbandoned) {
    std::u16string name = UniqueName("killed-while-waited");
    plat::OwnedHandle mutex = plat::CreateMutexRestricted(name);
    ASSERT_TRUE(mutex);
    Host holder("holder", "hold-mutex", name);
    ASSERT_EQ(holder.WaitFor("held"), "1");
    std::atomic<long> task{0};
    std::atomic<uint32_t> result{plat::kWaitFailed};
    std::thread waiter([&] {
#ifndef _WIN32
        task = static_cast<long>(syscall(SYS_gettid));
#endif
        result = plat::WaitForSingleObject(mutex.Get(), kLongWait);
        if (result == plat::kWaitAbandoned || result == plat::kWaitObject0) plat::ReleaseMutex(mutex.Get());
    });
#ifndef _WIN32
    EXPECT_TRUE(vextest::FallsAsleepInAWait([&] { return task.load(); }));
#endif
    EXPECT_TRUE(holder.Kill());
    waiter.join();
    EXPECT_EQ(result.load(), plat::kWaitAbandoned);
}

// Holders in three processes and in three threads here (two of them on one
// handle) add to one count, each with a plain read and a later write under
// the mutex: no count is lost, and every hold owned the mutex plainly.  The
// test holds the mutex until every process is about to count, so that they
// start together.
TEST(NamedMutex, HoldersInProcessesAndThreadsExcludeEachOther) {
    constexpr unsigned long kRounds = 5000;
    constexpr int kProcesses = 3;
    constexpr int kThreads = 3;
    std::u16string name = UniqueName("exclusion");
    plat::OwnedHandle mutex = plat::CreateMutexRestricted(name);
    ASSERT_TRUE(mutex);
    plat::OwnedHandle mapping = plat::CreateNamedMapping(name + u"-count", 16);
    ASSERT_TRUE(mapping);
    plat::MappedView view = plat::MapView(mapping.Get(), 16, true);
    ASSERT_TRUE(view);
    plat::MutexHold start(mutex.Get(), 0);
    ASSERT_TRUE(start.Owns());
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 0; i < kProcesses; ++i)
        hosts.push_back(std::make_unique<Host>("counter" + std::to_string(i), "count-under-mutex", name,
                                               std::to_string(kRounds).c_str()));
    plat::OwnedHandle own = plat::OpenNamedMutex(name);
    ASSERT_TRUE(own);
    std::atomic<unsigned> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        plat::Handle handle = i == 0 ? own.Get() : mutex.Get();
        threads.emplace_back([&, handle] { failures += vextest::CountUnderMutex(handle, view.Data(), kRounds); });
    }
    for (auto& host : hosts) ASSERT_EQ(host->WaitFor("counting"), "1");
    plat::ReleaseMutex(mutex.Get());
    start.Keep();
    for (std::thread& t : threads) t.join();
    for (auto& host : hosts) {
        EXPECT_EQ(host->End(), 0u);
        EXPECT_EQ(host->Value("failures"), "0");
    }
    EXPECT_EQ(failures.load(), 0u);
    uint32_t count = 0;
    std::memcpy(&count, view.Data(), sizeof count);
    EXPECT_EQ(count, kRounds * (kProcesses + kThreads));
}

}  // namespace

#ifndef _WIN32
namespace {

std::string ObjectFile(const std::u16string& name, const char* suffix) {
    std::string file = plat::Utf16ToUtf8(name);
    file[file.find('\\')] = '_';
    return plat::GetEnv("VEX_NAMESPACE_DIR") + "/" + file + suffix;
}

void MakeFile(const std::string& path, mode_t mode) {
    vextest::WriteFile(path, std::string(64, '\0'));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Plants a file where each kind's object would be; neither creating nor
// opening the object may then use it (5).
void ExpectPlantedFilesRefused(const char* what, const std::function<void(const std::string& path)>& plant) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(std::string(what) + ", " + kind.tag);
        std::u16string name = UniqueName((std::string(what) + "-" + kind.tag).c_str());
        plant(ObjectFile(name, kind.suffix));
        plat::SetLastError(0);
        EXPECT_FALSE(kind.create(name));
        EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
        plat::SetLastError(0);
        EXPECT_FALSE(kind.open(name));
        EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
    }
}

// Files that another account can change are not used.
TEST(NamedObjectFiles, FilesOpenToOthersAreRefused) {
    ExpectPlantedFilesRefused("world-writable", [](const std::string& path) { MakeFile(path, 0666); });
    ExpectPlantedFilesRefused("group-writable", [](const std::string& path) { MakeFile(path, 0664); });
    ExpectPlantedFilesRefused("link", [](const std::string& path) {
        MakeFile(path + ".target", 0644);
        ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
    });
}

// Nor files that another account made: the owner of the file as opened.
TEST(NamedObjectFiles, FilesOfAnotherOwnerAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "making a file of another owner needs root";
    ExpectPlantedFilesRefused("foreign", [](const std::string& path) {
        MakeFile(path, 0644);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    });
}

// The event and the mapping may be read by others, the mutex not, whatever
// the creator's umask.
TEST(NamedObjectFiles, ModesOfTheFiles) {
    mode_t saved = umask(077);
    struct Case {
        const Kind& kind;
        mode_t mode;
    } cases[] = {{kKinds[0], 0600}, {kKinds[1], 0644}, {kKinds[2], 0644}};
    for (const Case& c : cases) {
        std::u16string name = UniqueName((std::string("mode-") + c.kind.tag).c_str());
        plat::OwnedHandle object = c.kind.create(name);
        ASSERT_TRUE(object) << c.kind.tag;
        struct stat st {};
        ASSERT_EQ(stat(ObjectFile(name, c.kind.suffix).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.kind.tag;
    }
    umask(saved);
}

// A file cut short under an open object is not mapped: touching the view
// past the file's end would end the process.
TEST(NamedObjectFiles, FileCutShortIsNotMapped) {
    std::u16string name = UniqueName("short");
    plat::OwnedHandle mapping = plat::CreateNamedMapping(name, 16);
    ASSERT_TRUE(mapping);
    ASSERT_EQ(truncate(ObjectFile(name, ".map").c_str(), 4), 0);
    EXPECT_FALSE(plat::MapView(mapping.Get(), 16, false));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
    EXPECT_TRUE(plat::MapView(mapping.Get(), 4, false)) << "what the file holds can be mapped";

    std::u16string eventName = UniqueName("short-event");
    plat::OwnedHandle event = plat::CreateNamedEvent(eventName);
    ASSERT_TRUE(event);
    ASSERT_EQ(truncate(ObjectFile(eventName, ".event").c_str(), 2), 0);
    EXPECT_FALSE(plat::OpenNamedEvent(eventName));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
    EXPECT_FALSE(plat::CreateNamedEvent(eventName));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
}

// A folder under a name that any account may take first (the /tmp last
// resort) that another account did take: every object and the device are
// refused with 5, and the refusal names the folder, its owner and mode,
// also on the debugger output.  The second account is a child that drops to
// nobody and makes the folder in a folder open to all, as /tmp is.
TEST(NamedObjectFiles, AFolderSquattedByAnotherAccountIsRefusedAndNamed) {
    if (const char* why = vextest::OtherAccountUnavailable()) GTEST_SKIP() << why;
    const std::string shared = plat::MakeTempFolder("vexnf-squat");
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string squatted[] = {shared + "/vexnf-ns-0", shared + "/vexnf-devices-0"};
    ASSERT_EQ(vextest::RunAsOtherAccount([&] {
                  for (const std::string& folder : squatted)
                      if (mkdir(folder.c_str(), 0777) != 0 || chmod(folder.c_str(), 0777) != 0) return 1;
                  return 0;
              }),
              0);
    const std::string debugFile = vextest::ProductDir() + "/squat-debug.txt";
    const std::string saved[] = {plat::GetEnv("VEX_NAMESPACE_DIR"), plat::GetEnv("VEX_DEVICE_DIR"),
                                 plat::GetEnv("VEX_DEBUG_OUTPUT")};
    plat::SetEnv("VEX_NAMESPACE_DIR", squatted[0]);
    plat::SetEnv("VEX_DEVICE_DIR", squatted[1]);
    plat::SetEnv("VEX_DEBUG_OUTPUT", debugFile);
    const std::string nsCause = "folder " + squatted[0] + ": owner uid 65534, mode 0777";
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.tag);
        plat::SetLastError(0);
        EXPECT_FALSE(kind.create(UniqueName("squatted")));
        EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
        EXPECT_EQ(plat::LastRefusalCause(), nsCause);
    }
    plat::SetLastError(0);
    EXPECT_EQ(plat::OpenDevice(u"\\\\.\\VexEntBw", plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting, 0),
              plat::kInvalidDevice);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
    const std::string deviceCause = "folder " + squatted[1] + ": owner uid 65534, mode 0777";
    EXPECT_EQ(plat::LastRefusalCause(), deviceCause);
    plat::SetEnv("VEX_NAMESPACE_DIR", saved[0]);
    plat::SetEnv("VEX_DEVICE_DIR", saved[1]);
    plat::SetEnv("VEX_DEBUG_OUTPUT", saved[2]);
    const std::string debug = vextest::ReadFile(debugFile);
    EXPECT_NE(debug.find("refused " + nsCause + ", error 5\n"), std::string::npos) << debug;
    EXPECT_NE(debug.find("refused " + deviceCause + ", error 5\n"), std::string::npos) << debug;

    // A folder of this account gives no cause: the next refusal names only
    // its own.
    plat::OwnedHandle event = plat::CreateNamedEvent(UniqueName("after-squat"));
    EXPECT_TRUE(event);
    EXPECT_EQ(plat::LastRefusalCause(), "");
    plat::RemoveTree(plat::Utf8ToUtf16(shared));
}

// An operator's watcher (another account) may open the event and the
// mapping of the administrator's service read only, in root's folder that
// nobody else may write, as Win32 lets other accounts wait on the event and
// read the block; it may neither change them nor create objects there.
TEST(NamedObjectFiles, AnotherAccountWatchesRootsObjectsReadOnly) {
    if (const char* why = vextest::OtherAccountUnavailable()) GTEST_SKIP() << why;
    const std::string folder = plat::MakeTempFolder("vexnf-rootns");
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    const std::string saved = plat::GetEnv("VEX_NAMESPACE_DIR");
    plat::SetEnv("VEX_NAMESPACE_DIR", folder);
    const std::u16string eventName = UniqueName("root-event"), mappingName = UniqueName("root-block");
    plat::OwnedHandle event = plat::CreateNamedEvent(eventName);
    plat::OwnedHandle mapping = plat::CreateNamedMapping(mappingName, 16);
    ASSERT_TRUE(event && mapping);
    plat::MappedView view = plat::MapView(mapping.Get(), 16, true);
    ASSERT_TRUE(view);
    for (uint32_t i = 0; i < 16; ++i) view.Data()[i] = static_cast<uint8_t>(0xA0 + i);
    // The child's findings, one bit per step that went wrong.
    const int wrong = vextest::RunAsOtherAccount([&] {
        int bits = 0;
        plat::OwnedHandle watched = plat::OpenNamedEvent(eventName);
        if (!watched) bits |= 1;
        if (watched && plat::SetEvent(watched.Get())) bits |= 2;
        plat::OwnedHandle block = plat::OpenNamedMapping(mappingName);
        plat::MappedView seen = block ? plat::MapView(block.Get(), 16, false) : plat::MappedView();
        if (!seen || seen.Data()[0] != 0xA0 || seen.Data()[15] != 0xAF) bits |= 4;
        if (plat::OpenNamedMappingWritable(mappingName) || plat::GetLastError() != plat::kErrorAccessDenied) bits |= 8;
        if (plat::CreateNamedEvent(UniqueName("other-create")) || plat::GetLastError() != plat::kErrorAccessDenied)
            bits |= 16;
        return bits;
    });
    EXPECT_EQ(wrong, 0) << "1 event not opened, 2 event set, 4 block not read, 8 block writable, 16 object created";
    plat::SetEnv("VEX_NAMESPACE_DIR", saved);
}

// Where the folders live without a setting: under /run for root (no other
// account can make them first), else in the account's runtime folder when
// that is its own and closed to others, else (the last resort) under /tmp.
// The system folder is a parameter here, so that every branch runs for the
// account the test runs as.
TEST(NamedObjectFiles, DefaultFoldersFollowTheAccount) {
    const std::string base = vextest::ProductDir() + "/defaults";
    const std::string closed = base + "/closed", open = base + "/open", runtime = base + "/runtime";
    for (const std::string& folder : {base, closed, open, runtime}) ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(closed.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const uid_t self = geteuid();
    const bool root = self == 0;
    const std::string tmp = "/tmp/vexnf-ns-" + std::to_string(self);
    struct Case {
        const char* tag;
        uid_t uid;
        std::string runtime;  // XDG_RUNTIME_DIR
        std::string system;   // /run
        std::string folder;   // expected
    } cases[] = {
        {"system folder closed", self, runtime, closed, root ? closed + "/vexnf-ns" : runtime + "/vexnf-ns"},
        {"system folder open", self, runtime, open, runtime + "/vexnf-ns"},
        {"no system folder", self, runtime, "", runtime + "/vexnf-ns"},
        {"runtime folder open", self, open, open, tmp},
        {"no runtime folder", self, "", open, tmp},
        {"no runtime folder, system closed", self, "", closed, root ? closed + "/vexnf-ns" : tmp},
        {"relative runtime folder", self, "defaults/runtime", "", tmp},
        {"another account's runtime folder", self + 1, runtime, "", "/tmp/vexnf-ns-" + std::to_string(self + 1)},
        {"the system folder is root's only", self + 1, "", closed, "/tmp/vexnf-ns-" + std::to_string(self + 1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::posix::DefaultFolder("vexnf-ns", c.uid, c.runtime, c.system), c.folder) << c.tag;
    EXPECT_EQ(plat::posix::DefaultFolder("vexnf-devices", self, runtime, ""), runtime + "/vexnf-devices");
}

// Without a namespace setting the objects live in that default folder: for
// root /run/vexnf-ns, whatever XDG_RUNTIME_DIR says; for other accounts the
// runtime folder when it is private, else the temporary folder.
TEST(NamedObjectFiles, ObjectsLiveInTheDefaultFolderWithoutASetting) {
    const std::string saved = plat::GetEnv("VEX_NAMESPACE_DIR");
    const std::string savedRuntime = plat::GetEnv("XDG_RUNTIME_DIR");
    const std::string runtime = vextest::ProductDir() + "/runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const bool root = geteuid() == 0;
    const std::string tmpFolder = "/tmp/vexnf-ns-" + std::to_string(geteuid());
    if (root) {
        ASSERT_TRUE(plat::posix::IsFolderClosedToOthers("/run", 0)) << "/run is root's";
    }
    struct Case {
        const char* tag;
        mode_t runtimeMode;  // 0: XDG_RUNTIME_DIR unset
        std::string folder;  // where the object's file must appear
    } cases[] = {
        {"private", 0700, root ? "/run/vexnf-ns" : runtime + "/vexnf-ns"},
        {"open", 0777, root ? "/run/vexnf-ns" : tmpFolder},
        {"unset", 0, root ? "/run/vexnf-ns" : tmpFolder},
    };
    plat::SetEnv("VEX_NAMESPACE_DIR", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        if (c.runtimeMode != 0) {
            ASSERT_EQ(chmod(runtime.c_str(), c.runtimeMode), 0);
            plat::SetEnv("XDG_RUNTIME_DIR", runtime);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        std::u16string name = UniqueName((std::string("default-") + c.tag).c_str());
        std::string file = plat::Utf16ToUtf8(name);
        file[file.find('\\')] = '_';
        file = c.folder + "/" + file + ".event";
        {
            plat::OwnedHandle event = plat::CreateNamedEvent(name);
            ASSERT_TRUE(event);
            EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess);
            struct stat st {};
            EXPECT_EQ(lstat(file.c_str(), &st), 0) << file;
        }
        unlink(file.c_str());
    }
    plat::SetEnv("VEX_NAMESPACE_DIR", saved);
    plat::SetEnv("XDG_RUNTIME_DIR", savedRuntime);
    chmod(runtime.c_str(), 0700);
}

}  // namespace
#else
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace {

// Objects made by another account (here: owned by Everyone) are neither
// opened nor created over (5).
TEST(NamedObjectSecurity, ObjectsOfAnotherOwnerAreRefused) {
    PSECURITY_DESCRIPTOR foreign = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:WDD:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                     &foreign, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, foreign, FALSE};
    std::vector<HANDLE> planted;
    for (const Kind& kind : kKinds) {
        std::u16string name = UniqueName((std::string("foreign-") + kind.tag).c_str());
        const wchar_t* wide = reinterpret_cast<const wchar_t*>(name.c_str());
        HANDLE h = std::string(kind.tag) == "mutex"   ? CreateMutexW(&attributes, FALSE, wide)
                   : std::string(kind.tag) == "event" ? CreateEventW(&attributes, TRUE, FALSE, wide)
                                                      : CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes,
                                                                           PAGE_READWRITE, 0, 16, wide);
        if (!h) {
            LocalFree(foreign);
            GTEST_SKIP() << "this system does not let an object be given another owner";
        }
        planted.push_back(h);
        SCOPED_TRACE(kind.tag);
        // The refusal names the object and the owner found, as SID text.
        const std::string cause = "object " + plat::Utf16ToUtf8(name) + ": owner S-1-1-0";
        plat::SetLastError(0);
        EXPECT_FALSE(kind.create(name));
        EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
        EXPECT_EQ(plat::LastRefusalCause(), cause);
        plat::SetLastError(0);
        EXPECT_FALSE(kind.open(name));
        EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
        EXPECT_EQ(plat::LastRefusalCause(), cause);
    }
    for (HANDLE h : planted) CloseHandle(h);
    LocalFree(foreign);

    // An object whose own security refuses this account (it may only read
    // the owner) is named as well; one of a trusted owner that this account
    // may not open names nothing (a second instance of a privileged caller).
    struct Case {
        const wchar_t* sddl;
        const char* owner;  // null: no cause
    } cases[] = {{L"O:WDD:(A;;0x00020000;;;WD)", "S-1-1-0"}, {L"O:BAD:(A;;GA;;;SY)", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::Utf16ToUtf8(reinterpret_cast<const char16_t*>(c.sddl)));
        PSECURITY_DESCRIPTOR closed = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &closed, nullptr));
        SECURITY_ATTRIBUTES sa{sizeof sa, closed, FALSE};
        const std::u16string name = UniqueName(c.owner ? "closed-foreign" : "closed-admin");
        HANDLE h = CreateMutexW(&sa, FALSE, reinterpret_cast<const wchar_t*>(name.c_str()));
        LocalFree(closed);
        ASSERT_NE(h, nullptr);
        plat::SetLastError(0);
        EXPECT_FALSE(plat::CreateMutexRestricted(name));
        EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
        EXPECT_EQ(plat::LastRefusalCause(),
                  c.owner ? "object " + plat::Utf16ToUtf8(name) + ": owner " + c.owner : std::string());
        CloseHandle(h);
    }
}

// The descriptor of each kind: protected, full access for LocalSystem and
// Administrators, and for Everyone only what the kind allows others.
TEST(NamedObjectSecurity, OthersMayOnlyWaitOnTheEventAndReadTheMapping) {
    struct Case {
        const Kind& kind;
        DWORD everyone;  // 0: no entry for Everyone
    } cases[] = {{kKinds[0], 0},
                 {kKinds[1], SYNCHRONIZE | READ_CONTROL},
                 {kKinds[2], FILE_MAP_READ | READ_CONTROL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind.tag);
        plat::OwnedHandle object = c.kind.create(UniqueName((std::string("acl-") + c.kind.tag).c_str()));
        ASSERT_TRUE(object);
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(GetSecurityInfo(object.Get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
        EXPECT_TRUE(control & SE_DACL_PROTECTED);
        ASSERT_NE(dacl, nullptr) << "an explicit descriptor, not a null one";
        EXPECT_EQ(dacl->AceCount, c.everyone ? 3 : 2);
        bool system = false, admins = false;
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            ACCESS_ALLOWED_ACE* ace = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
            ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            PSID sid = &ace->SidStart;
            if (IsWellKnownSid(sid, WinLocalSystemSid)) {
                system = true;
            } else if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
                admins = true;
            } else {
                EXPECT_TRUE(IsWellKnownSid(sid, WinWorldSid));
                EXPECT_EQ(ace->Mask, c.everyone);
            }
        }
        EXPECT_TRUE(system && admins);
        LocalFree(descriptor);
    }
}

// An object of this very account is used only when its DACL grants nothing
// beyond the kind's own: each entry's trustee and rights, generic rights
// mapped as the kind maps them, against what the kind's own entries grant
// that trustee and Everyone.  Denying and inherit-only entries grant
// nothing.  Refused ones are named with the first entry that grants more,
// also where this account may not open the object at all (the cause then
// comes from a handle that may only read its security).
TEST(NamedObjectSecurity, AnObjectWhoseDaclGrantsMoreIsRefusedAndTheEntryNamed) {
    struct Case {
        const Kind& kind;
        const wchar_t* dacl;  // null: a null DACL
        const char* wide;     // the entry named; null: the object is used
    } cases[] = {
        {kKinds[0], L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", nullptr},
        {kKinds[0], L"D:(A;;0x001F0001;;;BA)", nullptr},
        {kKinds[0], L"D:(A;;GA;;;BA)(D;;GA;;;WD)", nullptr},
        {kKinds[0], L"D:(A;;GA;;;BA)(A;OICIIO;GA;;;WD)", nullptr},
        {kKinds[0], L"D:(A;;GA;;;WD)", "(A;;0x001F0001;;;S-1-1-0)"},
        {kKinds[0], L"D:(A;;GA;;;BA)(A;;0x00100000;;;WD)", "(A;;0x00100000;;;S-1-1-0)"},
        {kKinds[0], L"D:(A;;GA;;;BA)(A;;GA;;;BU)", "(A;;0x001F0001;;;S-1-5-32-545)"},
        {kKinds[0], nullptr, "no DACL"},
        {kKinds[1], L"D:(A;;GA;;;BA)(A;;GX;;;WD)", nullptr},
        {kKinds[1], L"D:(A;;GA;;;BA)(A;;0x00000002;;;WD)", "(A;;0x00000002;;;S-1-1-0)"},
        {kKinds[1], L"D:(A;;GA;;;BA)(A;;GW;;;WD)", "(A;;0x00020002;;;S-1-1-0)"},
        {kKinds[2], L"D:(A;;GA;;;BA)(A;;0x00020004;;;WD)", nullptr},
        {kKinds[2], L"D:(A;;GA;;;BA)(A;;GR;;;WD)", "(A;;0x00020005;;;S-1-1-0)"},
        {kKinds[2], L"D:(A;;GA;;;BA)(A;;0x00000002;;;WD)", "(A;;0x00000002;;;S-1-1-0)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string sddl = c.dacl ? plat::Utf16ToUtf8(reinterpret_cast<const char16_t*>(c.dacl)) : "null";
        SCOPED_TRACE(std::string(c.kind.tag) + " " + sddl);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        SECURITY_DESCRIPTOR nullDacl;
        if (c.dacl) {
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.dacl, SDDL_REVISION_1, &descriptor,
                                                                             nullptr));
        } else {
            ASSERT_TRUE(InitializeSecurityDescriptor(&nullDacl, SECURITY_DESCRIPTOR_REVISION));
            ASSERT_TRUE(SetSecurityDescriptorDacl(&nullDacl, TRUE, nullptr, FALSE));
        }
        SECURITY_ATTRIBUTES attributes{sizeof attributes, c.dacl ? descriptor : &nullDacl, FALSE};
        const std::u16string name = UniqueName(("dacl-" + std::to_string(n++)).c_str());
        const wchar_t* wide = reinterpret_cast<const wchar_t*>(name.c_str());
        const std::string tag = c.kind.tag;
        HANDLE planted = tag == "mutex"   ? CreateMutexW(&attributes, FALSE, wide)
                         : tag == "event" ? CreateEventW(&attributes, TRUE, FALSE, wide)
                                          : CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                                               16, wide);
        if (descriptor) LocalFree(descriptor);
        ASSERT_NE(planted, nullptr);
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        plat::SetLastError(0);
        plat::OwnedHandle object = c.kind.create(name);
        if (!c.wide) {
            EXPECT_TRUE(object);
            EXPECT_EQ(plat::GetLastError(), plat::kErrorAlreadyExists);
            EXPECT_EQ(plat::LastRefusalCause(), "");
        } else {
            EXPECT_FALSE(object);
            EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
            const std::string cause = plat::LastRefusalCause();
            const std::string start = "object " + plat::Utf16ToUtf8(name) + ": owner S-1-";
            EXPECT_EQ(cause.rfind(start, 0), 0u) << cause;
            const std::string end = std::string(", too wide: ") + c.wide;
            EXPECT_TRUE(cause.size() > end.size() && cause.compare(cause.size() - end.size(), end.size(), end) == 0)
                << cause;
        }
        CloseHandle(planted);
    }
}

}  // namespace
#endif
