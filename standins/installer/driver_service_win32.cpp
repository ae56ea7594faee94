// The kernel-driver service of the filter-driver stand-in: see
// driver_service.h.
#include "driver_service.h"

#include <windows.h>

#include <cstdio>

#include "nfdrv_interface.h"
#include "platform/platform.h"

namespace vexnfctrl {
namespace {

constexpr wchar_t kServiceName[] = L"VexEntBw";
constexpr wchar_t kImageName[] = L"vexnfdrv.sys";
// The filter device's names, tried in this order.
constexpr wchar_t kDeviceName[] = L"" NFDRV_DEVICE_NAME;
constexpr wchar_t kGlobalDeviceName[] = L"" NFDRV_GLOBAL_DEVICE_NAME;
// Equals what FromWin32 gives for ERROR_TIMEOUT (1460 = 0x5B4), so a wait that ran out looks like
// any other Win32 failure.
constexpr int32_t kTimeout = static_cast<int32_t>(0x800705B4u);  // ERROR_TIMEOUT
constexpr DWORD kWaitMilliseconds = 5000;
constexpr DWORD kPollMilliseconds = 10;

// Works because wchar_t is 16 bits wide on Windows. The pointer lives only as long as the string:
// a temporary made from a literal lasts until the end of the full expression, which covers the API
// call it is passed to.
const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Keeps the low 16 bits of the error and sets the top bit, so the result is negative: error 2
// becomes 0x80070002.
int32_t FromWin32(DWORD error) { return static_cast<int32_t>(0x80070000u | (error & 0xFFFFu)); }

// Reports the call that failed and gives its result.
int32_t Failed(const char* call, DWORD error) {
    char text[160];
    std::snprintf(text, sizeof text, "VexNfCtrl: %s of the driver service VexEntBw failed, error %lu\n", call,
                  static_cast<unsigned long>(error));
    plat::OutputDebugStringA(text);
    return FromWin32(error);
}

int32_t TimedOut(const char* what) {
    char text[160];
    std::snprintf(text, sizeof text, "VexNfCtrl: the driver service VexEntBw did not %s within %lu ms\n", what,
                  static_cast<unsigned long>(kWaitMilliseconds));
    plat::OutputDebugStringA(text);
    return kTimeout;
}

// Closes a service control handle when the scope ends.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
    ~ServiceHandle() {
        if (handle_) ::CloseServiceHandle(handle_);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    SC_HANDLE Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

// 0 when the filter device opens under its first name, else the error.
DWORD DeviceOpenError() {
    HANDLE device = ::CreateFileW(kDeviceName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) return ::GetLastError();
    ::CloseHandle(device);
    return 0;
}

// Polls until `done` holds; false when the wait ran out.
template <class Done>
bool WaitUntil(const Done& done) {
    for (DWORD waited = 0;; waited += kPollMilliseconds) {
        if (done()) return true;
        if (waited >= kWaitMilliseconds) return false;
        ::Sleep(kPollMilliseconds);
    }
}

bool DevicesGone() {
    auto missing = [](const wchar_t* name) {
        HANDLE device = ::CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (device == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
        ::CloseHandle(device);
        return false;
    };
    return missing(kDeviceName) && missing(kGlobalDeviceName);
}

// The service control manager; null after reporting the failure in *result.
SC_HANDLE OpenManager(DWORD access, int32_t* result) {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, access);
    if (!manager) *result = Failed("OpenSCManagerW", ::GetLastError());
    return manager;
}

// Stops an open service and waits until it and the device are gone.
int32_t Stop(SC_HANDLE service) {
    SERVICE_STATUS status{};
    // A service that is still starting or stopping cannot take the control
    // yet (1061); Wine's service host may answer a broken pipe (109) while
    // the service changes state: asked again until the wait runs out.
    DWORD error = 0;
    // Ends on success or on an error that waiting will not cure; only the two passing errors are
    // asked again.
    const bool answered = WaitUntil([&] {
        error = ::ControlService(service, SERVICE_CONTROL_STOP, &status) ? 0 : ::GetLastError();
        return error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL && error != ERROR_BROKEN_PIPE;
    });
    // The log line names the state the service is stuck in, or 0 when even the query fails. The
    // result carries the last control error, for example 0x80070425 for 1061, not the timeout
    // code.
    if (!answered) {
        char call[64];
        std::snprintf(call, sizeof call, "ControlService(stop) in state %lu",
                      ::QueryServiceStatus(service, &status) ? static_cast<unsigned long>(status.dwCurrentState) : 0ul);
        return Failed(call, error);
    }
    // A service that is not running is no failure: the waits below still confirm that it is
    // stopped and its device gone.
    if (error != 0 && error != ERROR_SERVICE_NOT_ACTIVE) return Failed("ControlService(stop)", error);
    bool stopped = WaitUntil([&] {
        return ::QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
    });
    if (!stopped) return TimedOut("stop");
    if (!WaitUntil(DevicesGone)) return TimedOut("remove its device");
    return 0;
}

}  // namespace

std::u16string DriverImageBeside(const void* address) {
    HMODULE module = nullptr;
    // The reference count stays unchanged, so the module handle must not be freed here.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module))
        return {};
    wchar_t path[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(module, path, MAX_PATH);
    // A return equal to the buffer size means a truncated path. The empty result is then refused
    // by InstallDriverService.
    if (n == 0 || n >= MAX_PATH) return {};
    std::wstring image(path, n);
    // Keeps everything up to and including the last separator: "C:\a\b.dll" gives "C:\a\" plus the
    // image name.
    image = image.substr(0, image.find_last_of(L"\\/") + 1) + kImageName;
    return std::u16string(image.begin(), image.end());
}

int32_t InstallDriverService(const std::u16string& imagePath) {
    DWORD attributes = ::GetFileAttributesW(W(imagePath));
    // Checked before the service is touched, so a missing image leaves an existing configuration
    // as it was.
    if (imagePath.empty() || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        std::string text = "VexNfCtrl: the driver image " + plat::Utf16ToUtf8(imagePath) + " is missing\n";
        plat::OutputDebugStringA(text.c_str());
        return FromWin32(ERROR_FILE_NOT_FOUND);
    }
    int32_t result = 0;
    ServiceHandle manager(OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE, &result));
    if (!manager) return result;
    ServiceHandle service(::CreateServiceW(manager.Get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                           SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           W(imagePath), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        DWORD error = ::GetLastError();
        if (error != ERROR_SERVICE_EXISTS) return Failed("CreateServiceW", error);
        // Installed before: make sure it loads this image.
        ServiceHandle existing(::OpenServiceW(manager.Get(), kServiceName, SERVICE_ALL_ACCESS));
        if (!existing) return Failed("OpenServiceW", ::GetLastError());
        if (!::ChangeServiceConfigW(existing.Get(), SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                    SERVICE_ERROR_NORMAL, W(imagePath), nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr))
            return Failed("ChangeServiceConfigW", ::GetLastError());
        // An already running service counts as started; the wait for the device below applies to
        // it too.
        if (!::StartServiceW(existing.Get(), 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
            return Failed("StartServiceW", ::GetLastError());
    } else if (!::StartServiceW(service.Get(), 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        return Failed("StartServiceW", ::GetLastError());
    }
    DWORD openError = 0;
    if (!WaitUntil([&] { return (openError = DeviceOpenError()) == 0; })) {
        // openError holds the last attempt. A device that never appeared is a timeout; one that
        // exists but refuses to open reports its own error.
        if (openError != ERROR_FILE_NOT_FOUND) return Failed("opening the device", openError);
        return TimedOut("create its device");
    }
    return 0;
}

int32_t StopDriverService() {
    int32_t result = 0;
    ServiceHandle manager(OpenManager(SC_MANAGER_CONNECT, &result));
    if (!manager) return result;
    ServiceHandle service(::OpenServiceW(manager.Get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) {
        DWORD error = ::GetLastError();
        return error == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : Failed("OpenServiceW", error);
    }
    return Stop(service.Get());
}

int32_t RemoveDriverService() {
    int32_t result = 0;
    ServiceHandle manager(OpenManager(SC_MANAGER_CONNECT, &result));
    if (!manager) return result;
    {
        ServiceHandle service(::OpenServiceW(manager.Get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
        if (!service) {
            DWORD error = ::GetLastError();
            return error == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : Failed("OpenServiceW", error);
        }
        result = Stop(service.Get());
        // A driver that could not be stopped stays installed.
        if (result < 0) return result;
        // A service already marked for deletion is as good as deleted here; only the wait remains.
        if (!::DeleteService(service.Get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
            return Failed("DeleteService", ::GetLastError());
    }
    // The service goes once its last handle is closed.
    if (!WaitUntil([] { return !DriverServiceInstalled(); })) return TimedOut("go away");
    return 0;
}

// Asks by opening the service with query rights alone; every failure to open gives false.
bool DriverServiceInstalled() {
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return false;
    ServiceHandle service(::OpenServiceW(manager.Get(), kServiceName, SERVICE_QUERY_STATUS));
    return static_cast<bool>(service);
}

}  // namespace vexnfctrl
