// The six small driver values: one fixed-size request each through the
// device channel's request pattern.
#include "driver/driver_state.h"
#include "support/log.h"

namespace vex {

namespace {

// SetSuperBlock and GetSuperBlock pass this constant as the length of the caller's struct; were it
// larger than the struct, a request would reach past the end of the block.
static_assert(sizeof(VEX_SUPER_BLOCK) == NFDRV_SUPER_BLOCK_SIZE, "super block layout");

// Sends one request; *succeeded tells whether it succeeded.  The pattern's
// two early failures log the line number only.
DeviceChannel::Status Send(DeviceChannel& channel, uint32_t code, const void* input, uint32_t inputLength,
                           void* output, uint32_t outputLength, bool* succeeded) {
    // kSent tells only that the request ran on a handle. Whether the device call succeeded comes
    // back in *succeeded, so a caller needs both to tell a failed request from one that was not
    // sent.
    DeviceChannel::Status status = channel.Request(
        [&](plat::DeviceHandle handle) {
            uint32_t returned = 0;  // not looked at
            return plat::DeviceIoControl(handle, code, input, inputLength, output, outputLength, &returned);
        },
        succeeded);
    // The printed line number is all that tells these two failures apart in the log, so each keeps
    // a line of its own.
    if (status == DeviceChannel::Status::kNoDevice) VEX_LOG_ERROR(u"%u\n", __LINE__);
    if (status == DeviceChannel::Status::kClosed) VEX_LOG_ERROR(u"%u\n", __LINE__);
    return status;
}

int32_t Run(DeviceChannel& channel, uint32_t code, const void* input, uint32_t inputLength, void* output,
            uint32_t outputLength) {
    bool succeeded = false;
    Send(channel, code, input, inputLength, output, outputLength, &succeeded);
    return succeeded ? 0 : VEX_E_FAIL;
}

}  // namespace

int32_t GetDriverValue64(DeviceChannel& channel, void* out8) {
    return Run(channel, NFDRV_IOCTL_GET_VALUE64, nullptr, 0, out8, 8);
}

int32_t SetDriverValue(DeviceChannel& channel, uint32_t value) {
    return Run(channel, NFDRV_IOCTL_SET_VALUE, &value, sizeof value, nullptr, 0);
}

int32_t GetDriverValue(DeviceChannel& channel, uint32_t* out) {
    return Run(channel, NFDRV_IOCTL_GET_VALUE, nullptr, 0, out, sizeof(uint32_t));
}

int32_t SetSuperBlock(DeviceChannel& channel, const VEX_SUPER_BLOCK* block) {
    // Calls Send rather than Run because it needs the status: the outcome is logged, as 1 or 0,
    // only for a request that was sent, since Send has already logged the other failures.
    bool succeeded = false;
    if (Send(channel, NFDRV_IOCTL_SET_SUPER, block, NFDRV_SUPER_BLOCK_SIZE, nullptr, 0, &succeeded) ==
        DeviceChannel::Status::kSent)
        VEX_LOG_INFO(u"%u set super:%d", __LINE__, succeeded ? 1 : 0);
    return succeeded ? 0 : VEX_E_FAIL;
}

int32_t GetSuperBlock(DeviceChannel& channel, VEX_SUPER_BLOCK* out) {
    return Run(channel, NFDRV_IOCTL_GET_SUPER, nullptr, 0, out, NFDRV_SUPER_BLOCK_SIZE);
}

int32_t SetDriverValue2(DeviceChannel& channel, uint32_t value) {
    return Run(channel, NFDRV_IOCTL_SET_VALUE2, &value, sizeof value, nullptr, 0);
}

}  // namespace vex
