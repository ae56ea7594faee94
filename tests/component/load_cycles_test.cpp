// The library in a host that loads and frees it again and again: each cycle
// loads the library beside this program, creates the control object, sets a
// module's rules (a push to the driver stand-in), reads them back, destroys
// the object, clears the driver through ClearFirewallRules and frees the
// library.  No handle (Windows: any kernel handle of the process, counted
// through NtQuerySystemInformation, as Wine's GetProcessHandleCount answers
// 0; POSIX: open file descriptors) and no thread may be left from one cycle
// to the next; the private bytes are printed.  POSIX: the GNU loader keeps
// the library loaded after dlclose (the C++ runtime's unique symbols), so
// the test skips there once it has seen that.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "daemon.h"
#include "platform/testplat.h"
#include "store/store_test_util.h"
#include "support/test_env.h"

namespace {

// What the process holds at one moment.
struct Census {
    long handles = -1;
    long threads = -1;
    long privateKb = -1;  // -1 where the system does not say
};

#ifdef _WIN32
using Library = HMODULE;

// The process's kernel handles, from the system's handle table.
long CountHandles() {
    struct Entry {  // one row of the table (SystemHandleInformation)
        ULONG ownerPid;
        BYTE objectType;
        BYTE flags;
        USHORT value;
        PVOID object;
        ULONG access;
    };
    using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return -1;
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    std::vector<uint8_t> table(1 << 16);
    for (;;) {
        ULONG needed = 0;
        LONG status = query(kSystemHandleInformation, table.data(), static_cast<ULONG>(table.size()), &needed);
        if (status == kInfoLengthMismatch) {
            table.resize(std::max<size_t>(table.size() * 2, needed + 4096));
            continue;
        }
        if (status != 0) return -1;
        ULONG count = 0;
        std::memcpy(&count, table.data(), sizeof count);
        const Entry* entries = reinterpret_cast<const Entry*>(table.data() + sizeof(ULONG_PTR));
        long own = 0;
        for (ULONG i = 0; i < count; ++i)
            if (entries[i].ownerPid == ::GetCurrentProcessId()) ++own;
        return own;
    }
}

long CountThreads() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    long count = 0;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
    ::CloseHandle(snapshot);
    return count;
}

// The private bytes as the system counts them; where it says 0 (Wine), the
// committed private regions of the address space.
long PrivateKb() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof counters) &&
        counters.PrivateUsage != 0)
        return static_cast<long>(counters.PrivateUsage / 1024);
    size_t committed = 0;
    MEMORY_BASIC_INFORMATION region;
    for (const char* at = nullptr; ::VirtualQuery(at, &region, sizeof region) == sizeof region;) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) committed += region.RegionSize;
        const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break;
        at = next;
    }
    return committed == 0 ? -1 : static_cast<long>(committed / 1024);
}

const char* const kLibraryFile = "VEXNfDrvCtrlIO.dll";
const char* const kInstallerFile = "VexNfCtrl.dll";
// Access violations: a C++ exception cannot leave a MinGW DLL.
const char* const kInstallerFault = "install:access";

std::string ProgramFolder() {
    wchar_t path[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::string file = plat::Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(path), n));
    return file.substr(0, file.find_last_of("\\/"));
}

Library Load(const std::string& path) {
    return ::LoadLibraryW(reinterpret_cast<const wchar_t*>(plat::Utf8ToUtf16(path).c_str()));
}
void* Export(Library library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(library, name));
}
bool Free(Library library) { return ::FreeLibrary(library) != 0; }
bool StillLoaded(const std::string&) { return ::GetModuleHandleW(L"VEXNfDrvCtrlIO.dll") != nullptr; }
#else
using Library = void*;

// Entries of a /proc/self folder, without "." and "..".
long CountEntries(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return -1;
    long count = 0;
    while (dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    ::closedir(dir);
    return count;
}
long CountHandles() { return CountEntries("/proc/self/fd") - 1; }  // less the folder's own
long CountThreads() { return CountEntries("/proc/self/task"); }
long PrivateKb() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "RssAnon: %ld kB", &kb) == 1) break;
    std::fclose(status);
    return kb;
}

const char* const kLibraryFile = "VEXNfDrvCtrlIO.so";
const char* const kInstallerFile = "VexNfCtrl.so";
const char* const kInstallerFault = "install:throw";

std::string ProgramFolder() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string file(path, static_cast<size_t>(n));
    return file.substr(0, file.rfind('/'));
}

Library Load(const std::string& path, bool probeOnly = false) {
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (probeOnly ? RTLD_NOLOAD : 0));
}
void* Export(Library library, const char* name) { return ::dlsym(library, name); }
bool Free(Library library) { return ::dlclose(library) == 0; }
bool StillLoaded(const std::string& path) {
    Library library = Load(path, true);  // a new reference only if it is still there
    if (library == nullptr) return false;
    ::dlclose(library);
    return true;
}
#endif

Census Take() { return {CountHandles(), CountThreads(), PrivateKb()}; }

using CreateFn = VEXRESULT (*)(const VEX_GUID*, void**);
using ExportFn = VEXRESULT (*)();

// The library and the faulting installer in a folder of the test; the
// library's path.
std::string LibraryWithFaultingInstaller() {
    const std::string folder = vextest::ProductDir() + "/cycles";
    plat::CreateFolders(plat::Utf8ToUtf16(folder));
    const std::string bin = ProgramFolder();
    vextest::WriteFile(folder + "/" + kLibraryFile, vextest::ReadFile(bin + "/" + kLibraryFile));
    vextest::WriteFile(folder + "/" + kInstallerFile, vextest::ReadFile(bin + "/faultinstaller/" + kInstallerFile));
    return folder + "/" + kLibraryFile;
}

// One cycle: load, use, free.  Failures are reported through gtest.
void Cycle(const std::string& path, int round) {
    SCOPED_TRACE("cycle " + std::to_string(round));
    Library library = Load(path);
    ASSERT_NE(library, nullptr);
    auto create = reinterpret_cast<CreateFn>(Export(library, "CreateVEXObject"));
    auto clear = reinterpret_cast<ExportFn>(Export(library, "ClearFirewallRules"));
    auto install = reinterpret_cast<ExportFn>(Export(library, "InstallHostFirewall"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(clear, nullptr);
    ASSERT_NE(install, nullptr);
    static const VEX_GUID kIids[VEX_IID_COUNT] = {VEX_IID_LIST(VEX_IID_INITIALIZER)};
    void* out = nullptr;
    ASSERT_EQ(create(&kIids[0], &out), 0);
    IBwCtrl* self = static_cast<IBwCtrl*>(out);
    const IBwCtrlVtbl* vt = self->lpVtbl;

    EXPECT_EQ(vt->SetModuleName(self, reinterpret_cast<const VEXWCHAR*>(u"fw.module")), 0);
    std::vector<uint8_t> rules = storetest::Buffer({{1, static_cast<uint32_t>(round + 1)}, {1, 100}});
    EXPECT_EQ(vt->SetModuleRules(self, rules.data(), static_cast<uint32_t>(rules.size()), 0, 0), 0);
    // After the super module's white list, which the creation pushed.
    const std::string order = drvtest::DriverStatus()["rule_order"];
    const std::string own = "1:" + std::to_string(round + 1) + ",1:100";
    EXPECT_TRUE(order.size() >= own.size() && order.compare(order.size() - own.size(), own.size(), own) == 0)
        << order;
    std::vector<uint8_t> back(256 * 1024);
    uint32_t written = 0;
    EXPECT_EQ(vt->GetModuleRules(self, back.data(), static_cast<uint32_t>(back.size()), &written,
                                 reinterpret_cast<const VEXWCHAR*>(u"fw.module"), 0),
              0);
    EXPECT_GT(written, 16u);
    EXPECT_EQ(vt->Destroy(self, 1), self);
    EXPECT_EQ(clear(), 0);
    EXPECT_EQ(drvtest::DriverStatus()["rules"], "0");
    plat::SetEnv("VEXNFCTRL_FAULT", kInstallerFault);
    EXPECT_EQ(install(), VEX_E_FAIL) << "the installer's fault ends its call only";
    plat::SetEnv("VEXNFCTRL_FAULT", "");
    ASSERT_TRUE(Free(library));
}

TEST(LoadCycles, TwentyLoadsAndFreesLeaveNoHandleAndNoThread) {
    drvtest::Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    // The first cycle may load what stays for the process (system libraries
    // the library imports, the driver stand-in's first answers); every
    // cycle after it must end where it began.
    const std::string path = LibraryWithFaultingInstaller();
    Cycle(path, 0);
    if (HasFatalFailure()) return;
    // The GNU loader keeps a library whose C++ runtime gave it unique
    // symbols: there is no unload to cycle through.
    if (StillLoaded(path)) GTEST_SKIP() << "the system keeps the library loaded after it is freed";
    std::vector<Census> seen{Take()};
    for (int round = 1; round <= 20; ++round) {
        Cycle(path, round);
        if (HasFatalFailure()) return;
        seen.push_back(Take());
    }
    for (size_t i = 0; i < seen.size(); ++i)
        std::printf("after cycle %zu: %ld handles, %ld threads, %ld KB private\n", i, seen[i].handles,
                    seen[i].threads, seen[i].privateKb);
    ASSERT_GE(seen[0].handles, 0) << "the handle count cannot be read";
    ASSERT_GE(seen[0].threads, 0) << "the thread count cannot be read";
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].handles, seen[i - 1].handles) << "handles left by cycle " << i;
        EXPECT_EQ(seen[i].threads, seen[i - 1].threads) << "threads left by cycle " << i;
    }
    // The private bytes are a figure to read, not a check: the heap keeps
    // what it was given back, and the control object's memory stays by
    // design (slot 27).
    if (seen.front().privateKb >= 0 && seen.back().privateKb >= 0)
        std::printf("private bytes: %+ld KB over 20 cycles\n", seen.back().privateKb - seen.front().privateKb);
}

}  // namespace
