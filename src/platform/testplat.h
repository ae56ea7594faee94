// Platform services that only tests, benchmarks, fuzzers, tools and
// stand-ins use: child processes, the environment, temporary folders.  They
// live in a library of their own (vexnf_testplat) that the control library
// does not link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace plat {

// Child processes (test hosts, the driver stand-in daemon).  A Process is
// null when invalid.
using Process = void*;
// Starts argv[0] with the given arguments; with newGroup the child gets a
// process group of its own (POSIX) / a new process group (Win32).  Null with
// the last error (2 on POSIX) when it cannot be started.
// With outputFile and errorFile (both or neither), the child's standard
// output and standard error are written to the two files (created, or
// emptied when they exist; they may be one file).
Process SpawnProcessWith(const std::vector<std::u16string>& argv, bool newGroup, const std::u16string* outputFile,
                         const std::u16string* errorFile);
inline Process SpawnProcess(const std::vector<std::u16string>& argv, bool newGroup = false) {
    return SpawnProcessWith(argv, newGroup, nullptr, nullptr);
}
inline Process SpawnProcessToFiles(const std::vector<std::u16string>& argv, const std::u16string& outputFile,
                                   const std::u16string& errorFile) {
    return SpawnProcessWith(argv, false, &outputFile, &errorFile);
}
// Waits up to `milliseconds`; true when the process ended (exit code stored).
bool WaitProcess(Process process, uint32_t milliseconds, uint32_t* exitCode);
// Ends the process at once (SIGKILL / TerminateProcess).
bool KillProcess(Process process);
void CloseProcess(Process process);
// The system's id of a child process.
uint32_t ProcessId(Process process);

// Sets an environment variable of this process (for test hosts).
void SetEnv(const char* name, const std::string& value);
// A new folder under the system's temporary folder; UTF-8 path.
std::string MakeTempFolder(const char* prefix);
// Creates the folder and any missing parents; true when it exists after.
bool CreateFolders(const std::u16string& path);
// Removes the folder with everything in it (links are removed, not
// followed); true when it is gone.
bool RemoveTree(const std::u16string& path);

}  // namespace plat
