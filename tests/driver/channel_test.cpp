// The device channel with no filter device present (both builds).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/device_channel.h"
#include "driver/driver_state.h"
#include "driver/install.h"
#include "driver_test_util.h"
#include "nfdrv_interface.h"
#include "platform/device.h"
#include "platform/platform.h"
#include "support/test_env.h"

namespace {

using drvtest::HasLine;

TEST(NoDevice, OpenFailsWithFileNotFound) {
    // A marker no call here is expected to leave behind: it shows that the error code read
    // afterwards was set by the open itself.
    plat::SetLastError(0xdeadbeef);
    EXPECT_EQ(plat::OpenDevice(vex::driver::kDeviceName, plat::kGenericRead | plat::kGenericWrite, 3,
                               plat::kOpenExisting, plat::kFileAttributeNormal),
              plat::kInvalidDevice);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
    EXPECT_EQ(vex::OpenFilterDevice(), plat::kInvalidDevice);
}

TEST(NoDevice, InvalidHandlesFailWith6) {
    uint32_t value = 0;
    plat::SetLastError(0xdeadbeef);
    EXPECT_FALSE(plat::DeviceIoControl(plat::kInvalidDevice, NFDRV_IOCTL_GET_VALUE, nullptr, 0, &value, 4,
                                       nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
    plat::SetLastError(0xdeadbeef);
    EXPECT_FALSE(plat::CloseDevice(plat::kInvalidDevice));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
}

// The installer reports success, yet no device appears. GetDevice doesn't remember the failed
// attempt, so the second call runs the installer again and the count reaches 2.
TEST(NoDevice, GetDeviceInstallsAtEveryAttempt) {
    int installs = 0;
    vex::DeviceChannel channel([&] { return ++installs, 0; });
    EXPECT_EQ(channel.GetDevice(), plat::kInvalidDevice);
    EXPECT_EQ(channel.GetDevice(), plat::kInvalidDevice);
    EXPECT_EQ(installs, 2);
    EXPECT_EQ(channel.Handle(), plat::kInvalidDevice);
}

TEST(NoDevice, EveryDriverValueFailsAfterTheLineNumber) {
    int installs = 0;
    vex::DeviceChannel channel([&] { return ++installs, 0; });
    uint32_t value = 0;
    uint8_t value64[8];
    VEX_SUPER_BLOCK block{};
    // One signature carries the output arguments of all the calls, so that lambdas without
    // captures convert to a plain function pointer; each lambda uses only the arguments it needs.
    struct Case {
        const char* name;
        int32_t (*call)(vex::DeviceChannel&, uint32_t*, uint8_t*, VEX_SUPER_BLOCK*);
    };
    const Case cases[] = {
        {"GetDriverValue64", [](vex::DeviceChannel& c, uint32_t*, uint8_t* v, VEX_SUPER_BLOCK*) {
             return vex::GetDriverValue64(c, v);
         }},
        {"SetDriverValue",
         [](vex::DeviceChannel& c, uint32_t*, uint8_t*, VEX_SUPER_BLOCK*) { return vex::SetDriverValue(c, 7); }},
        {"GetDriverValue",
         [](vex::DeviceChannel& c, uint32_t* v, uint8_t*, VEX_SUPER_BLOCK*) { return vex::GetDriverValue(c, v); }},
        {"SetSuperBlock",
         [](vex::DeviceChannel& c, uint32_t*, uint8_t*, VEX_SUPER_BLOCK* b) { return vex::SetSuperBlock(c, b); }},
        {"GetSuperBlock",
         [](vex::DeviceChannel& c, uint32_t*, uint8_t*, VEX_SUPER_BLOCK* b) { return vex::GetSuperBlock(c, b); }},
        {"SetDriverValue2",
         [](vex::DeviceChannel& c, uint32_t*, uint8_t*, VEX_SUPER_BLOCK*) { return vex::SetDriverValue2(c, 7); }},
    };
    for (const Case& c : cases) {
        // A capture for each case, so that a line logged by one call can't satisfy the check on
        // the next.
        vextest::LogCapture log;
        EXPECT_EQ(c.call(channel, &value, value64, &block), VEX_E_FAIL) << c.name;
        EXPECT_TRUE(HasLine(log.Text(), 35, "[0-9]+")) << c.name;
        EXPECT_FALSE(log.Contains("set super")) << c.name << ": no request, no outcome";
    }
    // One install for each of the six cases: they share the channel, and a failure in one doesn't
    // spare the next its attempt.
    EXPECT_EQ(installs, 6);
}

TEST(NoDevice, ClearFirewallRulesFails) {
    vextest::LogCapture log;
    EXPECT_EQ(vex::ClearFirewallRules(), VEX_E_FAIL);
    EXPECT_TRUE(HasLine(log.Text(), 35, "[0-9]+"));
    EXPECT_FALSE(log.Contains("nf already open"));
}

// --- The rule buffer kept between pushes ------------------------------------

// Which failed requests drop the handle: error 6 always; the errors of a
// device that went away only on a handle that served before (a first
// request refused with 5 is a refusal); any other error never.
TEST(NoDevice, DeviceGoneErrorsDropOnlyAHandleThatServed) {
    struct Case {
        uint32_t error;
        bool servedBefore, gone;
    };
    // Access denied and device removed appear with both histories because their answer depends on
    // it; an invalid handle appears twice to show that its answer doesn't.
    const Case cases[] = {
        {plat::kErrorInvalidHandle, false, true},       {plat::kErrorInvalidHandle, true, true},
        {plat::kErrorAccessDenied, true, true},         {plat::kErrorAccessDenied, false, false},
        {plat::kErrorNotReady, true, true},             {plat::kErrorDeviceNotConnected, true, true},
        {plat::kErrorDeviceRemoved, true, true},        {plat::kErrorDeviceRemoved, false, false},
        {plat::kErrorInvalidUserBuffer, true, false},   {plat::kErrorNoAccess, true, false},
        {plat::kErrorInvalidParameter, true, false},    {plat::kErrorGenFailure, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vex::DeviceGoneError(c.error, c.servedBefore), c.gone)
            << "error " << c.error << (c.servedBefore ? " after a served request" : " on a fresh handle");
}

TEST(RuleBufferSpare, KeepsTheLargestBufferAndReusesIt) {
    vex::RuleBufferSpare spare;
    uint32_t capacity = 0;
    vex::DeviceBuffer first = spare.Take(1000, &capacity);
    ASSERT_TRUE(first);
    EXPECT_EQ(capacity, 1000u);
    uint8_t* const kept = first.get();
    // Give takes the buffer's ownership, then its allocated size, then the size the request used.
    // The last two differ once a small request has been served from a large buffer.
    spare.Give(std::move(first), 1000, 1000);
    EXPECT_EQ(spare.Capacity(), 1000u);

    // Smaller or equal sizes take the spare itself; it is out while taken.
    for (uint32_t size : {1000u, 600u}) {
        vex::DeviceBuffer again = spare.Take(size, &capacity);
        EXPECT_EQ(again.get(), kept) << size;
        // A request for 600 still reports 1000. The caller must hand this capacity back to Give,
        // not the size it asked for, or the spare would be recorded as smaller than it is.
        EXPECT_EQ(capacity, 1000u) << size;
        EXPECT_EQ(spare.Capacity(), 0u) << "one buffer, not two";
        spare.Give(std::move(again), capacity, size);
    }
    // A larger size: the spare is freed first, a new buffer made and kept.
    vex::DeviceBuffer larger = spare.Take(2000, &capacity);
    EXPECT_EQ(capacity, 2000u);
    EXPECT_EQ(spare.Capacity(), 0u);
    spare.Give(std::move(larger), capacity, 2000);
    EXPECT_EQ(spare.Capacity(), 2000u);
    // A second buffer given back while a larger one is kept is freed.
    vex::DeviceBuffer other(static_cast<uint8_t*>(plat::AllocateDeviceBuffer(500)));
    spare.Give(std::move(other), 500, 500);
    EXPECT_EQ(spare.Capacity(), 2000u);
}

// A new buffer comes zero-filled, with a memo that says so; the spare
// comes with the memo it was given back with, and a buffer too small for
// it with none.
TEST(RuleBufferSpare, GivesANewBufferWithTheMemoOfAZeroedOne) {
    vex::RuleBufferSpare spare;
    uint32_t capacity = 0;
    vex::RuleBufferMemo memo;
    memo.BlockSizes = {7};
    vex::DeviceBuffer fresh = spare.Take(3000, &capacity, &memo);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(memo.Buffer, fresh.get());
    EXPECT_TRUE(memo.Zeroed);
    EXPECT_TRUE(memo.BlockSizes.empty());
    for (uint32_t i = 0; i < capacity; ++i) ASSERT_EQ(fresh[i], 0) << "byte " << i;

    std::memset(fresh.get(), 0x5A, capacity);
    vex::RuleBufferMemo written;
    written.Buffer = fresh.get();
    written.BlockSizes = {2984};
    uint8_t* const kept = fresh.get();
    spare.Give(std::move(fresh), capacity, 3000, written);
    vex::DeviceBuffer again = spare.Take(3000, &capacity, &memo);
    ASSERT_EQ(again.get(), kept);
    EXPECT_EQ(memo.Buffer, kept);
    EXPECT_FALSE(memo.Zeroed) << "the spare holds what was written into it";
    EXPECT_EQ(memo.BlockSizes, std::vector<uint32_t>{2984});
    spare.Give(std::move(again), capacity, 3000, memo);

    vex::DeviceBuffer larger = spare.Take(5000, &capacity, &memo);
    ASSERT_TRUE(larger);
    EXPECT_EQ(memo.Buffer, larger.get());
    EXPECT_TRUE(memo.Zeroed);
    EXPECT_TRUE(memo.BlockSizes.empty());
}

TEST(RuleBufferSpare, IsFreedWhenSmallSetsStay) {
    vex::RuleBufferSpare spare;
    uint32_t capacity = 0;
    // The sizes are literals because the order in which arguments are evaluated is unspecified:
    // capacity could be read before Take has set it.
    spare.Give(spare.Take(4000, &capacity), 4000, 4000);
    // Requests using at most half of it: the spare goes after kShrinkAfter
    // in a row; one that uses more than half starts the count again.
    for (uint32_t i = 1; i < vex::RuleBufferSpare::kShrinkAfter; ++i) {
        vex::DeviceBuffer buffer = spare.Take(100, &capacity);
        spare.Give(std::move(buffer), capacity, 2000);
        EXPECT_EQ(spare.Capacity(), 4000u) << i;
    }
    // 3000 is more than half of 4000, so the count restarts. Without that, the first Give of the
    // next loop would free the spare, and its second Take would report 100 instead of 4000.
    vex::DeviceBuffer most = spare.Take(3000, &capacity);
    spare.Give(std::move(most), capacity, 3000);
    for (uint32_t i = 1; i <= vex::RuleBufferSpare::kShrinkAfter; ++i) {
        vex::DeviceBuffer buffer = spare.Take(100, &capacity);
        // This holds in the last round too: the spare is freed by the Give that completes the run,
        // not by a Take.
        EXPECT_EQ(capacity, 4000u) << i;
        spare.Give(std::move(buffer), capacity, 100);
    }
    EXPECT_EQ(spare.Capacity(), 0u) << "freed after the small requests";
    vex::DeviceBuffer own = spare.Take(100, &capacity);
    EXPECT_EQ(capacity, 100u);
    spare.Give(std::move(own), capacity, 100);
    EXPECT_EQ(spare.Capacity(), 100u) << "the small set's own buffer is kept";
}

}  // namespace
