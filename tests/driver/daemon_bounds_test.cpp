// The Linux driver daemon's bounds and its shared-memory input: a client
// over the bound of connections or of request memory in flight is refused
// with 1450 while the others go on; a large input in a device buffer
// reaches the driver through its shared memory file, and a file that does
// not hold the input it announces (or is no regular file) is refused.  POSIX only: these are the
// daemon's own transport and bounds (on Windows the I/O manager hands the
// kernel driver whole requests).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "driver/device_channel.h"
#include "driver/rule_requests.h"
#include "driver_test_util.h"
#include "nfdrv_interface.h"
#include "platform/device.h"
#include "platform/posix/devsock_client.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEX_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEX_SANITIZED_BUILD 1
#endif
#endif
#ifndef VEX_SANITIZED_BUILD
#define VEX_SANITIZED_BUILD 0
#endif

namespace {

namespace ds = plat::devsock;
using drvtest::DriverStatus;

constexpr uint32_t kNoSystemResources = 1450;
constexpr uint32_t kNoAccess = 998;

plat::DeviceHandle Open() {
    return plat::OpenDevice(vex::driver::kDeviceName, plat::kGenericRead | plat::kGenericWrite, 3, plat::kOpenExisting,
                            plat::kFileAttributeNormal);
}

bool GetValue(plat::DeviceHandle h, uint32_t outputLength = 4) {
    std::vector<uint8_t> out(outputLength);
    uint32_t returned = 0;
    return plat::DeviceIoControl(h, NFDRV_IOCTL_GET_VALUE, nullptr, 0, out.data(), outputLength, &returned) &&
           returned == 4;
}

// Waits for a status value, bounded only so that one that never comes ends
// the test.
bool StatusBecomes(const char* key, const std::string& value) {
    for (int i = 0; i < 3000; ++i) {
        if (DriverStatus()[key] == value) return true;
        plat::Sleep(10);
    }
    return false;
}

// A daemon started with the given bounds (empty: the default).
class DaemonBounds : public ::testing::Test {
protected:
    // Time-outs in ms; empty: the default.  The tests that do not wait for
    // a time-out give a long one, so that nothing they hold open is closed
    // under them however slowly they run.
    bool Start(const std::string& connections, const std::string& inFlight, const std::string& idleMs = kLong,
               const std::string& requestMs = kLong) {
        const std::pair<const char*, std::string> settings[] = {{"VEXNFDRV_MAX_CONNECTIONS", connections},
                                                                {"VEXNFDRV_MAX_IN_FLIGHT", inFlight},
                                                                {"VEXNFDRV_IDLE_TIMEOUT_MS", idleMs},
                                                                {"VEXNFDRV_REQUEST_TIMEOUT_MS", requestMs}};
        for (const auto& setting : settings) plat::SetEnv(setting.first, setting.second);
        bool started = daemon_.Start();
        for (const auto& setting : settings) plat::SetEnv(setting.first, "");
        return started;
    }
    static constexpr const char* kLong = "600000";
    drvtest::Daemon daemon_;
};

// Opens once the driver has a connection free: one that just closed (a
// status query's too) frees its slot a moment after the close.
plat::DeviceHandle OpenWhenFree() {
    for (int i = 0; i < 3000; ++i) {
        plat::DeviceHandle h = Open();
        if (h != plat::kInvalidDevice || plat::GetLastError() != kNoSystemResources) return h;
        plat::Sleep(10);
    }
    return plat::kInvalidDevice;
}

TEST_F(DaemonBounds, AConnectionOverTheBoundIsRefusedAndTheOthersGoOn) {
    ASSERT_TRUE(Start("3", ""));
    std::vector<plat::OwnedDevice> handles;
    for (int i = 0; i < 3; ++i) {
        handles.emplace_back(OpenWhenFree());
        ASSERT_TRUE(handles.back()) << i;
    }
    plat::SetLastError(0xdeadbeef);
    EXPECT_EQ(Open(), plat::kInvalidDevice);
    EXPECT_EQ(plat::GetLastError(), kNoSystemResources);
    EXPECT_EQ(DriverStatus()["connections"], "3") << "the status answers beside the bound";
    for (plat::OwnedDevice& h : handles) EXPECT_TRUE(GetValue(h.Get()));

    handles.pop_back();
    // The driver notices the close a moment later; the slot is free then.
    std::map<std::string, std::string> status;
    for (int i = 0; i < 3000 && status["connections"] != "2"; ++i, plat::Sleep(10)) status = DriverStatus();
    EXPECT_EQ(status["connections"], "2");
    EXPECT_GE(std::stoul("0" + status["refused_connections"]), 2u) << "the open and the status query";
    plat::OwnedDevice again(OpenWhenFree());
    EXPECT_TRUE(again);
    EXPECT_TRUE(GetValue(again.Get()));
    for (plat::OwnedDevice& h : handles) EXPECT_TRUE(GetValue(h.Get()));
}

// A client that announced an input and sent only part of it: the driver
// holds the part that arrived as in flight meanwhile.
class StalledClient {
public:
    StalledClient(uint32_t inputLength, uint32_t sent, uint32_t outputCapacity = 0) {
        uint32_t refused = 0;
        fd_ = ds::OpenConnection(drvtest::SocketPath(NFDRV_DEVICE_NAME), &refused);
        ds::RequestHeader header{ds::kRequestMagic, ds::kControl, NFDRV_IOCTL_SET_RULES, 3, inputLength, outputCapacity};
        const std::vector<uint8_t> part(sent, 0xAB);
        if (fd_ >= 0 && (ds::SendHeader(fd_, header, -1) != ds::Io::kDone ||
                         ds::SendAll(fd_, part.data(), part.size()) != ds::Io::kDone)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~StalledClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
};

TEST_F(DaemonBounds, ARequestOverTheMemoryBoundIsRefusedAndTheConnectionGoesOn) {
    const uint32_t kBound = 1u << 20;
    ASSERT_TRUE(Start("", std::to_string(kBound)));
    plat::OwnedDevice h(Open());
    ASSERT_TRUE(h);
    std::vector<uint8_t> heapInput(2 * kBound, 0xAB);
    vex::DeviceBuffer shared(static_cast<uint8_t*>(plat::AllocateDeviceBuffer(2 * kBound)));
    ASSERT_TRUE(shared);
    struct Case {
        const char* tag;
        const void* input;
        uint32_t inputLength, outputLength;
    } cases[] = {
        {"output", nullptr, 0, 2 * kBound},
        {"input on the socket", heapInput.data(), 2 * kBound, 0},
        {"input in a shared file", shared.get(), 2 * kBound, 0},
        {"input and output together", heapInput.data(), kBound / 2 + 1, kBound / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        std::vector<uint8_t> out(c.outputLength);
        plat::SetLastError(0xdeadbeef);
        EXPECT_FALSE(plat::DeviceIoControl(h.Get(), NFDRV_IOCTL_SET_RULES, c.input, c.inputLength, out.data(),
                                           c.outputLength, nullptr));
        EXPECT_EQ(plat::GetLastError(), kNoSystemResources);
        EXPECT_TRUE(GetValue(h.Get())) << "the framing held";
    }
    EXPECT_EQ(DriverStatus()["requests"], "4") << "only the small requests reached the driver";
    EXPECT_EQ(DriverStatus()["refused_requests"], "4");

    // Memory that another connection holds counts: 600 KiB of its input
    // arrived (of 1000 KiB announced; what has not arrived does not count),
    // so another 600 KiB do not fit until they are gone.
    const uint32_t kPart = 600u << 10;
    {
        StalledClient stalled(1000u << 10, kPart);
        ASSERT_TRUE(stalled.Connected());
        ASSERT_TRUE(StatusBecomes("in_flight", std::to_string(kPart)));
        EXPECT_FALSE(GetValue(h.Get(), kPart));
        EXPECT_EQ(plat::GetLastError(), kNoSystemResources);
        EXPECT_TRUE(GetValue(h.Get())) << "small requests go on";
    }
    EXPECT_TRUE(StatusBecomes("in_flight", "0"));
    EXPECT_TRUE(GetValue(h.Get(), kPart));
}

// "VmHWM" of a process in bytes (0 when unknown).
double PeakMemory(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024;
    return 0;
}

TEST_F(DaemonBounds, ManyConnectionsAskingForTheLargestBuffersStayWithinTheDefaultBound) {
    ASSERT_TRUE(Start("", ""));
    const std::string pid = DriverStatus()["pid"];
    ASSERT_FALSE(pid.empty());
    const double before = PeakMemory(pid);
    ASSERT_GT(before, 0);
    // 16 handles, each asking again and again for the largest reply: before
    // the bound, each held its own 64 MiB at the same time.
    const size_t kLargest = ds::kMaxTransfer;
    std::atomic<int> served{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            plat::OwnedDevice h(Open());
            if (!h) {
                ++other;
                return;
            }
            // Pages that are never written, but for the value's 4 bytes.
            void* out = ::mmap(nullptr, kLargest, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (out == MAP_FAILED) {
                ++other;
                return;
            }
            for (int i = 0; i < 4; ++i) {
                uint32_t returned = 0;
                if (plat::DeviceIoControl(h.Get(), NFDRV_IOCTL_GET_VALUE, nullptr, 0, out,
                                          static_cast<uint32_t>(kLargest), &returned)) {
                    ++served;
                } else if (plat::GetLastError() == kNoSystemResources) {
                    ++refused;
                } else {
                    ++other;
                }
            }
            ::munmap(out, kLargest);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(served.load() + refused.load(), 64);
    // The default bound is 160 MiB in flight; beside it the daemon's own
    // memory.  (Not in the sanitizer builds, whose daemon is built the same
    // way: the address sanitizer's quarantine keeps freed blocks resident,
    // and the thread sanitizer's shadow memory grows with the buffers.)
#if !VEX_SANITIZED_BUILD
    EXPECT_LT(PeakMemory(pid) - before, 200.0 * (1 << 20));
#endif
}

// --- Time-outs and the status beside the bound --------------------------------

// Connections of the driver's device as a client that does not play by the
// rules holds them: the greeting taken, then nothing more.
std::vector<int> HoldConnections(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        uint32_t refused = 0;
        int fd = ds::OpenConnection(drvtest::SocketPath(NFDRV_DEVICE_NAME), &refused);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    return fds;
}

void CloseAll(std::vector<int>* fds) {
    for (int fd : *fds) ::close(fd);
    fds->clear();
}

// True once the driver has closed the connection (a read ends with 0)
// after sending nothing, or (farewell) only the Farewell of an idle
// connection.  Waits as long as that takes (the test's own time-out ends a
// driver that never closes it).
bool ClosedByDriver(int fd, bool farewell = false) {
    std::string sent;
    for (;;) {
        char part[64];
        ssize_t n = ::recv(fd, part, sizeof part, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != ECONNRESET) return false;
        if (n <= 0) break;
        sent.append(part, static_cast<size_t>(n));
    }
    const ds::Farewell expected{ds::kFarewellMagic};
    return sent == (farewell ? std::string(reinterpret_cast<const char*>(&expected), sizeof expected) : "");
}

// Sends the frame one byte at a time on every connection, round after
// round, until the driver has closed them all; false when a frame went
// whole before its connection was closed.  Each round waits a little for
// the closes, so the frames (a header and 64 KiB) last far longer than
// any request time-out the tests give.
bool DribbleUntilClosed(const std::vector<int>& fds, const std::vector<uint8_t>& frame) {
    std::vector<size_t> sent(fds.size(), 0);
    std::vector<bool> open(fds.size(), true);
    for (size_t left = fds.size(); left > 0;) {
        std::vector<pollfd> waits;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!open[i]) continue;
            if (sent[i] == frame.size()) return false;
            if (::send(fds[i], &frame[sent[i]], 1, MSG_NOSIGNAL) == 1) ++sent[i];
            waits.push_back({fds[i], POLLIN, 0});
        }
        ::poll(waits.data(), waits.size(), 2);
        for (const pollfd& w : waits) {
            if ((w.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const size_t i = static_cast<size_t>(std::find(fds.begin(), fds.end(), w.fd) - fds.begin());
            if (!ClosedByDriver(fds[i])) return false;  // the driver sends nothing before a whole request
            open[i] = false;
            --left;
        }
    }
    return true;
}

// The status once the room beside the bound has a place again: a status
// connection that just closed frees it a moment after the close.
std::map<std::string, std::string> StatusOnceAnswered() {
    std::map<std::string, std::string> status;
    for (int i = 0; i < 3000 && status.empty(); ++i, plat::Sleep(10)) status = DriverStatus();
    return status;
}

// A push through the library: a rule set on a channel of its own.
int32_t PushThroughTheLibrary() {
    vex::DeviceChannel channel([] { return VEX_E_FAIL; });
    vex::RuleArray rules;
    drvtest::AddRules(rules, {1, 7});
    vex::SetRulesRequest request;
    const int32_t built = request.Build(rules);
    return built < 0 ? built : vex::SendRuleSet(channel, vex::PushKind::kAll, request, false);
}

// Clients of the same account that hold every connection, or the memory in
// flight, without finishing a request: the driver closes them (the test
// waits for that, however long it takes), and then a push goes through.
TEST_F(DaemonBounds, ConnectionsThatStallAreClosedAndAPushGoesThrough) {
    const uint32_t kLargestInput = ds::kMaxTransfer, kLargeOutput = 16u << 20;
    // A valid header announcing 64 KiB, then the input, one byte at a time.
    ds::RequestHeader dribbled{ds::kRequestMagic, ds::kControl, NFDRV_IOCTL_SET_RULES, 3, 64u << 10, 0};
    std::vector<uint8_t> frame(reinterpret_cast<const uint8_t*>(&dribbled),
                               reinterpret_cast<const uint8_t*>(&dribbled) + sizeof dribbled);
    frame.resize(frame.size() + dribbled.InputLength, 0xAB);
    enum Way { kIdle, kDribble, kAnnounce };
    struct Case {
        const char* tag;
        Way way;
        int connections;
        const char* idleMs;
        const char* requestMs;
    } cases[] = {
        {"idle connections", kIdle, 64, "200", kLong},
        {"a header byte at a time", kDribble, 64, kLong, "300"},
        {"64 MiB in and 16 MiB out announced, nothing sent", kAnnounce, 2, kLong, "300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        ASSERT_TRUE(Start("", "", c.idleMs, c.requestMs));
        std::vector<int> held = HoldConnections(c.connections);
        ASSERT_EQ(held.size(), static_cast<size_t>(c.connections));
        EXPECT_FALSE(DriverStatus().empty()) << "the status answers beside them";
        if (c.way == kDribble) {
            EXPECT_TRUE(DribbleUntilClosed(held, frame));
        } else {
            if (c.way == kAnnounce) {
                ds::RequestHeader announced{ds::kRequestMagic, ds::kControl, NFDRV_IOCTL_SET_RULES, 3,
                                            kLargestInput,     kLargeOutput};
                for (int fd : held) ASSERT_EQ(ds::SendHeader(fd, announced, -1), ds::Io::kDone);
            }
            for (int fd : held) EXPECT_TRUE(ClosedByDriver(fd, c.way == kIdle));
        }
        CloseAll(&held);
        // Each closed connection frees its slot a moment after the close.
        ASSERT_TRUE(StatusBecomes("connections", "0"));
        auto status = DriverStatus();
        EXPECT_EQ(status["timed_out"], std::to_string(c.connections));
        EXPECT_EQ(status["in_flight"], "0");
        EXPECT_EQ(PushThroughTheLibrary(), 0);
        EXPECT_EQ(DriverStatus()["rules"], "2");
    }
}

// A handle whose connection the driver closed while it was idle goes on:
// its next request goes on a new connection.
TEST_F(DaemonBounds, AHandleClosedWhileIdleGoesOnOnANewConnection) {
    ASSERT_TRUE(Start("", "", "200", kLong));
    plat::OwnedDevice h(Open());
    ASSERT_TRUE(h);
    ASSERT_TRUE(GetValue(h.Get()));
    ASSERT_TRUE(StatusBecomes("timed_out", "1"));
    EXPECT_TRUE(GetValue(h.Get()));
    uint32_t value = 3;
    EXPECT_TRUE(plat::DeviceIoControl(h.Get(), NFDRV_IOCTL_SET_VALUE, &value, 4, nullptr, 0, nullptr));
    EXPECT_EQ(DriverStatus()["value"], "3");
}

// Announced bytes count only as they arrive: two clients that announced
// the largest input with a large reply and sent one byte each hold two
// bytes in flight, and a push goes through beside them.
TEST_F(DaemonBounds, AnnouncedBytesCountOnlyAsTheyArrive) {
    ASSERT_TRUE(Start("", ""));
    StalledClient first(ds::kMaxTransfer, 1, 16u << 20), second(ds::kMaxTransfer, 1, 16u << 20);
    ASSERT_TRUE(first.Connected());
    ASSERT_TRUE(second.Connected());
    EXPECT_TRUE(StatusBecomes("in_flight", "2"));
    EXPECT_EQ(PushThroughTheLibrary(), 0);
    EXPECT_EQ(DriverStatus()["rules"], "2");
    EXPECT_EQ(DriverStatus()["refused_requests"], "0");
}

// With every handle taken, the status still answers, on a few connections
// kept beside the bound; when those are taken as well, it does not, until
// one is free again.
TEST_F(DaemonBounds, TheStatusAnswersWhileEveryHandleIsTaken) {
    ASSERT_TRUE(Start("", ""));
    std::vector<int> handles = HoldConnections(64);
    ASSERT_EQ(handles.size(), 64u);
    plat::SetLastError(0xdeadbeef);
    EXPECT_EQ(Open(), plat::kInvalidDevice);
    EXPECT_EQ(plat::GetLastError(), kNoSystemResources);
    auto status = DriverStatus();
    EXPECT_EQ(status["connections"], "64");
    EXPECT_EQ(status["refused_connections"], "2") << "the open and the status query";

    // Status connections that never ask fill the room beside the bound.
    std::vector<int> room;
    for (int i = 0; i < 4; ++i) {
        int fd = ds::ConnectSocket(drvtest::SocketPath(NFDRV_DEVICE_NAME));
        ASSERT_GE(fd, 0);
        ds::Greeting greeting{};
        ASSERT_EQ(ds::ReceiveAll(fd, &greeting, sizeof greeting), ds::Io::kDone);
        EXPECT_EQ(greeting.Error, kNoSystemResources);
        room.push_back(fd);
    }
    EXPECT_TRUE(DriverStatus().empty()) << "the room beside the bound is bounded too";
    ::close(room.back());
    room.pop_back();
    EXPECT_EQ(StatusOnceAnswered()["connections"], "64");
    CloseAll(&room);
    CloseAll(&handles);
}

// A status connection beside the bound that does not ask is closed by the
// request time-out, while the handles, idle, stay.
TEST_F(DaemonBounds, AStatusConnectionThatDoesNotAskIsClosed) {
    ASSERT_TRUE(Start("", "", kLong, "200"));
    std::vector<int> handles = HoldConnections(64);
    ASSERT_EQ(handles.size(), 64u);
    std::vector<int> room;
    for (int i = 0; i < 4; ++i) {
        int fd = ds::ConnectSocket(drvtest::SocketPath(NFDRV_DEVICE_NAME));
        ASSERT_GE(fd, 0);
        room.push_back(fd);
    }
    for (int fd : room) {
        ds::Greeting greeting{};
        ASSERT_EQ(ds::ReceiveAll(fd, &greeting, sizeof greeting), ds::Io::kDone);
        EXPECT_EQ(greeting.Error, kNoSystemResources);
        EXPECT_TRUE(ClosedByDriver(fd));
    }
    CloseAll(&room);
    auto status = StatusOnceAnswered();
    EXPECT_EQ(status["connections"], "64");
    EXPECT_EQ(status["timed_out"], "4");
    CloseAll(&handles);
}

// --- Input through a shared memory file ---------------------------------------

TEST_F(DaemonBounds, ALargeInputInADeviceBufferGoesThroughItsSharedFile) {
    ASSERT_TRUE(Start("", ""));
    plat::OwnedDevice h(Open());
    ASSERT_TRUE(h);
    // Small inputs stay on the socket, from a device buffer as well.
    vex::DeviceBuffer small(static_cast<uint8_t*>(plat::AllocateDeviceBuffer(4)));
    ASSERT_TRUE(small);
    small[0] = 9;
    ASSERT_TRUE(plat::DeviceIoControl(h.Get(), NFDRV_IOCTL_SET_VALUE, small.get(), 4, nullptr, 0, nullptr));
    EXPECT_EQ(DriverStatus()["value"], "9");
    EXPECT_EQ(DriverStatus()["shared_inputs"], "0");

    // Large sets, at an offset inside one device buffer that the driver
    // keeps mapped: it reads the bytes of each request back, not those of
    // the one before.
    auto makeSet = [](int module) {
        vex::RuleArray large;
        for (int i = 0; i < 40; ++i) drvtest::AddRules(large, {module});
        for (vex::FilterRule* rule : large.Rules)
            for (int d = 0; d < 120; ++d) rule->DomainsList.push_back(u"host-" + std::u16string(40, u'\u00e9'));
        return drvtest::Serialized(large);
    };
    const std::vector<uint8_t> sets[] = {makeSet(5), makeSet(6)};
    ASSERT_EQ(sets[0].size(), sets[1].size());
    ASSERT_GE(sets[0].size(), ds::kSharedInputMinimum);
    const size_t kOffset = 4096 + 12;
    const uint32_t length = static_cast<uint32_t>(sets[0].size());
    vex::DeviceBuffer buffer(static_cast<uint8_t*>(plat::AllocateDeviceBuffer(length + kOffset)));
    ASSERT_TRUE(buffer);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::vector<uint8_t>& bytes = sets[round % 2];
        const uint32_t module = 5 + round % 2;
        std::memcpy(buffer.get() + kOffset, bytes.data(), bytes.size());
        ASSERT_TRUE(plat::DeviceIoControl(h.Get(), NFDRV_IOCTL_SET_RULES, buffer.get() + kOffset, length, nullptr, 0,
                                          nullptr));
        auto status = DriverStatus();
        EXPECT_EQ(status["shared_inputs"], std::to_string(round + 1));
        EXPECT_EQ(status["module." + std::to_string(module)], "40");
        std::vector<uint8_t> back(length + 4096);
        uint32_t returned = 0;
        ASSERT_TRUE(plat::DeviceIoControl(h.Get(), NFDRV_IOCTL_READ_MODULE, &module, 4, back.data(),
                                          static_cast<uint32_t>(back.size()), &returned));
        ASSERT_EQ(returned, length);
        EXPECT_EQ(std::memcmp(back.data(), bytes.data(), length), 0);
    }
    // The same bytes from the heap go over the socket.
    ASSERT_TRUE(plat::DeviceIoControl(h.Get(), NFDRV_IOCTL_SET_RULES, sets[0].data(), length, nullptr, 0, nullptr));
    EXPECT_EQ(DriverStatus()["shared_inputs"], "3");
}

// A forged shared request: the file goes with the header, the offset after.
uint32_t SendShared(int fd, int file, uint64_t offset, uint32_t length) {
    ds::RequestHeader header{ds::kRequestMagic, ds::kControlShared, NFDRV_IOCTL_SET_VALUE, 3, length, 0};
    ds::SharedInput where{offset};
    ds::ReplyHeader reply{};
    if (ds::SendHeader(fd, header, file) != ds::Io::kDone || ds::SendAll(fd, &where, sizeof where) != ds::Io::kDone ||
        ds::ReceiveAll(fd, &reply, sizeof reply) != ds::Io::kDone || reply.Magic != ds::kReplyMagic)
        return 0xFFFFFFFF;
    return reply.Error;
}

TEST_F(DaemonBounds, ASharedFileThatDoesNotHoldTheInputIsRefusedAndTheConnectionGoesOn) {
    ASSERT_TRUE(Start("", ""));
    uint32_t refused = 0;
    int fd = ds::OpenConnection(drvtest::SocketPath(NFDRV_DEVICE_NAME), &refused);
    ASSERT_GE(fd, 0);
    int memory = ::memfd_create("test-input", MFD_CLOEXEC);
    ASSERT_GE(memory, 0);
    ASSERT_EQ(::ftruncate(memory, 4096), 0);
    ASSERT_EQ(::pwrite(memory, "\x05\x00\x00\x00", 4, 100), 4);
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    ASSERT_EQ(::write(pipes[1], "\x01\x00\x00\x00", 4), 4);
    const std::string path = drvtest::DeviceDir() + "/plain-file";
    {
        std::ofstream plain(path, std::ios::binary);
        plain.write("\x01\x00\x00\x00", 4);
    }
    int plainFile = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plainFile, 0);
    struct Case {
        const char* tag;
        int file;
        uint64_t offset;
        uint32_t error;
    } cases[] = {
        {"past the end", memory, 4094, kNoAccess},
        {"offset beyond the file", memory, 1ull << 40, kNoAccess},
        {"a pipe", pipes[0], 0, kNoAccess},
        {"a plain file of the client", plainFile, 0, 0},
        {"the memory file", memory, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(SendShared(fd, c.file, c.offset, 4), c.error);
    }
    EXPECT_EQ(DriverStatus()["value"], "5");
    EXPECT_EQ(DriverStatus()["requests"], "2");
    ::close(fd);
    ::close(memory);
    ::close(pipes[0]);
    ::close(pipes[1]);
    ::close(plainFile);
    ::unlink(path.c_str());
}

}  // namespace
