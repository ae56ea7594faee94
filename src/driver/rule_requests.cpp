// Rule requests of the module rule operations, with their messages.
#include "driver/rule_requests.h"

#include "VEXNfDrvCtrlIO.h"
#include "nfdrv_interface.h"
#include "platform/platform.h"
#include "rules/rule_buffer.h"
#include "support/log.h"

namespace vex {

// The handle is only tested here, not kept: the request that follows takes its handle from the
// channel again, so its sender must still check the status.
bool OpenDeviceForPush(DeviceChannel& device) {
    if (device.GetDevice() != plat::kInvalidDevice) return true;
    VEX_LOG_ERROR(u"%u get nf device error\n", __LINE__);
    return false;
}

void LogMergeFailed(PushKind kind) {
    switch (kind) {
    case PushKind::kAll:
    case PushKind::kRepush:
        VEX_LOG_ERROR(u"%u concatenate all module filter rules error\n", __LINE__);
        break;
    case PushKind::kCreation:
        VEX_LOG_ERROR(u"%u concatenate filter rules error\n", __LINE__);
        break;
    case PushKind::kUpdate:
        VEX_LOG_ERROR(u"%u concatenate total filter rules error\n", __LINE__);
        break;
    }
}

namespace {

// The handle was closed between opening and the request.
void LogHandleGone(PushKind kind) {
    // The grouping differs from LogMergeFailed: here kRepush shares its message with kUpdate, not
    // with kAll. Without a default case, a kind added to PushKind logs nothing until it gets a
    // case in both.
    switch (kind) {
    case PushKind::kAll:
        VEX_LOG_ERROR(u"%u nf device is not loaded\n", __LINE__);
        break;
    case PushKind::kCreation:
        VEX_LOG_ERROR(u"%u invalid device handle\n", __LINE__);
        break;
    case PushKind::kUpdate:
    case PushKind::kRepush:
        VEX_LOG_ERROR(u"%u load nf device error\n", __LINE__);
        break;
    }
}

// The set-rules request failed (its own message came first).
void LogSetFailed(PushKind kind) {
    if (kind == PushKind::kAll || kind == PushKind::kCreation)
        VEX_LOG_ERROR(u"%u set filter rules to nf error\n", __LINE__);
    else
        VEX_LOG_ERROR(u"%u set filter rules error\n", __LINE__);
}

}  // namespace

bool SendClearRequest(plat::DeviceHandle handle) {
    uint32_t returned = 0;
    // Nothing may run between this call and the return, because the callers log the last error it
    // leaves.
    return plat::DeviceIoControl(handle, NFDRV_IOCTL_SET_RULES, nullptr, 0, nullptr, 0, &returned);
}

int32_t SendRuleSet(DeviceChannel& device, PushKind kind, const SetRulesRequest& request, bool empty) {
    int32_t result = VEX_S_OK;
    bool succeeded = false;
    // Sent once more on a fresh handle when the device went away under the
    // old one (a driver restarted since the last push): the request replaces
    // the driver's whole set (or empties it), so a driver that took the
    // first one already ends up with the same set, and one that lost it, or
    // was started without rules, gets it now rather than at some later push.
    // No other request is sent again: of no other does the driver's contract
    // say that taking it twice is taking it once (what it does with the
    // small values and the super block it is given is its own).
    const DeviceChannel::Status status = device.Request(
        [&](plat::DeviceHandle handle) {
            // Only the request's own error may close the device afterwards.
            plat::SetLastError(plat::kErrorSuccess);
            // The logger keeps the last error, on which the channel decides.
            if (empty && ClearsWithNoInput(kind)) {
                result = SendClearRequest(handle) ? VEX_S_OK : VEX_E_FAIL;
                if (result == VEX_S_OK) return true;
                VEX_LOG_ERROR(u"%u call nf function error:%u\n", __LINE__, plat::GetLastError());
                return false;
            }
            result = request.Send(handle);
            if (result >= 0) return true;
            LogSetFailed(kind);
            return false;
        },
        &succeeded, DeviceChannel::OnGone::kSendAgain);
    if (status != DeviceChannel::Status::kSent) {
        LogHandleGone(kind);
        return VEX_E_FAIL;
    }
    return result;
}

int32_t ReadDriverModuleRules(DeviceChannel& device, void* buffer, uint32_t size, uint32_t moduleId,
                              uint32_t* count) {
    *count = 0;
    if (device.GetDevice() == plat::kInvalidDevice) {
        VEX_LOG_INFO(u"%u get nf device error\n", __LINE__);
        return VEX_E_FAIL;
    }
    // Starts as a failure, so only a completed CleanRulesData can turn it into a success.
    int32_t result = VEX_E_FAIL;
    bool succeeded = false;
    const DeviceChannel::Status status = device.Request(
        [&](plat::DeviceHandle handle) {
            plat::SetLastError(plat::kErrorSuccess);
            // Starts at 0 so that a read which fails without setting it gives CleanRulesData a
            // length of 0, not an undefined one.
            uint32_t bytes = 0;
            ReadModuleRules(handle, buffer, size, &bytes, moduleId);  // kept: its result is not looked at
            // Must be taken before CleanRulesData, whose own calls may change the last error; the
            // value is put back below for the channel.
            const uint32_t requestError = plat::GetLastError();
            result = CleanRulesData(buffer, bytes, moduleId, count);
            // The device is dropped on the request's own error only.
            plat::SetLastError(requestError);
            return result >= 0;
        },
        &succeeded);
    if (status != DeviceChannel::Status::kSent) {
        VEX_LOG_INFO(u"%u get nf device error\n", __LINE__);
        return VEX_E_FAIL;
    }
    return result;
}

}  // namespace vex
