// Platform layer, device part: opening a device, buffered device control
// requests and closing, as CreateFileW / DeviceIoControl / CloseHandle do
// them, with their error numbers in the last error.
//
// Win32: the system calls.  POSIX: every device name is a Unix-domain socket
// in the device folder (setting VEX_DEVICE_DIR, else /run/vexnf-devices
// for root, $XDG_RUNTIME_DIR/vexnf-devices for other accounts with a
// private runtime folder, /tmp/vexnf-devices-<uid> as the last resort:
// posix/private_folder.h) served by a driver stand-in; a request whose
// driver went away fails with error 6, as one on an invalid handle does.  A
// device folder of another user, or one that others may write to, is
// refused with 5 (LastRefusalCause() and the debugger output name it).
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace plat {

// A device handle; kInvalidDevice (-1, INVALID_HANDLE_VALUE) when invalid.
using DeviceHandle = intptr_t;
constexpr DeviceHandle kInvalidDevice = -1;

// Access, sharing, disposition and attribute values, as Win32 numbers them.
enum : uint32_t {
    kGenericRead = 0x80000000u,
    kGenericWrite = 0x40000000u,
    kFileShareRead = 1,
    kFileShareWrite = 2,
    kOpenExisting = 3,
    kFileAttributeNormal = 0x80,
};

// Opens an existing device by its Win32 name ("\\.\Name").  Returns the
// handle, or kInvalidDevice with the last error (2 when no such device).
DeviceHandle OpenDevice(const std::u16string& name, uint32_t access, uint32_t shareMode,
                        uint32_t disposition, uint32_t attributes);

// One synchronous buffered control request.  `returned` may be null; it
// gets 0 on failure.  On failure returns false with the last error: 6 for an
// invalid or lost handle, 998 for input that cannot be read (missing with a
// nonzero length, or not mapped), 1784 for output that cannot be written,
// or the driver's error.
bool DeviceIoControl(DeviceHandle device, uint32_t code, const void* input, uint32_t inputLength,
                     void* output, uint32_t outputLength, uint32_t* returned);

// Memory for the input of large requests that the device takes with no copy
// on the caller's side (POSIX: the pages of a shared memory file the driver
// copies from; Windows: ordinary pages, the I/O manager copies from them).
// Zero-filled, at least 1 byte; null when it cannot be made.  Free it with
// FreeDeviceBuffer (null is allowed), never while a request reads it.
void* AllocateDeviceBuffer(size_t size);
void FreeDeviceBuffer(void* buffer);

// Closes a device handle; false with error 6 for an invalid one.
bool CloseDevice(DeviceHandle device);

struct DeviceTraits {
    using Value = DeviceHandle;
    static constexpr Value kInvalid = kInvalidDevice;
    static void Close(Value device) { CloseDevice(device); }
};
// Sole owner of a device handle (UniqueHandle in platform.h).
using OwnedDevice = UniqueHandle<DeviceTraits>;

}  // namespace plat
