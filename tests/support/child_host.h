// A helper program that a test starts as a process of its own (the other
// process of a cross-process case).  It is a program beside the test
// program, called with the path of a file first, into which it writes its
// findings as "key=value" lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/testplat.h"

namespace vextest {

class ChildHost {
public:
    // Starts `program` (".exe" added in the Windows build) with the findings
    // file <product folder>/<tag>.out and `args`.
    ChildHost(const std::string& program, const std::string& tag, const std::vector<std::u16string>& args);
    // Kills the process if it still runs.
    ~ChildHost();
    ChildHost(const ChildHost&) = delete;
    ChildHost& operator=(const ChildHost&) = delete;

    bool Started() const { return process_ != nullptr; }
    // The value of `key`, or "" while the host has not written it.
    std::string Value(const std::string& key) const;
    // Waits until the host has written `key` (or ended); its value.
    std::string WaitFor(const std::string& key) const;
    // Waits up to `milliseconds` for the end of the host; its exit code (99
    // when it does not end).
    uint32_t End(uint32_t milliseconds);
    // Ends the host at once and waits for its end.
    bool Kill();

private:
    std::string out_;
    plat::Process process_ = nullptr;
};

#ifndef _WIN32
// Waits until the thread task() names (0 while unknown; a single-threaded
// child's process id names its thread) sleeps in a futex call, that is
// inside its wait; false when it never gets there.  Win32 shows no other
// thread's wait.
bool FallsAsleepInAWait(const std::function<long()>& task);
#endif

}  // namespace vextest
