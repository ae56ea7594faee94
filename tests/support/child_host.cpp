/*
 * Starts a helper program beside the running test program and reads its findings from a file. The
 * constructor empties that file before it spawns the process; Value parses the file afresh at each
 * call, and WaitFor polls it until a value appears or the process ends. The process handle stays
 * open until the destructor.
 */
#include "child_host.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_env.h"

#ifndef _WIN32
#include <sys/syscall.h>
#endif

namespace vextest {

namespace {

// Folder and ending both come from the running program's path: with "helper", "/t/bin/a_test"
// gives "/t/bin/helper" and "C:\t\a.exe" gives "C:\t\helper.exe".
std::u16string ProgramPath(const std::string& program) {
    std::u16string self = plat::GetModuleFileName(nullptr);
    std::string ext = self.size() > 4 && self.substr(self.size() - 4) == u".exe" ? ".exe" : "";
    return self.substr(0, self.find_last_of(u"/\\") + 1) + plat::Utf8ToUtf16(program + ext);
}

}  // namespace

ChildHost::ChildHost(const std::string& program, const std::string& tag, const std::vector<std::u16string>& args)
    : out_(ProductDir() + "/" + tag + ".out") {
    std::vector<std::u16string> argv = {ProgramPath(program), plat::Utf8ToUtf16(out_)};
    argv.insert(argv.end(), args.begin(), args.end());
    // Nothing of an earlier run with the same tag may pass for this one's.
    WriteFile(out_, "");
    process_ = plat::SpawnProcess(argv);
    EXPECT_NE(process_, nullptr) << "cannot start " << plat::Utf16ToUtf8(argv[0]);
}

ChildHost::~ChildHost() {
    if (!process_) return;
    uint32_t code = 0;
    if (!plat::WaitProcess(process_, 0, &code)) plat::KillProcess(process_);
    plat::WaitProcess(process_, 30000, &code);
    plat::CloseProcess(process_);
}

std::string ChildHost::Value(const std::string& key) const {
    std::string text = ReadFile(out_);
    size_t at = text.find(key + "=");
    if (at == std::string::npos || (at != 0 && text[at - 1] != '\n')) return {};
    size_t end = text.find('\n', at);
    // A line still lacking its newline may be half written, so it counts as absent.
    if (end == std::string::npos) return {};
    // A Windows child writes its lines in text mode: "\r\n".
    if (end > at && text[end - 1] == '\r') --end;
    // For "pid=42\n" at 0, end is 6: the value starts at 0 + 3 + 1 = 4 and is 6 - 0 - 3 - 1 = 2
    // long.
    return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

std::string ChildHost::WaitFor(const std::string& key) const {
    for (int i = 0; i < 6000; ++i) {
        std::string value = Value(key);
        uint32_t code = 0;
        // Read again, since the host may have written the key between the first read and its end.
        if (!value.empty() || (process_ && plat::WaitProcess(process_, 0, &code))) return Value(key);
        plat::Sleep(10);
    }
    return {};
}

uint32_t ChildHost::End(uint32_t milliseconds) {
    uint32_t code = 99;
    if (process_) plat::WaitProcess(process_, milliseconds, &code);
    return code;
}

bool ChildHost::Kill() {
    uint32_t code = 0;
    return process_ && plat::KillProcess(process_) && plat::WaitProcess(process_, 30000, &code);
}

#ifndef _WIN32
bool FallsAsleepInAWait(const std::function<long()>& task) {
    for (int i = 0; i < 6000; ++i) {
        long id = task();
        std::string text = id ? ReadFile("/proc/" + std::to_string(id) + "/syscall") : "";
        // The file starts with the number of the system call the thread is blocked in; for a
        // running thread it says "running", which strtol turns into 0.
        if (!text.empty() && std::strtol(text.c_str(), nullptr, 10) == SYS_futex) return true;
        plat::Sleep(5);
    }
    return false;
}
#endif

}  // namespace vextest
