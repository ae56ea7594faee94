// The six small driver values of the control interface (slots 5 to 10).
#pragma once

#include <cstdint>

#include "VEXNfDrvCtrlIO.h"
#include "driver/device_channel.h"

namespace vex {

// --- Driver values (control interface slots 5 to 10) ------------------------
// Each is one request through the channel's request pattern: 0 when it
// succeeded, VEX_E_FAIL otherwise.  Pointers go to the request as they are.
int32_t GetDriverValue64(DeviceChannel& channel, void* out8);
int32_t SetDriverValue(DeviceChannel& channel, uint32_t value);
int32_t GetDriverValue(DeviceChannel& channel, uint32_t* out);
int32_t SetSuperBlock(DeviceChannel& channel, const VEX_SUPER_BLOCK* block);
int32_t GetSuperBlock(DeviceChannel& channel, VEX_SUPER_BLOCK* out);
int32_t SetDriverValue2(DeviceChannel& channel, uint32_t value);

}  // namespace vex
