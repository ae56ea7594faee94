// The device channel with no filter device present (both builds).
#include <gtest/gtest.h>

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
        vextest::LogCapture log;
        EXPECT_EQ(c.call(channel, &value, value64, &block), VEX_E_FAIL) << c.name;
        EXPECT_TRUE(HasLine(log.Text(), 35, "[0-9]+")) << c.name;
        EXPECT_FALSE(log.Contains("set super")) << c.name << ": no request, no outcome";
    }
    EXPECT_EQ(installs, 6);
}

TEST(NoDevice, ClearFirewallRulesFails) {
    vextest::LogCapture log;
    EXPECT_EQ(vex::ClearFirewallRules(), VEX_E_FAIL);
    EXPECT_TRUE(HasLine(log.Text(), 35, "[0-9]+"));
    EXPECT_FALSE(log.Contains("nf already open"));
}

}  // namespace
