// The driver lost while pushes run, 100 times, while threads set rules, read
// the driver's rules back and use the driver values: natively the driver
// stand-in daemon killed with SIGKILL at random moments and started again;
// under Wine the kernel-driver service stopped and started again, or removed
// and installed again, in turn (a kernel driver does not die under its
// callers), between two requests.  Every call ends (a watchdog ends the program when none has
// finished for 10 s) with a clean result; after each restart the channel
// opens the device again and a push reaches it, in the same process; after
// the last one a push leaves the driver equal to the tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "component/control.h"
#include "daemon.h"
#include "platform/testplat.h"
#include "store_test_util.h"
#include "support/rwlock.h"
#include "test_env.h"
#include "test_seed.h"
#include "watchdog.h"

namespace {

constexpr int kPushers = 4;
constexpr int kThreads = kPushers + 1;  // and one reader
constexpr int kRestarts = 100;

const VEXWCHAR* W(const char16_t* text) { return reinterpret_cast<const VEXWCHAR*>(text); }

// Takes the driver away and brings it back (restart `round`).
bool Restart(drvtest::Daemon& daemon, int round, std::mt19937& random) {
#ifdef _WIN32
    (void)random;
    // Under Wine a kernel driver stopped while one of its requests runs
    // never ends stopping (the service stays stop-pending): the restart is
    // made between requests, under the library's device lock, which the
    // threads' calls wait for; then they meet the restarted driver on the
    // handle of the one before.
    vex::CAutoRWLock between(vex::DeviceLock(), vex::CAutoRWLock::kWrite);
    if (round % 2 == 0) return daemon.Stop() && daemon.Resume();
    return daemon.Terminate() && daemon.Start();
#else
    (void)round;
    daemon.Kill();
    plat::Sleep(random() % 10);
    return daemon.Start();
#endif
}

class DriverKills : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the test starts the driver: an installation must not.
        plat::SetEnv("VEXNFCTRL_RESULT", "0x80004005");
        ASSERT_TRUE(daemon_.Start());
        const std::string folder = vextest::ProductDir() + "/driver-kills";
        plat::CreateFolders(plat::Utf8ToUtf16(folder));
        object_.reset(new vex::BwCtrlImp([folder] { return plat::Utf8ToUtf16(folder + "/VEXNfDrvCtrlIO.dll"); }));
    }
    void TearDown() override {
        object_.reset();
        daemon_.Terminate();
        plat::SetEnv("VEXNFCTRL_RESULT", "");
    }

    // A result other than success or a clean failure (`also`: one more
    // result the call gives for a lost driver).
    void Check(const char* call, int32_t result, int32_t also = VEX_E_FAIL) {
        if (result == VEX_S_OK || result == VEX_E_FAIL || result == also) return;
        std::lock_guard<std::mutex> hold(lock_);
        char text[96];
        std::snprintf(text, sizeof text, "%s: result 0x%08X", call, static_cast<unsigned>(result));
        if (unexpected_.size() < 10) unexpected_.push_back(text);
    }

    drvtest::Daemon daemon_;
    std::unique_ptr<vex::BwCtrlImp> object_;
    std::mutex lock_;
    std::vector<std::string> unexpected_;
};

TEST_F(DriverKills, EveryCallEndsCleanlyAndTheLastPushLeavesTheDriverEqualToTheTables) {
    const char16_t* modules[kPushers] = {u"fw.module", u"arp.module", u"1.custom.module", u"edr.module"};
    std::printf("driver kills: %d restarts\n", kRestarts);
    const uint32_t seed = vextest::TestSeed("driver kills");
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> pushed{0};  // pushes that reached the driver
    std::atomic<uint64_t> failed{0};       // pushes that failed cleanly
    std::atomic<uint64_t> readsFailed{0};  // the reader's calls that failed cleanly
    vextest::Watchdog dog(kThreads, std::chrono::seconds(10));

    std::vector<std::thread> threads;
    for (int t = 0; t < kPushers; ++t) {
        threads.emplace_back([&, t] {
            vex::ModuleRules& rules = object_->Rules();
            for (uint32_t n = 0; !stop; ++n) {
                // Sets of several megabytes, so that a kill often comes in
                // the middle of a request.
                std::vector<std::pair<uint8_t, uint32_t>> set;
                for (uint32_t k = 0; k < 1 + n % 12; ++k) set.push_back({0, uint32_t(t) << 24 | n << 4 | k});
                std::vector<uint8_t> bytes = storetest::Buffer(set);
                vextest::WatchedCall call(dog, t, "SetRulesFromBuffer");
                const int32_t result = rules.SetRulesFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                                modules[t], t % 2 ? VEX_RULE_FLAG_WHITELIST : 0);
                Check("SetRulesFromBuffer", result);
                ++(result == VEX_S_OK ? pushed : failed);
            }
        });
    }
    threads.emplace_back([&] {
        IBwCtrl* self = object_->Interface();
        std::vector<uint8_t> out(16u << 20);
        while (!stop) {
            uint32_t returned = 0, value = 0;
            vextest::WatchedCall call(dog, kPushers, "GetDriverModuleRules, GetDriverValue");
            // A failed read returns no bytes, which cannot be cut down to
            // the module's rules: 0x80070057.
            const int32_t read = self->lpVtbl->GetDriverModuleRules(self, out.data(), static_cast<uint32_t>(out.size()),
                                                                    &returned, W(u"fw.module"));
            Check("GetDriverModuleRules", read, VEX_E_INVALIDARG);
            const int32_t got = self->lpVtbl->GetDriverValue(self, &value);
            Check("GetDriverValue", got);
            readsFailed += (read != VEX_S_OK) + (got != VEX_S_OK);
        }
    });

    std::mt19937 random(seed);
    int restarted = 0;
    for (; restarted < kRestarts; ++restarted) {
        // A push reaches the driver that runs now: the channel opened the
        // device again after the last kill.
        const uint64_t before = pushed;
        for (int i = 0; i < 3000 && pushed == before; ++i) plat::Sleep(10);
        if (pushed == before) break;
        plat::Sleep(random() % 20);
        if (!Restart(daemon_, restarted, random)) break;
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    std::printf("driver kills: %llu pushes reached the driver, %llu pushes and %llu reads failed cleanly\n",
                static_cast<unsigned long long>(pushed.load()), static_cast<unsigned long long>(failed.load()),
                static_cast<unsigned long long>(readsFailed.load()));
    EXPECT_EQ(restarted, kRestarts) << "no push reached the driver after restart " << restarted
                                    << ", or it did not start again";
    for (const std::string& text : unexpected_) ADD_FAILURE() << text;
    // A push that meets the handle of the driver before is sent once more
    // on a fresh one (under Wine every restart comes between requests, so
    // pushes rarely fail there); the reads are not sent again.
    EXPECT_GT(failed.load() + readsFailed.load(), 0u) << "the kills were felt";

    EXPECT_EQ(object_->Rules().PushAllRules(), VEX_S_OK);
    const std::string merged = storetest::Merged(object_->Store());
    EXPECT_EQ(drvtest::DriverStatus()["rule_order"], merged);
    EXPECT_FALSE(merged.empty());
}

}  // namespace
