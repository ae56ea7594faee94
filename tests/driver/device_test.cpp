// The device path against the real driver stand-in (the daemon natively,
// the kernel image under Wine): the platform layer's device calls, the
// device channel, the rule requests and the driver values.  The same cases
// run against both backends; Wine's errors are the reference the POSIX
// backend follows.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/posix/devsock_protocol.h"
#endif

#include <cstring>
#include <thread>
#include <vector>

#include "daemon.h"
#include "driver/device_channel.h"
#include "driver/driver_state.h"
#include "driver/install.h"
#include "driver/rule_requests.h"
#include "driver_test_util.h"
#include "nfdrv_interface.h"
#include "platform/device.h"
#include "support/test_env.h"

namespace {

using drvtest::DriverStatus;
using drvtest::HasLine;

// Asks for read and write access unless a test passes less. On failure it returns kInvalidDevice
// and leaves the last error for the test to check.
plat::DeviceHandle Open(uint32_t access = plat::kGenericRead | plat::kGenericWrite) {
    return plat::OpenDevice(vex::driver::kDeviceName, access, plat::kFileShareRead | plat::kFileShareWrite,
                            plat::kOpenExisting, plat::kFileAttributeNormal);
}

// The driver notices a closed handle a moment after the close: wait for the
// count, bounded only so that a count that never comes ends the test.
bool ConnectionsBecome(const std::string& count) {
    // At most 3000 polls with 10 ms between them, so a count that never comes costs about 30
    // seconds plus the time of the status requests.
    for (int i = 0; i < 3000; ++i) {
        // DriverStatus gives an empty map when no driver answers, and the lookup then yields an
        // empty string. A driver that is gone therefore never passes for one with "0" connections.
        if (DriverStatus()["connections"] == count) return true;
        plat::Sleep(10);
    }
    return false;
}

using drvtest::DeviceNameExists;

// The set-rules request as a push makes it: built from the rules, sent.
int32_t SetRules(plat::DeviceHandle handle, vex::RuleArray& rules) {
    vex::SetRulesRequest request;
    const int32_t built = request.Build(rules);
    return built < 0 ? built : request.Send(handle);
}

// A caller's buffer that cannot be read or written: 998 when the request
// would read it, 1784 when it would write into it.
constexpr uint32_t kUnreadable = 998;   // ERROR_NOACCESS
constexpr uint32_t kUnwritable = 1784;  // ERROR_INVALID_USER_BUFFER

// Address space of `size` bytes whose first `usable` bytes may be read and
// written and the rest not at all.
class Pages {
public:
    // Reserves the whole range without access first and then opens up the first part, so the rest
    // stays claimed and nothing else can be mapped there. Data() is null if either step fails,
    // which the tests check before they use it.
    Pages(size_t size, size_t usable) : size_(size) {
#ifdef _WIN32
        base_ = static_cast<uint8_t*>(::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
        // A usable size of 0 skips this step, because VirtualAlloc refuses a commit of zero bytes
        // and the area would then count as failed.
        if (base_ != nullptr && usable != 0 && !::VirtualAlloc(base_, usable, MEM_COMMIT, PAGE_READWRITE))
            base_ = nullptr;
#else
        void* area = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = area == MAP_FAILED ? nullptr : static_cast<uint8_t*>(area);
        if (base_ != nullptr && usable != 0 && ::mprotect(base_, usable, PROT_READ | PROT_WRITE) != 0) base_ = nullptr;
#endif
    }
    // VirtualFree takes size 0 with MEM_RELEASE and frees the whole reservation, while munmap has
    // to be told the length. That is what size_ is kept for.
    ~Pages() {
        if (base_ == nullptr) return;
#ifdef _WIN32
        ::VirtualFree(base_, 0, MEM_RELEASE);
#else
        ::munmap(base_, size_);
#endif
    }
    uint8_t* Data() const { return base_; }

private:
    uint8_t* base_ = nullptr;
    size_t size_;
};

// Each test gets a driver of its own, so counters such as requests and accepted rule sets begin at
// zero. A failed start ends the test before its body runs, and the end of daemon_ cleans up after
// it.
class Device : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon_.Start()); }
    drvtest::Daemon daemon_;
};

// --- Platform layer ---------------------------------------------------------

TEST_F(Device, BothNamesOpenAndRequestsReachTheDriver) {
    for (const char16_t* name : {vex::driver::kDeviceName, vex::driver::kGlobalDeviceName}) {
        plat::DeviceHandle h = plat::OpenDevice(name, plat::kGenericRead | plat::kGenericWrite, 3,
                                                plat::kOpenExisting, plat::kFileAttributeNormal);
        ASSERT_NE(h, plat::kInvalidDevice);
        // returned starts at 99 so that the 0 expected after the set request proves that the call
        // wrote it.
        uint32_t value = 0x01020304, returned = 99;
        ASSERT_TRUE(plat::DeviceIoControl(h, NFDRV_IOCTL_SET_VALUE, &value, 4, nullptr, 0, &returned));
        EXPECT_EQ(returned, 0u);
        uint32_t back = 0;
        ASSERT_TRUE(plat::DeviceIoControl(h, NFDRV_IOCTL_GET_VALUE, nullptr, 0, &back, 4, &returned));
        EXPECT_EQ(returned, 4u);
        EXPECT_EQ(back, value);
        EXPECT_TRUE(plat::CloseDevice(h));
    }
    // The last request was a get without input, so the recorded input is empty and not the four
    // bytes of the set before it. The status request itself does not show up here.
    EXPECT_EQ(DriverStatus()["last_input"], "");
}

// The control code itself says which access it needs: Windows keeps that in bits 14 and 15. The
// code recorded for SetDriverValue further down, 0x8328a184, has binary 10 there, which is write
// access, so a handle opened for reading is refused whatever the buffers hold.
TEST_F(Device, ReadOnlyHandleIsDeniedWriteCodes) {
    plat::DeviceHandle h = Open(plat::kGenericRead);
    ASSERT_NE(h, plat::kInvalidDevice);
    uint32_t value = 5;
    // A marker no request returns, so that the check below cannot pass on an error left over from
    // an earlier call.
    plat::SetLastError(0xdeadbeef);
    EXPECT_FALSE(plat::DeviceIoControl(h, NFDRV_IOCTL_SET_RULES, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
    // Needed again here: the call above left the very error this one is expected to give.
    plat::SetLastError(0xdeadbeef);
    EXPECT_FALSE(plat::DeviceIoControl(h, NFDRV_IOCTL_SET_VALUE, &value, 4, nullptr, 0, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
    EXPECT_TRUE(plat::DeviceIoControl(h, NFDRV_IOCTL_GET_VALUE, nullptr, 0, &value, 4, nullptr));
    plat::CloseDevice(h);
}

// A null pointer with a nonzero length is a bad buffer, not an absent one. The first two calls
// must fail on the caller's side, the next two must be refused by the driver, and the last shows
// that the same handle still works after all four.
TEST_F(Device, BadCallerBuffersFailCleanlyAndKeepTheHandle) {
    plat::DeviceHandle h = Open();
    ASSERT_NE(h, plat::kInvalidDevice);
    uint32_t returned = 7;
    EXPECT_FALSE(plat::DeviceIoControl(h, NFDRV_IOCTL_GET_VALUE64, nullptr, 0, nullptr, 8, &returned));
    EXPECT_EQ(plat::GetLastError(), kUnwritable);
    EXPECT_EQ(returned, 0u);
    EXPECT_FALSE(plat::DeviceIoControl(h, NFDRV_IOCTL_SET_SUPER, nullptr, 28, nullptr, 0, nullptr));
    EXPECT_EQ(plat::GetLastError(), kUnreadable);
    // The driver is fresh from SetUp and status requests are not counted, so "0" means exactly
    // that neither call got through.
    EXPECT_EQ(DriverStatus()["requests"], "0") << "neither request reached the driver";
    // The driver's own refusals come back as its errors.
    uint32_t small = 0;
    plat::SetLastError(0xdeadbeef);
    // Here the buffer is valid but four bytes are too few for the super block, so the refusal
    // comes from the driver and not from the buffer check.
    EXPECT_FALSE(plat::DeviceIoControl(h, NFDRV_IOCTL_GET_SUPER, nullptr, 0, &small, 4, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorInsufficientBuffer);
    plat::SetLastError(0xdeadbeef);
    // Shares its upper half, 0x8328, with the codes the driver knows, so what is refused is the
    // unknown function and not a foreign device type.
    EXPECT_FALSE(plat::DeviceIoControl(h, 0x83280000u, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidFunction);
    uint64_t value = 0;
    EXPECT_TRUE(plat::DeviceIoControl(h, NFDRV_IOCTL_GET_VALUE64, nullptr, 0, &value, 8, &returned));
    EXPECT_EQ(returned, 8u);
    plat::CloseDevice(h);
}

// Unlike the null pointers of the test before, these addresses look valid and fail only when they
// are touched.
TEST_F(Device, UnmappedCallerBuffersFailAndTheHandleGoesOn) {
    Pages page(4096, 0);
    ASSERT_NE(page.Data(), nullptr);
    plat::DeviceHandle h = Open();
    ASSERT_NE(h, plat::kInvalidDevice);
    uint32_t value = 0;
    // Input that cannot be read: the request is abandoned.
    EXPECT_FALSE(plat::DeviceIoControl(h, NFDRV_IOCTL_SET_VALUE, page.Data(), 4, nullptr, 0, nullptr));
    EXPECT_EQ(plat::GetLastError(), kUnreadable);
    // A value other than the initial one, so that the read at the end shows two things: the set
    // after the abandoned request arrived, and the failed get did not disturb it.
    value = 11;
    EXPECT_TRUE(plat::DeviceIoControl(h, NFDRV_IOCTL_SET_VALUE, &value, 4, nullptr, 0, nullptr));
    // Output that cannot be written: no reply reaches the caller.
    EXPECT_FALSE(plat::DeviceIoControl(h, NFDRV_IOCTL_GET_VALUE, nullptr, 0, page.Data(), 4, nullptr));
    EXPECT_EQ(plat::GetLastError(), kUnwritable);
    value = 0;
    EXPECT_TRUE(plat::DeviceIoControl(h, NFDRV_IOCTL_GET_VALUE, nullptr, 0, &value, 4, nullptr));
    EXPECT_EQ(value, 11u);
    plat::CloseDevice(h);
}

TEST_F(Device, OutputThatFaultsPartWayFailsAndTheHandleGoesOn) {
    // A reply larger than one socket transfer unit (POSIX) into a buffer
    // whose tail is not mapped: part of it may land before the fault.
    vex::RuleArray rules;
    drvtest::AddRules(rules, {3});
    plat::DeviceHandle h = Open();
    ASSERT_NE(h, plat::kInvalidDevice);
    ASSERT_EQ(SetRules(h, rules), 0);
    const size_t mapped = 64 * 1024, total = 256 * 1024;
    ASSERT_GT(vex::RuleBufferSize(&rules), mapped);
    Pages area(total, mapped);
    ASSERT_NE(area.Data(), nullptr);
    uint32_t module = 3, returned = 7;
    EXPECT_FALSE(plat::DeviceIoControl(h, NFDRV_IOCTL_READ_MODULE, &module, 4, area.Data(),
                                       static_cast<uint32_t>(total), &returned));
    EXPECT_EQ(plat::GetLastError(), kUnwritable);
    EXPECT_EQ(returned, 0u);
    uint32_t value = 0;
    EXPECT_TRUE(plat::DeviceIoControl(h, NFDRV_IOCTL_GET_VALUE, nullptr, 0, &value, 4, nullptr));
    plat::CloseDevice(h);
}

TEST_F(Device, InvalidAndClosedHandlesGiveError6) {
    plat::DeviceHandle h = Open();
    ASSERT_NE(h, plat::kInvalidDevice);
    EXPECT_TRUE(plat::CloseDevice(h));
    plat::SetLastError(0xdeadbeef);
    // A second close must be reported as an error and not pass silently, since it mostly means
    // that two places believe they own the handle.
    EXPECT_FALSE(plat::CloseDevice(h));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
    // Covers a handle that was once good, the invalid value itself, zero, and a number that no
    // open returned.
    for (plat::DeviceHandle bad : {h, plat::kInvalidDevice, plat::DeviceHandle(0), plat::DeviceHandle(12345)}) {
        plat::SetLastError(0xdeadbeef);
        EXPECT_FALSE(plat::DeviceIoControl(bad, NFDRV_IOCTL_SET_RULES, nullptr, 0, nullptr, 0, nullptr));
        EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
    }
}

// The owned form closes the connection once, when its last owner ends: the
// driver counts it until then, and the handle is dead after.
TEST_F(Device, OwnedDeviceClosesWhenItsLastOwnerEnds) {
    // Kept outside the scope so that the bare handle can still be tried once its owners are gone.
    plat::DeviceHandle raw = plat::kInvalidDevice;
    {
        plat::OwnedDevice first(Open());
        ASSERT_TRUE(first);
        raw = first.Get();
        // The move hands the connection over and leaves first empty. When both end at the brace,
        // only second has something to close.
        plat::OwnedDevice second = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_EQ(first.Get(), plat::kInvalidDevice);
        uint32_t value = 0;
        EXPECT_TRUE(plat::DeviceIoControl(second.Get(), NFDRV_IOCTL_GET_VALUE, nullptr, 0, &value, 4, nullptr));
        EXPECT_TRUE(ConnectionsBecome("1"));
    }
    // Waits instead of checking once, because the driver may learn of the close a moment after the
    // owner has ended.
    EXPECT_TRUE(ConnectionsBecome("0"));
    EXPECT_FALSE(plat::DeviceIoControl(raw, NFDRV_IOCTL_GET_VALUE, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(plat::GetLastError(), 6u);
}

TEST_F(Device, LostDriverGivesError6UntilReopened) {
    plat::DeviceHandle h = Open();
    ASSERT_NE(h, plat::kInvalidDevice);
    // Kill leaves the handle open on this side, so the next request finds a dead connection and
    // not a closed handle.
    daemon_.Kill();
    uint32_t value = 1;
    plat::SetLastError(0xdeadbeef);
    EXPECT_FALSE(plat::DeviceIoControl(h, NFDRV_IOCTL_SET_VALUE, &value, 4, nullptr, 0, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
    // Start clears away what is left of the lost driver and brings up a new one. The old handle is
    // not connected to it.
    ASSERT_TRUE(daemon_.Start());
    // A handle from before the driver came back stays dead.  Wine: once the
    // kernel image was loaded again, such a handle fails with 5.
#ifdef _WIN32
    const uint32_t kStale = 5;
#else
    const uint32_t kStale = 6;
#endif
    EXPECT_FALSE(plat::DeviceIoControl(h, NFDRV_IOCTL_SET_VALUE, &value, 4, nullptr, 0, nullptr));
    EXPECT_EQ(plat::GetLastError(), kStale);
    // A dead handle is still an open one to the platform layer, so it must be closed and the close
    // must succeed. Only then does the test open a new one.
    EXPECT_TRUE(plat::CloseDevice(h));
    h = Open();
    ASSERT_NE(h, plat::kInvalidDevice);
    EXPECT_TRUE(plat::DeviceIoControl(h, NFDRV_IOCTL_SET_VALUE, &value, 4, nullptr, 0, nullptr));
    plat::CloseDevice(h);
}

TEST_F(Device, DriverSurvivesBrokenFramesAndServesOthers) {
#ifdef _WIN32
    GTEST_SKIP() << "no request framing to break on Windows: the I/O manager hands the driver whole requests";
#else
    namespace ds = plat::devsock;
    // Each frame spoils a different part. The fourth asks for one byte of output more than
    // kMaxTransfer allows. The last has a sound header but announces 1000 input bytes, of which
    // only three follow.
    const ds::RequestHeader frames[] = {
        {0xDEADBEEF, ds::kControl, 0, 3, 0, 0},                                     // magic
        {ds::kRequestMagic, 7, 0, 3, 0, 0},                                          // kind
        {ds::kRequestMagic, ds::kControl, NFDRV_IOCTL_SET_RULES, 3, 0xFFFFFFFF, 0},  // input length
        {ds::kRequestMagic, ds::kControl, NFDRV_IOCTL_GET_VALUE, 3, 0, ds::kMaxTransfer + 1},
        {ds::kRequestMagic, ds::kControl, NFDRV_IOCTL_SET_RULES, 3, 1000, 0},  // input cut short
    };
    // A proper connection held open across all the broken ones. A request on it after each frame
    // shows that the driver dropped only the offending connection.
    plat::DeviceHandle h = Open();
    ASSERT_NE(h, plat::kInvalidDevice);
    for (const ds::RequestHeader& frame : frames) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = drvtest::SocketPath(NFDRV_DEVICE_NAME);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ds::Greeting greeting{};
        // The driver speaks first. The greeting must be read completely before the frame goes out,
        // or the recv further down would return it and look like a reply.
        ASSERT_EQ(::recv(fd, &greeting, sizeof greeting, MSG_WAITALL), static_cast<ssize_t>(sizeof greeting));
        EXPECT_EQ(greeting.Magic, ds::kGreetingMagic);
        EXPECT_EQ(greeting.Error, 0u);
        // The driver may drop the connection as soon as it has seen a bad header, so MSG_NOSIGNAL
        // keeps a late send from ending the test with SIGPIPE, and the result of the next send is
        // not checked. Shutting down the sending side ends the input after "abc"; without it the
        // driver would go on waiting for the rest of the 1000 bytes.
        ASSERT_EQ(::send(fd, &frame, sizeof frame, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof frame));
        ::send(fd, "abc", 3, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char reply[64];
        // Both endings count: 0 is an orderly close, and -1 can come from a reset, as when the
        // driver closes with bytes still unread.
        EXPECT_LE(::recv(fd, reply, sizeof reply, 0), 0) << "no reply: the driver drops the connection";
        ::close(fd);
        uint32_t value = 0;
        EXPECT_TRUE(plat::DeviceIoControl(h, NFDRV_IOCTL_GET_VALUE, nullptr, 0, &value, 4, nullptr));
    }
    plat::CloseDevice(h);
#endif
}

TEST_F(Device, TerminatedDriverRemovesItsDevices) {
    EXPECT_TRUE(DeviceNameExists(vex::driver::kDeviceName));
    EXPECT_TRUE(DeviceNameExists(vex::driver::kGlobalDeviceName));
    EXPECT_TRUE(daemon_.Terminate());
    EXPECT_FALSE(DeviceNameExists(vex::driver::kDeviceName));
    EXPECT_FALSE(DeviceNameExists(vex::driver::kGlobalDeviceName));
    EXPECT_EQ(Open(), plat::kInvalidDevice);
    EXPECT_EQ(plat::GetLastError(), 2u);
}

#ifndef _WIN32
// Whoever can change the device folder could stand in for the driver: the
// device backend refuses such a folder with 5, also when a driver answers
// in it, and the daemon refuses to serve there.
TEST_F(Device, DeviceFolderThatOthersCanChangeIsRefusedWith5) {
    const std::string folder = drvtest::DeviceDir();
    const std::string link = folder + "-link";
    ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
    struct Case {
        const char* tag;
        mode_t mode;
        const char* setting;  // VEX_DEVICE_DIR, or null for the folder itself
        bool foreign;         // owned by another user (needs root)
    } cases[] = {
        {"world-writable", 0777, nullptr, false},
        {"group-writable", 0770, nullptr, false},
        {"link to the folder", 0700, "link", false},
        {"another owner", 0700, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        if (c.foreign && ::geteuid() != 0) continue;  // making a folder of another owner needs root
        ASSERT_TRUE(daemon_.Start());
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.foreign) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        if (c.setting) plat::SetEnv("VEX_DEVICE_DIR", link);
        EXPECT_EQ(Open(), plat::kInvalidDevice);
        EXPECT_EQ(plat::GetLastError(), 5u) << "a driver answers there, but the folder is not private";
        daemon_.Kill();
        EXPECT_FALSE(daemon_.Start()) << "the daemon serves no such folder";
        plat::SetEnv("VEX_DEVICE_DIR", folder);
        if (c.foreign) {
            ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        ASSERT_TRUE(daemon_.Start());
        plat::OwnedDevice back(Open());
        EXPECT_TRUE(back) << "the private folder is served again";
    }
    ::unlink(link.c_str());
}
#endif

#ifdef _WIN32
// Only LocalSystem and Administrators may open the filter device.  A thread
// acting with a restricted token (Administrators for deny only, as for an
// account without them) is refused with 5 (under Wine: every request on its
// handle is), so it cannot clear every rule with an empty set-rules
// request; handles of the process's own token, as the library uses, go on
// working, and the driver counts no refused handle.  Windows only: the POSIX device folder
// is the user's own (see DeviceFolderThatOthersCanChangeIsRefusedWith5).
// The process's token with Administrators for deny only; nullptr when it
// cannot be made.
HANDLE RestrictedToken() {
    HANDLE self = nullptr, restricted = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &self)) return nullptr;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    SID_AND_ATTRIBUTES administrators = {sid, 0};
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize) ||
        !::CreateRestrictedToken(self, 0, 1, &administrators, 0, nullptr, 0, nullptr, &restricted))
        restricted = nullptr;
    ::CloseHandle(self);
    return restricted;
}

TEST_F(Device, ARestrictedTokenCannotOpenTheDevice) {
    HANDLE restricted = RestrictedToken();
    ASSERT_NE(restricted, nullptr) << ::GetLastError();

    plat::OwnedDevice admin(Open());
    ASSERT_TRUE(admin);
    const uint32_t value = 0x5EC0A11u;
    ASSERT_TRUE(plat::DeviceIoControl(admin.Get(), NFDRV_IOCTL_SET_VALUE, &value, 4, nullptr, 0, nullptr));

    ASSERT_TRUE(::ImpersonateLoggedOnUser(restricted)) << ::GetLastError();
    for (const char16_t* name : {vex::driver::kDeviceName, vex::driver::kGlobalDeviceName}) {
        ::SetLastError(0xdeadbeef);
        plat::DeviceHandle h = plat::OpenDevice(name, plat::kGenericRead | plat::kGenericWrite,
                                                plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                                                plat::kFileAttributeNormal);
        const uint32_t error = plat::GetLastError();
        SCOPED_TRACE(plat::Utf16ToUtf8(name));
        if (h == plat::kInvalidDevice) {
            EXPECT_EQ(error, plat::kErrorAccessDenied) << "Windows: the open itself is refused";
            continue;
        }
        // Wine 8 hands out the handle before the driver has seen the open:
        // the driver refuses every request on it instead.
        const uint32_t zero = 0;
        uint32_t got = 0;
        struct Request {
            uint32_t code;
            const void* input;
            uint32_t inputLength;
            void* output;
            uint32_t outputLength;
        } requests[] = {{NFDRV_IOCTL_SET_RULES, nullptr, 0, nullptr, 0},
                        {NFDRV_IOCTL_SET_VALUE, &zero, 4, nullptr, 0},
                        {NFDRV_IOCTL_GET_VALUE, nullptr, 0, &got, 4}};
        for (const Request& r : requests) {
            ::SetLastError(0xdeadbeef);
            EXPECT_FALSE(plat::DeviceIoControl(h, r.code, r.input, r.inputLength, r.output, r.outputLength, nullptr))
                << std::hex << r.code;
            EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied) << std::hex << r.code;
        }
        plat::CloseDevice(h);
    }
    ::RevertToSelf();
    ::CloseHandle(restricted);

    uint32_t back = 0;
    ASSERT_TRUE(plat::DeviceIoControl(admin.Get(), NFDRV_IOCTL_GET_VALUE, nullptr, 0, &back, 4, nullptr));
    EXPECT_EQ(back, value) << "nothing the restricted thread sent reached the driver";
    plat::OwnedDevice again(Open());
    EXPECT_TRUE(again) << "the process's own token still opens the device";
    EXPECT_TRUE(ConnectionsBecome("2")) << "the two handles of this process only";
}

// The open is judged by the token the opener asked with: a thread that
// impersonates the restricted token, opens and reverts at once gets no
// handle that works.  This needs the create's security context; where the
// creates come without it (Wine 8, whose driver host leaves it out and runs
// the create after the opener has its handle), the driver can only read
// the thread's token as the create runs, and the test says so instead.
TEST_F(Device, AnOpenerThatRevertsAtOnceIsJudgedByTheTokenItOpenedWith) {
    if (DriverStatus()["open_check"] != "context")
        GTEST_SKIP() << "the driver's creates come without their security context here";
    HANDLE restricted = RestrictedToken();
    ASSERT_NE(restricted, nullptr) << ::GetLastError();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(::ImpersonateLoggedOnUser(restricted)) << ::GetLastError();
        plat::DeviceHandle h = Open();
        const uint32_t openError = plat::GetLastError();
        ::RevertToSelf();
        if (h == plat::kInvalidDevice) {
            EXPECT_EQ(openError, plat::kErrorAccessDenied);
            continue;
        }
        const uint32_t value = 7;
        ::SetLastError(0xdeadbeef);
        EXPECT_FALSE(plat::DeviceIoControl(h, NFDRV_IOCTL_SET_VALUE, &value, 4, nullptr, 0, nullptr));
        EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
        plat::CloseDevice(h);
    }
    ::CloseHandle(restricted);
    EXPECT_NE(DriverStatus()["value"], "7") << "nothing the reverted opener sent reached the driver";
}
#endif

// --- Device channel ------------------------------------------------------------

TEST_F(Device, GetDeviceOpensOnceAndLogsIt) {
    int installs = 0;
    // The comma expression counts the call and then returns 0 for success. The counter stays at 0
    // throughout, since a running driver must be opened without calling the installation.
    vex::DeviceChannel channel([&] { return ++installs, 0; });
    vextest::LogCapture log;
    plat::DeviceHandle h = channel.GetDevice();
    ASSERT_NE(h, plat::kInvalidDevice);
    EXPECT_EQ(channel.GetDevice(), h);
    EXPECT_EQ(channel.Handle(), h);
    EXPECT_EQ(installs, 0);
    EXPECT_TRUE(HasLine(log.Text(), 25, "[0-9]+ nf already open"));
    // The first and the last occurrence are the same, so the message was logged once although
    // GetDevice was called twice.
    EXPECT_EQ(log.Text().find("nf already open"), log.Text().rfind("nf already open"));
    channel.CloseDevice();
    EXPECT_EQ(channel.Handle(), plat::kInvalidDevice);
    // Shows that the channel really closed the handle and did not merely forget its value.
    EXPECT_FALSE(plat::CloseDevice(h)) << "the handle was closed";
}

// No fixture here, so no driver runs at first. The first open fails, the channel calls the
// installation, which starts the daemon, and then it opens again.
TEST(DeviceMissing, GetDeviceOpensWhatTheInstallationStarted) {
    // Declared before the channel so that it ends after it: the channel's handle is closed before
    // the driver is removed.
    drvtest::Daemon daemon;
    vex::DeviceChannel channel([&] { return daemon.Start() ? 0 : VEX_E_FAIL; });
    vextest::LogCapture log;
    EXPECT_NE(channel.GetDevice(), plat::kInvalidDevice);
    EXPECT_FALSE(log.Contains("nf already open")) << "the second open is silent";
    EXPECT_EQ(vex::SetDriverValue(channel, 3), 0);
}

TEST(DeviceMissing, DefaultInstallationStartsTheDriverThroughTheInstaller) {
    plat::SetEnv("VEXNFCTRL_RESULT", "");
    // Built without a callback, so the channel falls back on its own installation.
    vex::DeviceChannel channel;
    ASSERT_NE(channel.GetDevice(), plat::kInvalidDevice);
    auto status = DriverStatus();
    EXPECT_EQ(status["connections"], "1");
    channel.CloseDevice();
    // No Daemon object cleans up in this test, so it must remove the driver itself, and only after
    // the channel has let go of its handle.
    EXPECT_EQ(vex::UninstallNetFwDriver(), 0);
    EXPECT_TRUE(DriverStatus().empty());
    EXPECT_FALSE(DeviceNameExists(vex::driver::kDeviceName));
}

TEST_F(Device, EmptyRuleSetClearsWithNoInput) {
    plat::DeviceHandle h = Open();
    vex::RuleArray some;
    drvtest::AddRules(some, {1, 2});
    ASSERT_EQ(SetRules(h, some), 0);
    ASSERT_EQ(DriverStatus()["rules"], "2");

    vex::RuleArray empty;
    empty.Version = 2;
    vextest::LogCapture log;
    EXPECT_EQ(SetRules(h, empty), 0);
    auto status = DriverStatus();
    EXPECT_EQ(status["rules"], "0");
    EXPECT_EQ(status["last_code"], "0x8328a1b0");
    EXPECT_EQ(status["last_input_length"], "0");
    EXPECT_EQ(status["last_error"], "0");
    EXPECT_TRUE(HasLine(log.Text(), 35, "clear rules [0-9]+"));
    EXPECT_TRUE(HasLine(log.Text(), 25, "device io control: input buffer:(0x)?0* input size:0"));
    plat::CloseDevice(h);
}

TEST_F(Device, RuleSetReachesTheDriverAndReadsBackPerModule) {
    plat::DeviceHandle h = Open();
    vex::RuleArray rules;
    drvtest::AddRules(rules, {1, 0, 7, 1});  // the second is dropped by validation
    vextest::LogCapture log;
    EXPECT_EQ(SetRules(h, rules), 1);
    EXPECT_EQ(rules.Rules.size(), 4u) << "the caller keeps every rule";
    auto status = DriverStatus();
    EXPECT_EQ(status["rules"], "3");
    EXPECT_EQ(status["module.1"], "2");
    EXPECT_EQ(status["module.7"], "1");
    EXPECT_EQ(status["last_input_length"], std::to_string(vex::RuleBufferSize(&rules)));
    EXPECT_TRUE(HasLine(log.Text(), 25, "set filter rule size:4"));
    EXPECT_TRUE(HasLine(log.Text(), 25,
                        "device io control: input buffer:(0x)?[0-9a-fA-F]+ input size:" +
                            std::to_string(vex::RuleBufferSize(&rules))));

    std::vector<uint8_t> out(4u << 20, 0xCC);
    uint32_t returned = 0;
    ASSERT_EQ(vex::ReadModuleRules(h, out.data(), static_cast<uint32_t>(out.size()), &returned, 1), 0);
    uint32_t block = vex::RuleBlockSize(out.data() + VEX_RB_HEADER_SIZE);
    EXPECT_EQ(returned, VEX_RB_HEADER_SIZE + 2 * block);
    vex::RuleArray back;
    EXPECT_EQ(vex::DeserializeFilterRule(out.data(), returned, &back), 0);
    ASSERT_EQ(back.Rules.size(), 2u);
    EXPECT_EQ(back.Rules[0]->ID, 1u);
    EXPECT_EQ(back.Rules[1]->ID, 4u);
    EXPECT_EQ(back.Rules[1]->DomainsList, std::vector<vex::WString>{u"example.test"});
    plat::CloseDevice(h);
}

TEST_F(Device, FailedReadBackGivesFailAndZeroBytes) {
    plat::DeviceHandle h = Open();
    vex::RuleArray rules;
    drvtest::AddRules(rules, {3});
    ASSERT_EQ(SetRules(h, rules), 0);
    std::vector<uint8_t> out(1000);
    uint32_t returned = 77;
    vextest::LogCapture log;
    plat::SetLastError(0xdeadbeef);
    EXPECT_EQ(vex::ReadModuleRules(h, out.data(), static_cast<uint32_t>(out.size()), &returned, 3), VEX_E_FAIL);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorInsufficientBuffer);
    EXPECT_TRUE(HasLine(log.Text(), 35, "[0-9]+ call nf function on device error"));

    returned = 77;
    EXPECT_EQ(vex::ReadModuleRules(plat::kInvalidDevice, out.data(), 1000, &returned, 3), VEX_E_INVALIDARG);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(vex::ReadModuleRules(h, nullptr, 1000, &returned, 3), VEX_E_INVALIDARG);
    EXPECT_EQ(SetRules(plat::kInvalidDevice, rules), VEX_E_INVALIDARG);
    EXPECT_TRUE(HasLine(log.Text(), 35, "[0-9]+ device is invalid"));
    EXPECT_TRUE(HasLine(log.Text(), 35, "[0-9]+ rule is empty"));
    plat::CloseDevice(h);
}

TEST_F(Device, SetRulesReportsAFailedRequest) {
    plat::DeviceHandle h = Open(plat::kGenericRead);  // set rules needs write access
    vex::RuleArray rules;
    drvtest::AddRules(rules, {3});
    vextest::LogCapture log;
    plat::SetLastError(0xdeadbeef);
    EXPECT_EQ(SetRules(h, rules), VEX_E_FAIL);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
    EXPECT_TRUE(HasLine(log.Text(), 35, "[0-9]+ set filter rule error:5"));
    plat::CloseDevice(h);
}

// --- Driver values ----------------------------------------------------------------

TEST_F(Device, ValuesReachTheDriverAsTheirBytes) {
    vex::DeviceChannel channel([] { return 0; });
    EXPECT_EQ(vex::SetDriverValue(channel, 7), 0);
    auto status = DriverStatus();
    EXPECT_EQ(status["last_code"], "0x8328a184");
    EXPECT_EQ(status["last_input"], "07000000");
    uint32_t value = 0;
    EXPECT_EQ(vex::GetDriverValue(channel, &value), 0);
    EXPECT_EQ(value, 7u);

    EXPECT_EQ(vex::SetDriverValue2(channel, 0x0A0B0C0D), 0);
    status = DriverStatus();
    EXPECT_EQ(status["last_code"], "0x8328a1a0");
    EXPECT_EQ(status["last_input"], "0d0c0b0a");

    VEX_SUPER_BLOCK block{0x0A000001, 443, 0x0A000002, 80, 0, 65536, 0};
    EXPECT_EQ(vex::SetSuperBlock(channel, &block), 0);
    EXPECT_EQ(DriverStatus()["super"], "167772161,443,167772162,80,0,65536,0");
    VEX_SUPER_BLOCK back;
    std::memset(&back, 0xCC, sizeof back);
    EXPECT_EQ(vex::GetSuperBlock(channel, &back), 0);
    EXPECT_EQ(std::memcmp(&back, &block, sizeof block), 0);

    vex::RuleArray empty;
    empty.Version = 2;
    ASSERT_EQ(SetRules(channel.GetDevice(), empty), 0);
    uint8_t value64[8];
    EXPECT_EQ(vex::GetDriverValue64(channel, value64), 0);
    EXPECT_EQ(value64[0], 1);  // the stand-in counts accepted rule sets
}

TEST_F(Device, SetSuperBlockLogsItsOutcome) {
    vex::DeviceChannel channel([] { return 0; });
    VEX_SUPER_BLOCK block{0, 65536, 0, 65536, 0, 65536, 0};
    vextest::LogCapture log;
    EXPECT_EQ(vex::SetSuperBlock(channel, &block), 0);
    EXPECT_TRUE(HasLine(log.Text(), 25, "[0-9]+ set super:1"));
    // A missing block is an ordinary failure: it returns VEX_E_FAIL and still logs its outcome,
    // with 0 in place of 1.
    EXPECT_EQ(vex::SetSuperBlock(channel, nullptr), VEX_E_FAIL);
    EXPECT_TRUE(HasLine(log.Text(), 25, "[0-9]+ set super:0"));
}

TEST_F(Device, OtherErrorsKeepTheHandle) {
    vex::DeviceChannel channel([] { return 0; });
    plat::DeviceHandle h = channel.GetDevice();
    ASSERT_NE(h, plat::kInvalidDevice);
    EXPECT_EQ(vex::GetDriverValue64(channel, nullptr), VEX_E_FAIL);  // 1784
    EXPECT_EQ(vex::GetDriverValue(channel, nullptr), VEX_E_FAIL);
    // Only a lost connection, error 6, makes the channel give up its handle. A bad buffer is the
    // caller's mistake, and closing here would cost a needless reopen.
    EXPECT_EQ(channel.Handle(), h);
    uint32_t value = 0;
    EXPECT_EQ(vex::GetDriverValue(channel, &value), 0);
}

TEST_F(Device, RequestsFromManyThreadsShareTheHandle) {
    vex::DeviceChannel channel([] { return 0; });
    // Opened before the threads start, so there is a known handle to compare with at the end.
    plat::DeviceHandle first = channel.GetDevice();
    ASSERT_NE(first, plat::kInvalidDevice);
    std::vector<std::thread> threads;
    // One slot for each thread, so no lock is needed. The slots are read only after every thread
    // has been joined.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                uint32_t value = 0;
                VEX_SUPER_BLOCK block{};
                if (vex::SetDriverValue(channel, static_cast<uint32_t>(t)) != 0) ++failures[t];
                // Another thread may set its number between this thread's set and get, so the
                // value need not be t. It must be one of the numbers 0 to 7 that the threads
                // write.
                if (vex::GetDriverValue(channel, &value) != 0 || value >= 8) ++failures[t];
                if (vex::GetSuperBlock(channel, &block) != 0) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
    EXPECT_EQ(DriverStatus()["failures"], "0");
    // One handle served every thread: it is still the first one, and the
    // driver sees exactly one open handle (a second open would count, and
    // status connections never do).
    EXPECT_EQ(channel.Handle(), first);
    EXPECT_EQ(DriverStatus()["connections"], "1");
}

TEST_F(Device, Error6ClosesAndTheNextRequestOpensAgain) {
    int installs = 0;
    vex::DeviceChannel channel([&] { return ++installs, 0; });
    ASSERT_EQ(vex::SetDriverValue(channel, 1), 0);
    daemon_.Kill();
    VEX_SUPER_BLOCK block{};
    vextest::LogCapture log;
    // The request that meets the lost driver fails and is not repeated. The channel only closes
    // the handle, and the next request opens a new one.
    EXPECT_EQ(vex::SetSuperBlock(channel, &block), VEX_E_FAIL);
    EXPECT_TRUE(HasLine(log.Text(), 25, "[0-9]+ set super:0"));
    EXPECT_EQ(channel.Handle(), plat::kInvalidDevice);
    ASSERT_TRUE(daemon_.Start());
    EXPECT_EQ(vex::SetDriverValue(channel, 2), 0);
    EXPECT_NE(channel.Handle(), plat::kInvalidDevice);
    // The driver was running again when the channel reopened, so no installation was needed.
    EXPECT_EQ(installs, 0);
    EXPECT_EQ(DriverStatus()["value"], "2");
}

TEST_F(Device, DriverDyingInARequestLeavesError6AndAClosedHandle) {
    // Replaces the fixture's driver with one that is lost when this code arrives. It is the code
    // SetDriverValue sends, so the get below still works and the set takes the driver down.
    ASSERT_TRUE(daemon_.Start("0x8328A184"));
    vex::DeviceChannel channel([] { return 0; });
    uint32_t value = 0;
    ASSERT_EQ(vex::GetDriverValue(channel, &value), 0);
    EXPECT_EQ(vex::SetDriverValue(channel, 5), VEX_E_FAIL);
    EXPECT_EQ(channel.Handle(), plat::kInvalidDevice);
    // Started without a code this time, so the same request now goes through.
    ASSERT_TRUE(daemon_.Start());
    EXPECT_EQ(vex::SetDriverValue(channel, 5), 0);
    EXPECT_EQ(DriverStatus()["value"], "5");
}

// The driver lost in the set-rules request itself (natively the daemon dies
// in it and the installation starts it again; under Wine the kernel image
// drops every handle and goes on serving): the request goes once more on a
// handle opened afresh, and the call succeeds with the set in the driver.
// So for a set of rules and for the clearing request with no input.
TEST_F(Device, ASetRulesRequestLostWithTheDriverIsSentOnceMore) {
    struct Case {
        const char* name;
        bool clearing;
        const char* rules;  // what the driver holds afterwards
    } cases[] = {{"rule set", false, "2"}, {"clearing request", true, "0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(daemon_.Start("0x8328A1B0"));
        vex::DeviceChannel channel([&] { return daemon_.Start() ? 0 : VEX_E_FAIL; });
        ASSERT_EQ(vex::SetDriverValue(channel, 1), 0);
        vex::RuleArray rules;
        if (!c.clearing) drvtest::AddRules(rules, {1, 7});
        vex::SetRulesRequest request;
        if (!c.clearing) ASSERT_EQ(request.Build(rules), 0);
        vextest::LogCapture log;
        EXPECT_EQ(vex::SendRuleSet(channel, c.clearing ? vex::PushKind::kRepush : vex::PushKind::kUpdate, request,
                                   c.clearing),
                  0);
        auto status = DriverStatus();
        EXPECT_EQ(status["rules"], c.rules);
        EXPECT_EQ(status["rule_sets_accepted"], "1");
        EXPECT_EQ(status["last_code"], "0x8328a1b0");
        EXPECT_TRUE(log.Contains(c.clearing ? "call nf function error:6" : "set filter rule error:6")) << log.Text();
        EXPECT_NE(channel.Handle(), plat::kInvalidDevice);
    }
}

TEST_F(Device, ClearFirewallRulesUsesAHandleOfItsOwn) {
    plat::DeviceHandle h = Open();
    vex::RuleArray rules;
    drvtest::AddRules(rules, {1, 2});
    ASSERT_EQ(SetRules(h, rules), 0);
    plat::CloseDevice(h);
    ASSERT_TRUE(ConnectionsBecome("0"));

    vextest::LogCapture log;
    EXPECT_EQ(vex::ClearFirewallRules(), 0);
    EXPECT_TRUE(HasLine(log.Text(), 35, "[0-9]+ nf already open"));
    EXPECT_TRUE(HasLine(log.Text(), 25, "[0-9]+ SUCCESS!"));
    auto status = DriverStatus();
    EXPECT_EQ(status["rules"], "0");
    EXPECT_EQ(status["last_input_length"], "0");
    EXPECT_TRUE(ConnectionsBecome("0")) << "no handle left open";
}

TEST_F(Device, UninstallHostFirewallClearsFirstAndIgnoresTheInstaller) {
    plat::DeviceHandle h = Open();
    vex::RuleArray rules;
    drvtest::AddRules(rules, {1});
    ASSERT_EQ(SetRules(h, rules), 0);
    plat::CloseDevice(h);
    plat::SetEnv("VEXNFCTRL_RESULT", "0x80070005");  // the installer's uninstall fails
    EXPECT_EQ(vex::UninstallHostFirewall(), 0);
    plat::SetEnv("VEXNFCTRL_RESULT", "");
    EXPECT_EQ(DriverStatus()["rules"], "0");
}

}  // namespace
