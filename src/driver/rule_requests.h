// The rule requests of the module rule operations, sent through the object's
// device channel: a merged rule set, the clearing of every rule, one module's
// rules read back.  The rule operations choose what to send; what is said
// about each request is said here, beside the request.
#pragma once

#include <cstdint>

#include "driver/device_channel.h"
#include "platform/device.h"

namespace vex {

// The four kinds of push: each has messages of its own.
enum class PushKind {
    kAll,       // after a module's rules changed (slot 11, the super module's white list)
    kCreation,  // when the control object is created: the merged set is dumped to the log first
    kUpdate,    // after SetModuleRules stored a module's rules
    kRepush,    // every module again, after a module was cleared or for no module; an empty set clears with no input
};

// Opens the device for a push (installing the driver when it is missing);
// false, logged, when it cannot be opened.
bool OpenDeviceForPush(DeviceChannel& device);

// The message of a push whose merged set could not be built.
void LogMergeFailed(PushKind kind);

// Sends a merged set: `request` built from it, or for a push of kind kRepush
// whose set is `empty`, the clearing request with no input.  The request's
// result; VEX_E_FAIL when the handle was closed or the request failed.  A
// request that failed because the device went away is sent once more on a
// handle opened afresh, and only that second outcome counts.
int32_t SendRuleSet(DeviceChannel& device, PushKind kind, const SetRulesRequest& request, bool empty);

// True when a push of this kind sends an empty set as the clearing request
// (no input) rather than as a set-rules request of its own.
inline bool ClearsWithNoInput(PushKind kind) { return kind == PushKind::kRepush; }

// Reads the driver's rules of module `moduleId` into `buffer` and cleans
// them for the caller (CleanRulesData): its result, with the rule count in
// *count; VEX_E_FAIL when the device cannot be opened or was closed.
int32_t ReadDriverModuleRules(DeviceChannel& device, void* buffer, uint32_t size, uint32_t moduleId,
                              uint32_t* count);

// The set-rules request with no input, which empties the driver's set, on
// `handle`; false with the system's error kept as the last error.
bool SendClearRequest(plat::DeviceHandle handle);

}  // namespace vex
