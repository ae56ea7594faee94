// The filter-driver stand-in as Windows tests run it: the kernel image
// under the kernel-driver service, started fresh by Start and removed when
// the fixture ends.
#include <cstdint>
#include <cstdio>
#include <string>

#include "daemon.h"
#include "driver/device_channel.h"
#include "driver_service.h"
#include "nfdrv_kernel.h"
#include "platform/device.h"

namespace drvtest {
namespace {

// vexnfdrv.sys in the test program's folder or one above it (test programs
// may live one folder below the others, as bin/noinstaller).
std::u16string ImagePath() {
    std::u16string folder = plat::GetModuleFileName(plat::SelfModule());
    for (int up = 0; up < 3; ++up) {
        size_t slash = folder.find_last_of(u"\\/");
        if (slash == std::u16string::npos) break;
        folder.resize(slash);
        std::u16string image = folder + u"\\vexnfdrv.sys";
        if (std::FILE* file = plat::OpenFile(image, "rb")) {
            std::fclose(file);
            return image;
        }
    }
    return {};
}

// One private request of the kernel image on a handle of its own.
bool Ask(uint32_t code, const void* input, uint32_t inputLength, void* output, uint32_t outputLength,
         uint32_t* returned) {
    plat::OwnedDevice device(plat::OpenDevice(vex::driver::kDeviceName, plat::kGenericRead,
                                              plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                                              plat::kFileAttributeNormal));
    return device && plat::DeviceIoControl(device.Get(), code, input, inputLength, output, outputLength, returned);
}

bool Fault(uint32_t code) { return Ask(NFDRV_IOCTL_FAULT, &code, sizeof code, nullptr, 0, nullptr); }

}  // namespace

std::map<std::string, std::string> DriverStatus() {
    std::string text(64 * 1024, '\0');
    uint32_t returned = 0;
    if (!Ask(NFDRV_IOCTL_STATUS, nullptr, 0, &text[0], static_cast<uint32_t>(text.size()), &returned)) return {};
    text.resize(returned);
    return StatusFromText(text);
}

bool DeviceNameExists(const char16_t* deviceName) {
    plat::OwnedDevice device(plat::OpenDevice(deviceName, plat::kGenericRead,
                                              plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                                              plat::kFileAttributeNormal));
    return device || plat::GetLastError() != plat::kErrorFileNotFound;
}

Daemon::~Daemon() {
    if (running_) vexnfctrl::RemoveDriverService();
}

bool Daemon::Start(const std::string& loseOnCode) {
    running_ = true;
    if (vexnfctrl::RemoveDriverService() < 0) return false;
    if (vexnfctrl::InstallDriverService(ImagePath()) < 0) return false;
    if (loseOnCode.empty()) return true;
    return Fault(static_cast<uint32_t>(std::stoul(loseOnCode, nullptr, 0)));
}

void Daemon::Kill() {
    if (running_) Fault(0);
}

bool Daemon::Terminate() {
    if (!running_) return false;
    running_ = false;
    return vexnfctrl::RemoveDriverService() == 0 && !DeviceNameExists(vex::driver::kDeviceName) &&
           !DeviceNameExists(vex::driver::kGlobalDeviceName);
}

bool Daemon::Stop() {
    return running_ && vexnfctrl::StopDriverService() == 0 && !DeviceNameExists(vex::driver::kDeviceName);
}

bool Daemon::Resume() { return running_ && vexnfctrl::InstallDriverService(ImagePath()) == 0; }

}  // namespace drvtest
