// What the library sends to the filter driver: the device names and the
// control codes with their transfer sizes.  The stand-in driver core uses the
// same numbers (standins/nfdriver/nfdrv_core.h).
#pragma once

#include <cstdint>

namespace vex::driver {

// Tried in this order.
constexpr const char16_t* kDeviceName = u"\\\\.\\VexEntBw";
constexpr const char16_t* kGlobalDeviceName = u"\\\\.\\Global\\VexEntBw";

// Device type 0x8328, buffered; bits 14-15 give the access the code needs.
constexpr uint32_t kIoctlGetValue64 = 0x83282180u;  // out: 8 bytes
constexpr uint32_t kIoctlSetValue = 0x8328A184u;    // in: 4 bytes
constexpr uint32_t kIoctlGetValue = 0x83282188u;    // out: 4 bytes
constexpr uint32_t kIoctlSetSuper = 0x8328A198u;    // in: 28-byte super block
constexpr uint32_t kIoctlGetSuper = 0x8328219Cu;    // out: 28-byte super block
constexpr uint32_t kIoctlSetValue2 = 0x8328A1A0u;   // in: 4 bytes
constexpr uint32_t kIoctlSetRules = 0x8328A1B0u;    // in: a RuleBuffer, or nothing
constexpr uint32_t kIoctlReadModule = 0x832821B4u;  // in: 4-byte ModuleId; out: RuleBuffer

constexpr uint32_t kSuperBlockSize = 28;

}  // namespace vex::driver
