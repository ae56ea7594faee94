// The control object's driver slots (3 to 10, 15), called through its raw
// method table against the driver stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "component/control.h"
#include "daemon.h"
#include "store/store_test_util.h"
#include "support/test_env.h"

namespace {

class DriverSlots : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon_.Start()); }
    void TearDown() override { daemon_.Terminate(); }

    drvtest::Daemon daemon_;
    vex::BwCtrlImp object_;
    IBwCtrl* self_ = object_.Interface();
    const IBwCtrlVtbl* vt_ = self_->lpVtbl;
};

TEST_F(DriverSlots, ValuesAndSuperBlockReachTheDriverAndComeBack) {
    EXPECT_EQ(vt_->SetDriverValue(self_, 7), 0);
    EXPECT_EQ(vt_->SetDriverValue2(self_, 0xA5A5A5A5u), 0);
    auto status = drvtest::DriverStatus();
    EXPECT_EQ(status["value"], "7");
    EXPECT_EQ(status["value2"], std::to_string(0xA5A5A5A5u));
    EXPECT_EQ(status["last_code"], "0x8328a1a0");

    uint32_t value = 0;
    EXPECT_EQ(vt_->GetDriverValue(self_, &value), 0);
    EXPECT_EQ(value, 7u) << "the stand-in reads back the first value";
    EXPECT_EQ(drvtest::DriverStatus()["last_code"], "0x83282188");
    unsigned char value64[8];
    std::fill(std::begin(value64), std::end(value64), 0xcc);
    EXPECT_EQ(vt_->GetDriverValue64(self_, value64), 0);
    EXPECT_EQ(drvtest::DriverStatus()["last_code"], "0x83282180");
    // The stand-in's 8-byte value counts accepted rule sets: none yet.
    EXPECT_EQ(std::count(std::begin(value64), std::end(value64), 0), 8);

    vextest::LogCapture log;
    VEX_SUPER_BLOCK block = {0x0A000001, 443, 0x0A000002, 8443, 0, 65536, 0};
    EXPECT_EQ(vt_->SetSuperBlock(self_, &block), 0);
    EXPECT_TRUE(log.Contains(" set super:1")) << log.Text();
    VEX_SUPER_BLOCK back;
    std::memset(&back, 0xcc, sizeof back);
    EXPECT_EQ(vt_->GetSuperBlock(self_, &back), 0);
    EXPECT_EQ(std::memcmp(&back, &block, sizeof block), 0);
    EXPECT_EQ(drvtest::DriverStatus()["super"], "167772161,443,167772162,8443,0,65536,0");
}

TEST_F(DriverSlots, DestroyClosesTheDevice) {
    EXPECT_EQ(vt_->SetDriverValue(self_, 1), 0);
    EXPECT_NE(object_.Device().Handle(), plat::kInvalidDevice);
    EXPECT_EQ(vt_->Destroy(self_, 1), self_);
    EXPECT_EQ(object_.Device().Handle(), plat::kInvalidDevice);
}

// One push of fw.module's rules through slots 20 and 21.
int32_t Push(IBwCtrl* self, uint32_t id) {
    self->lpVtbl->SetModuleName(self, reinterpret_cast<const VEXWCHAR*>(u"fw.module"));
    std::vector<uint8_t> bytes = storetest::Buffer({{1, id}});
    return self->lpVtbl->SetModuleRules(self, bytes.data(), static_cast<uint32_t>(bytes.size()), 0, 0);
}

// The ways a driver restarts under a living control object that used it:
// its service stopped and started (natively the daemon ended and started),
// and the driver lost and started afresh (natively the daemon killed; under
// Wine the kernel image drops every handle and its service is reinstalled).
struct Restart {
    const char* name;
    std::function<bool(drvtest::Daemon&)> away, back;
};
const Restart kRestarts[] = {
    {"service stopped and started", [](drvtest::Daemon& d) { return d.Stop(); },
     [](drvtest::Daemon& d) { return d.Resume(); }},
    {"driver lost and started afresh", [](drvtest::Daemon& d) { return d.Kill(), true; },
     [](drvtest::Daemon& d) { return d.Start(); }},
};

// The driver stopped or removed under a living control object, and brought
// back: while it is away every push fails with a clean code (the installer
// is told to fail, so nothing brings it back early); once it is back the
// next push reaches it on a handle opened afresh, in the same process.
TEST_F(DriverSlots, PushesFailWhileTheDriverIsAwayAndReachItOnceItIsBack) {
    const Restart ways[] = {
        {"service stopped and started", [](drvtest::Daemon& d) { return d.Stop(); },
         [](drvtest::Daemon& d) { return d.Resume(); }},
        {"removed and reinstalled", [](drvtest::Daemon& d) { return d.Terminate(); },
         [](drvtest::Daemon& d) { return d.Start(); }},
    };
    uint32_t id = 1;
    for (const Restart& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_EQ(Push(self_, id), 0);
        ASSERT_EQ(drvtest::DriverStatus()["rule_order"], "1:" + std::to_string(id));
        ASSERT_TRUE(way.away(daemon_));
        plat::SetEnv("VEXNFCTRL_RESULT", "0x80070005");
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Push(self_, ++id), VEX_E_FAIL);
        plat::SetEnv("VEXNFCTRL_RESULT", "");
        ASSERT_TRUE(way.back(daemon_));
        EXPECT_EQ(Push(self_, ++id), 0);
        EXPECT_EQ(drvtest::DriverStatus()["rule_order"], "1:" + std::to_string(id));
        EXPECT_EQ(Push(self_, ++id), 0);
        EXPECT_EQ(drvtest::DriverStatus()["rule_order"], "1:" + std::to_string(id));
    }
}

// fw.module's rules as the driver holds them, read back through slot 18:
// "ID,..." (empty when the read fails).
std::string DriverFwRules(IBwCtrl* self) {
    std::vector<uint8_t> out(1u << 20);
    uint32_t bytes = 0;
    vex::RuleArray rules;
    if (self->lpVtbl->GetDriverModuleRules(self, out.data(), static_cast<uint32_t>(out.size()), &bytes,
                                           reinterpret_cast<const VEXWCHAR*>(u"fw.module")) != 0 ||
        vex::DeserializeFilterRule(out.data(), bytes, &rules) < 0)
        return {};
    std::string ids;
    for (const vex::FilterRule* rule : rules.Rules) ids += (ids.empty() ? "" : ",") + std::to_string(rule->ID);
    return ids;
}

// After a restart the object's handle is stale; the first push finds that
// out, opens the device again and sends the set once more, so that push
// itself succeeds and the restarted driver holds the whole merged set (the
// other module's white list too), not only after some later push.
TEST_F(DriverSlots, TheFirstPushAfterADriverRestartReachesTheDriver) {
    // Only the test brings the driver back: an installation must not.
    plat::SetEnv("VEXNFCTRL_RESULT", "0x80070005");
    std::vector<uint8_t> white = storetest::Buffer({{5, 900}});
    ASSERT_EQ(vt_->SetModuleName(self_, reinterpret_cast<const VEXWCHAR*>(u"arp.module")), 0);
    ASSERT_EQ(vt_->SetModuleRules(self_, white.data(), static_cast<uint32_t>(white.size()), 2, 0), 0);
    uint32_t id = 1;
    for (const Restart& restart : kRestarts) {
        SCOPED_TRACE(restart.name);
        ASSERT_EQ(Push(self_, id), 0);
        ASSERT_EQ(drvtest::DriverStatus()["rule_order"], storetest::Merged(object_.Store()));
        ASSERT_TRUE(restart.away(daemon_));
        ASSERT_TRUE(restart.back(daemon_));
        ASSERT_EQ(drvtest::DriverStatus()["rules"], "0") << "a fresh driver serves";
        EXPECT_EQ(Push(self_, ++id), 0);
        auto status = drvtest::DriverStatus();
        EXPECT_EQ(status["rule_order"], storetest::Merged(object_.Store()));
        EXPECT_NE(status["rule_order"].find(":900"), std::string::npos) << "the other module's rules as well";
        EXPECT_EQ(status["rule_sets_accepted"], "1");
        EXPECT_EQ(DriverFwRules(self_), std::to_string(id));
    }
    plat::SetEnv("VEXNFCTRL_RESULT", "");
}

// Only the set-rules request is sent again: a driver value request that
// meets the stale handle fails, and reaches the driver only when called
// again.
TEST_F(DriverSlots, AValueRequestAfterADriverRestartIsNotSentAgain) {
    plat::SetEnv("VEXNFCTRL_RESULT", "0x80070005");
    uint32_t value = 1;
    for (const Restart& restart : kRestarts) {
        SCOPED_TRACE(restart.name);
        ASSERT_EQ(vt_->SetDriverValue(self_, value), 0);
        ASSERT_TRUE(restart.away(daemon_));
        ASSERT_TRUE(restart.back(daemon_));
        EXPECT_EQ(vt_->SetDriverValue(self_, ++value), VEX_E_FAIL);
        EXPECT_EQ(drvtest::DriverStatus()["requests"], "0");
        EXPECT_EQ(vt_->SetDriverValue(self_, value), 0);
        EXPECT_EQ(drvtest::DriverStatus()["value"], std::to_string(value));
    }
    plat::SetEnv("VEXNFCTRL_RESULT", "");
}

// Slot 15 restarts the driver under the object's own open handle: the
// object lets the handle go first, so the driver can stop, and its next
// push reaches the driver that was started.  The same for slots 3 and 4.
TEST(DriverSlotsWithoutDriver, PushesReachTheDriverAfterTheObjectsOwnUpdateAndReinstall) {
    vex::BwCtrlImp object;
    IBwCtrl* self = object.Interface();
    ASSERT_EQ(self->lpVtbl->InstallNetFwDriver(self), 0);
    ASSERT_EQ(Push(self, 1), 0);
    EXPECT_EQ(drvtest::DriverStatus()["rule_order"], "1:1");
    ASSERT_NE(object.Device().Handle(), plat::kInvalidDevice);

    EXPECT_EQ(self->lpVtbl->UpdateNetFwDriver(self), 0);
    EXPECT_EQ(object.Device().Handle(), plat::kInvalidDevice) << "the handle went before the update";
    EXPECT_EQ(drvtest::DriverStatus()["rules"], "0") << "a fresh driver serves";
    EXPECT_EQ(Push(self, 2), 0);
    EXPECT_EQ(drvtest::DriverStatus()["rule_order"], "1:2");

    EXPECT_EQ(self->lpVtbl->UninstallNetFwDriver(self, 0), 0);
    EXPECT_TRUE(drvtest::DriverStatus().empty());
    EXPECT_EQ(self->lpVtbl->InstallNetFwDriver(self), 0);
    EXPECT_EQ(Push(self, 3), 0);
    EXPECT_EQ(drvtest::DriverStatus()["rule_order"], "1:3");
    EXPECT_EQ(self->lpVtbl->UninstallNetFwDriver(self, 0), 0);
}

TEST(DriverSlotsWithoutDriver, InstallSlotsReportTheInstallersResult) {
    vex::BwCtrlImp object;
    IBwCtrl* self = object.Interface();
    // The installer beside the program starts the driver; uninstall stops it.
    EXPECT_EQ(self->lpVtbl->InstallNetFwDriver(self), 0);
    EXPECT_FALSE(drvtest::DriverStatus().empty());
    EXPECT_EQ(self->lpVtbl->SetDriverValue(self, 9), 0);
    EXPECT_EQ(drvtest::DriverStatus()["value"], "9");
    // Updating stops the driver and starts it again: a fresh driver serves.
    EXPECT_EQ(self->lpVtbl->UpdateNetFwDriver(self), 0);
    EXPECT_EQ(drvtest::DriverStatus()["value"], "0");
    EXPECT_EQ(self->lpVtbl->UninstallNetFwDriver(self, 12345), 0);
    EXPECT_TRUE(drvtest::DriverStatus().empty());
    // No driver and an installation that fails: every value request fails.
    plat::SetEnv("VEXNFCTRL_RESULT", "0x80070005");
    uint32_t value = 0;
    EXPECT_EQ(self->lpVtbl->GetDriverValue(self, &value), VEX_E_FAIL);
    plat::SetEnv("VEXNFCTRL_RESULT", "");
}

}  // namespace
