// The kernel-driver service "VexEntBw" that serves the filter-driver
// stand-in's kernel image (vexnfdrv.sys) on Windows, through the service
// control manager.  Used by the installer stand-in and by the tests that
// start and stop the driver themselves.
//
// Each operation returns 0, or a negative result (0x80070000 + the Win32
// error of the call that failed, 0x800705B4 when a wait ran out) and writes
// which call failed with which error to the debugger output, so that a
// person reading an endpoint's log sees why the driver is missing.  Waits
// are bounded (a few seconds).
#pragma once

#include <cstdint>
#include <string>

namespace vexnfctrl {

// The kernel image beside the module that contains `address` (a function
// of that module), as an absolute path.
std::u16string DriverImageBeside(const void* address);

// Creates the service (kernel driver, demand start, the given absolute image
// path; an existing service is pointed at that image), starts it and waits
// until the device opens.  0 when it was running already.
int32_t InstallDriverService(const std::u16string& imagePath);
// Stops the service when it runs and waits until the device is gone; 0 when
// it is not installed.
int32_t StopDriverService();
// Stops and deletes the service and waits until it and the device are gone;
// 0 when it is not installed.
int32_t RemoveDriverService();
// True when the service is installed.
bool DriverServiceInstalled();

}  // namespace vexnfctrl
