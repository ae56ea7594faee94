// Device part of the platform layer on Win32.
#include "platform/device.h"

#include "platform/win32/win32.h"

namespace plat {

// Passes device opening, control requests, buffers and closing on to Win32, with failure shown by
// the return value and details in the system's last error. A handle from OpenDevice serves
// DeviceIoControl and ends with CloseDevice; both refuse kInvalidDevice before the system sees it.
// A buffer from AllocateDeviceBuffer must go back through FreeDeviceBuffer.
DeviceHandle OpenDevice(const std::u16string& name, uint32_t access, uint32_t shareMode,
                        uint32_t disposition, uint32_t attributes) {
    HANDLE handle = ::CreateFileW(reinterpret_cast<const wchar_t*>(name.c_str()), access, shareMode,
                                  nullptr, disposition, attributes, nullptr);
    return reinterpret_cast<DeviceHandle>(handle);  // INVALID_HANDLE_VALUE is -1
}

bool DeviceIoControl(DeviceHandle device, uint32_t code, const void* input, uint32_t inputLength,
                     void* output, uint32_t outputLength, uint32_t* returned) {
    // Cleared before the checks, so that a failed call leaves 0 and not an old count.
    if (returned != nullptr) *returned = 0;
    // -1 is also the current-process pseudo-handle: never pass it on.
    if (device == kInvalidDevice) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Without an OVERLAPPED the count pointer must not be null.
    DWORD count = 0;
    BOOL ok = ::DeviceIoControl(reinterpret_cast<HANDLE>(device), code, const_cast<void*>(input),
                                inputLength, output, outputLength, &count, nullptr);
    if (ok == FALSE) return false;
    if (returned != nullptr) *returned = count;
    return true;
}

void* AllocateDeviceBuffer(size_t size) {
    // VirtualAlloc fails for a size of 0, so an empty request asks for one byte and gets a whole
    // page, zero-filled.
    return ::VirtualAlloc(nullptr, size == 0 ? 1 : size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreeDeviceBuffer(void* buffer) {
    // MEM_RELEASE demands a size of 0 and frees the whole reservation.
    if (buffer != nullptr) ::VirtualFree(buffer, 0, MEM_RELEASE);
}

bool CloseDevice(DeviceHandle device) {
    if (device == kInvalidDevice) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return ::CloseHandle(reinterpret_cast<HANDLE>(device)) != FALSE;
}

}  // namespace plat
