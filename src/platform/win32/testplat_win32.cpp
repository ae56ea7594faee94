// Win32 backend of the platform services for tests, tools and stand-ins.
#include "platform/win32/win32.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/testplat.h"

namespace plat {

using win32::U;
using win32::W;

void SetEnv(const char* name, const std::string& value) {
    // The name is widened byte by byte and so has to be ASCII, while the value is read as UTF-8
    // and converted.
    std::wstring wname(name, name + strlen(name));
    std::u16string v = Utf8ToUtf16(value);
    SetEnvironmentVariableW(wname.c_str(), W(v));
    // Keep the C runtime's copy in step, for getenv users.
    std::string entry = std::string(name) + "=" + value;
    _putenv(entry.c_str());
}

std::string MakeTempFolder(const char* prefix) {
    wchar_t base[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0) return {};
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::wstring p(base);
        // The Windows temp path ends in a backslash, so the name is appended directly. With prefix
        // "t", process 1234 and tick count 5000 the first try is t1234-5000, the next t1234-5001
        // if the tick count has not moved.
        std::string suffix = std::string(prefix) + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount() + attempt);
        p.append(suffix.begin(), suffix.end());
        // Creation fails on an existing name, so success means the folder is new and belongs to
        // this call.
        if (CreateDirectoryW(p.c_str(), nullptr)) return Utf16ToUtf8(U(p.c_str()));
    }
    return {};
}

bool CreateFolders(const std::u16string& path) {
    std::u16string p = path;
    for (char16_t& c : p)
        if (c == u'/') c = u'\\';
    // Starting at 3 steps over a drive root such as C:\. For C:\a\b the loop creates C:\a at i = 4
    // and C:\a\b at i = 6, parents first.
    for (size_t i = 3; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == u'\\') CreateDirectoryW(W(p.substr(0, i)), nullptr);
    }
    // Creation results are ignored because existing folders fail there; the final state decides,
    // so a file at this path gives false.
    DWORD attributes = GetFileAttributesW(W(p));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool RemoveTree(const std::u16string& path) {
    std::u16string p = path;
    for (char16_t& c : p)
        if (c == u'/') c = u'\\';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(W(p + u"\\*"), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::u16string name = U(found.cFileName);
            if (name == u"." || name == u"..") continue;
            std::u16string child = p + u"\\" + name;
            // Junctions and directory links are not entered, so the contents of their targets stay
            // untouched.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                RemoveTree(child);
            } else {
                // DeleteFileW refuses a read-only file, so its attributes are reset first.
                SetFileAttributesW(W(child), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(W(child));
            }
        } while (FindNextFileW(search, &found));
        // An open search handle keeps the folder in use, so it is closed before the folder is
        // removed.
        FindClose(search);
    }
    RemoveDirectoryW(W(p));
    // A path that never existed also counts as removed; anything left in a subfolder keeps its
    // parents in place and gives false.
    return GetFileAttributesW(W(p)) == INVALID_FILE_ATTRIBUTES;
}

namespace {

// A file the child inherits as a standard handle; INVALID_HANDLE_VALUE when
// it cannot be made.
HANDLE InheritableFile(const std::u16string& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Append-only access sends each write to the end of the file, so output and error can share it
    // without overwriting each other. An existing file is emptied.
    return CreateFileW(W(path), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Starts the child; with output files (both given) its standard output and
// error go to them, and the child inherits this process's inheritable
// handles (the two files among them).
Process SpawnProcessWith(const std::vector<std::u16string>& argv, bool newGroup, const std::u16string* outputFile,
                         const std::u16string* errorFile) {
    if (argv.empty()) return nullptr;
    std::wstring command;
    for (const auto& a : argv) {
        if (!command.empty()) command += L' ';
        command += L'"';
        command += W(a);
        command += L'"';
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE output = INVALID_HANDLE_VALUE, error = INVALID_HANDLE_VALUE;
    if (outputFile) {
        output = InheritableFile(*outputFile);
        // Equal paths share one handle, which is why the clean-up compares the two before closing
        // the second.
        error = *errorFile == *outputFile ? output : InheritableFile(*errorFile);
        if (output == INVALID_HANDLE_VALUE || error == INVALID_HANDLE_VALUE) {
            DWORD failure = ::GetLastError();
            if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
            if (error != INVALID_HANDLE_VALUE && error != output) ::CloseHandle(error);
            ::SetLastError(failure);
            return nullptr;
        }
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = output;
        startup.hStdError = error;
    }
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer. Handles
    // are inherited only when output files are given.
    const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, outputFile ? TRUE : FALSE,
                                        newGroup ? CREATE_NEW_PROCESS_GROUP : 0, nullptr, nullptr, &startup, &info);
    // Saved before the handles are closed, since those calls can change the last error the caller
    // reads.
    const DWORD failure = ::GetLastError();
    // The child holds its own inherited copies, so these are closed whether or not it started.
    if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
    if (error != INVALID_HANDLE_VALUE && error != output) ::CloseHandle(error);
    if (!started) {
        ::SetLastError(failure);
        return nullptr;
    }
    ::CloseHandle(info.hThread);
    // The caller owns this handle and gives it back through CloseProcess.
    return info.hProcess;
}


bool WaitProcess(Process process, uint32_t milliseconds, uint32_t* exitCode) {
    // A timeout and a failed wait both give false and leave exitCode unwritten; 0 milliseconds
    // only polls.
    if (::WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    if (exitCode) *exitCode = code;
    return true;
}

// Termination is only requested here; WaitProcess tells when the process has ended, and reports
// 137 if this call ended it.
bool KillProcess(Process process) { return TerminateProcess(process, 137) != FALSE; }
void CloseProcess(Process process) {
    if (process) ::CloseHandle(process);
}
uint32_t ProcessId(Process process) { return GetProcessId(process); }

}  // namespace plat
