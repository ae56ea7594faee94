// vexnfctl started as a process of its own, as operators start it, for the
// tool's test files: where it and the samples lie, a run's exit code and
// output, a copy of the control library with cache files of its own, and
// the driver stand-in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/daemon.h"
#include "rules/filter_rule.h"

namespace tooltest {

extern const std::string kExe;      // ".exe" on Windows
extern const std::string kLibrary;  // the control library's file name
extern const std::string kSamples;  // samples/, as the tool names it

std::string ProgramFolder();
std::string InProduct(const std::string& name);
std::string Sample(const std::string& name);

// What a program printed into a file: the Windows runtime writes "\n" to
// standard output and error as "\r\n" (text mode).
std::string Printed(const std::string& path);
// The lines of such a file so far.
std::vector<std::string> Lines(const std::string& path);

struct ToolRun {
    uint32_t code = 99;
    std::string out;
    std::string err;
};

// Runs vexnfctl with `args` and waits for its end.
ToolRun Tool(const std::vector<std::string>& args);
std::string Shown(const ToolRun& run);

// A folder with a copy of the control library, so that its cache files are
// the test's: without the installer beside it, it installs no driver.
std::string LibraryCopy(const std::string& name);

bool DeviceOpens();

// The driver for the tests that need one: the stand-in (the daemon
// natively, the kernel image under Wine).
class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.Start());
        ASSERT_TRUE(DeviceOpens());
    }
    drvtest::Daemon daemon_;
};

void WriteRules(const std::string& path, const vex::RuleArray& rules);

// The RuleBuffer with every address field zeroed: they name places in the
// writer's memory, nothing else differs between two writes of one set.
std::string WithoutAddresses(std::string buffer);

// What the driver holds, module by module, read from the device directly
// (the address fields of the buffers zeroed: they name the reader's memory).
std::string DriverRules();

// A rule object as operators write it, with one value in its text replaced.
std::string RuleText(const std::string& from, const std::string& to);

}  // namespace tooltest
