// The shipped library as a product process drives it: VEXNfDrvCtrlIO loaded
// beside the host base stand-ins, its control object from CreateVEXObject,
// every call through the object's method table, the pushes to the driver
// stand-in (under Wine the kernel image vexnfdrv.sys under its service;
// natively the vexnfdrv daemon).  A plain timing program, so that it builds
// with the Windows toolchain too.
//
//   push: slot 21 for "fw.module" with a set of 255 rules x 16 entries
//     (mixed names, about 20 MB), in four cases: the set spread over the 22
//     modules other than the super module, "fw.module"'s 11 or 12 rules all
//     changed and one of them changed; "fw.module" holding the whole set,
//     every rule changed and one rule changed.  In the same round, for each
//     case: the bare set-rules request of the same bytes (the merged set the
//     driver receives) on a handle of its own from a device buffer, and a
//     memset plus a memcpy of that size.  Goal (Windows build): push / bare
//     request at most 1.05 in every case; push / memset+memcpy printed.
//   small push: slot 21 with one rule of one entry (the other modules
//     empty) against the bare request of its merged set; the mean of
//     kSmallCalls calls per run.  Goal (Windows build): at most 2 x.
//   updates: module updates per second through slot 11, the 22 modules of
//     the spread set one after another from one thread and at once from 22
//     threads.
//   memory: the whole process's growth during its first push of 255 rules
//     x 16 and x 128 entries held by one module, each run a process of its
//     own (this program with --memory): on Windows the peak of private
//     bytes (PeakPagefileUsage) above the private bytes before the call;
//     under Wine, which keeps neither, and natively the resident set's
//     high-water mark (VmHWM, reset before the call through
//     /proc/self/clear_refs) above the resident set before it.
//     Goals: at most 1.5 x the buffer (x 16) and 2 x (x 128).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>

#include "driver_service.h"
// The platform layer's names, not the system's macros.
#undef GetModuleFileName
#undef LoadLibrary
#else
#include <malloc.h>
#endif

#include "VEXNfDrvCtrlIO.h"
#include "bench_support.h"
#include "nfdrv_interface.h"
#include "platform/device.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"

namespace {

using vexbench::Clock;
using vexbench::Seconds;

constexpr double kMs = 1e-3;
constexpr double kUs = 1e-6;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr uint32_t kRules = 255;
constexpr int kSmallCalls = 100;
constexpr int kUpdateRuns = 1 + 5;
constexpr int kMemoryRuns = 5;
const char16_t kTimedModule[] = u"fw.module";
const char16_t* const kDeviceName = u"" NFDRV_DEVICE_NAME;

inline void Clobber() { asm volatile("" ::: "memory"); }

const VEX_GUID kIid = {0x6DADA238, 0x8BD1, 0x4DE4, {0xA2, 0x24, 0x7D, 0x27, 0x53, 0x9D, 0xA9, 0x95}};

std::u16string Folder() {
    const std::u16string self = plat::GetModuleFileName(nullptr);
    return self.substr(0, self.find_last_of(u"/\\") + 1);
}

const VEXWCHAR* Wide(const vex::WString& text) { return reinterpret_cast<const VEXWCHAR*>(text.c_str()); }

// The library and its object, loaded as a product process loads them.
IBwCtrl* LoadControl() {
    for (const char16_t* name : {u"Corvane.dll", u"VEXBase.dll", u"VEXBase.win32.dll"})
        if (!plat::LoadLibrary(Folder() + name)) return nullptr;
    plat::Module library = plat::LoadLibrary(Folder() + u"VEXNfDrvCtrlIO.dll");
    using Create = VEXRESULT (*)(const VEX_GUID*, void**);
    auto create = library ? reinterpret_cast<Create>(plat::GetProcAddress(library, "CreateVEXObject")) : nullptr;
    void* object = nullptr;
    return create && create(&kIid, &object) >= 0 ? static_cast<IBwCtrl*>(object) : nullptr;
}

// The driver stand-in of this run.
class Driver {
public:
    bool Start() {
#ifdef _WIN32
        running_ = vexnfctrl::RemoveDriverService() >= 0 && vexnfctrl::InstallDriverService(Folder() + u"vexnfdrv.sys") >= 0;
#else
        process_ = plat::SpawnProcess({Folder() + u"vexnfdrv"}, true);
        for (int i = 0; i < 500 && process_ != nullptr && !running_; ++i) {
            plat::DeviceHandle h = Open();
            running_ = h != plat::kInvalidDevice;
            if (running_) plat::CloseDevice(h);
            else plat::Sleep(10);
        }
#endif
        return running_;
    }
    ~Driver() {
#ifdef _WIN32
        if (running_) vexnfctrl::RemoveDriverService();
#else
        if (process_ != nullptr) {
            plat::KillProcess(process_);
            uint32_t code = 0;
            plat::WaitProcess(process_, 5000, &code);
            plat::CloseProcess(process_);
        }
#endif
    }
    static plat::DeviceHandle Open() {
        return plat::OpenDevice(kDeviceName, plat::kGenericRead | plat::kGenericWrite,
                                plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                                plat::kFileAttributeNormal);
    }

private:
    bool running_ = false;
#ifndef _WIN32
    plat::Process process_ = nullptr;
#endif
};

// Rule sets -------------------------------------------------------------------------

struct Rules {
    vex::RuleArray array;
    Rules() { vex::InitRuleArray(&array); }
    std::vector<uint8_t> Bytes() { return vexbench::Serialized(array); }
};

// `count` rules for module `mid`, ids from `firstId`.
void AddRules(Rules* rules, uint8_t mid, uint32_t firstId, uint32_t count, uint32_t entries, vexbench::Random& random) {
    for (uint32_t i = 0; i < count; ++i)
        rules->array.Rules.push_back(vexbench::MakeRule(mid, firstId + i, random, entries, vexbench::Names::kMixed));
}

// The 22 modules other than the super module, in row order.
std::vector<vex::ModuleEntry> Modules() {
    std::vector<vex::ModuleEntry> modules;
    for (const vex::ModuleEntry& m : vex::FullModuleTable())
        if (m.Id != vex::kSuperModuleId) modules.push_back(m);
    return modules;
}

// One call's input: the caller's buffer, given as a fresh copy each call
// (reading it rewrites its address fields), and the merged set the driver
// receives after it.
struct Case {
    std::string name;
    std::vector<uint8_t> caller[2];  // the two variants taken in turn
    std::vector<uint8_t> merged[2];
};

IBwCtrl* g_object = nullptr;

// The white-list rules the library adds of its own (the default white
// list, rebuilt by every module update through slot 11): the driver
// receives them first in every merged set, with module 5, and they count
// against its 255 rules.  Read back from the driver (slot 18) after a first
// such update.
Rules& HeldWhiteList() {
    static Rules rules;
    static bool read = false;
    if (read) return rules;
    read = true;
    g_object->lpVtbl->SetNamedModuleRules(g_object, nullptr, 0, reinterpret_cast<const VEXWCHAR*>(kTimedModule));
    std::vector<uint8_t> bytes(8 << 20);
    uint32_t returned = 0;
    if (g_object->lpVtbl->GetDriverModuleRules(g_object, bytes.data(), static_cast<uint32_t>(bytes.size()), &returned,
                                               Wide(vex::kSuperModuleName)) >= 0 &&
        returned > VEX_RB_HEADER_SIZE && returned <= bytes.size())
        vex::DeserializeFilterRule(bytes.data(), returned, &rules.array);
    return rules;
}

// The merged set the driver receives: the held white list, then `rules`.
std::vector<uint8_t> Merged(const std::vector<const Rules*>& parts) {
    Rules merged;  // copies: the array owns its rules
    std::vector<const Rules*> all = {&HeldWhiteList()};
    all.insert(all.end(), parts.begin(), parts.end());
    for (const Rules* part : all)
        for (const vex::FilterRule* rule : part->array.Rules) {
            merged.array.Rules.push_back(vex::NewFilterRule());
            vex::CopyFilterRule(merged.array.Rules.back(), rule);
        }
    return merged.Bytes();
}

// The rules a set may hold beside the held white list.
uint32_t SetRules() { return kRules - static_cast<uint32_t>(HeldWhiteList().array.Rules.size()); }

// SetRules() rules x `entries` spread over the 22 modules, ids from `firstId`:
// every module's buffer, variant 0; and the timed module's variants:
// `allChanged` new ids for all its rules, else one rule's id changed.
struct Spread {
    std::vector<std::vector<uint8_t>> buffers;  // per module of Modules()
    Case timed;
};

Spread MakeSpread(uint32_t entries, bool allChanged, uint32_t firstId = 1) {
    const std::vector<vex::ModuleEntry> modules = Modules();
    vexbench::Random random{0x9E3779B9u};
    std::vector<Rules> perModule(modules.size());
    uint32_t id = firstId;
    const uint32_t total = SetRules();
    for (size_t m = 0; m < modules.size(); ++m) {
        const uint32_t count = total / modules.size() + (m < total % modules.size() ? 1 : 0);
        AddRules(&perModule[m], static_cast<uint8_t>(modules[m].Id), id, count, entries, random);
        id += count;
    }
    Spread spread;
    for (Rules& r : perModule) spread.buffers.push_back(r.Bytes());
    size_t timed = 0;
    while (modules[timed].Name != kTimedModule) ++timed;
    for (int variant = 0; variant < 2; ++variant) {
        if (variant == 1) {
            std::vector<vex::FilterRule*>& own = perModule[timed].array.Rules;
            for (size_t i = 0; i < (allChanged ? own.size() : 1); ++i) own[i]->ID += 100000;
        }
        spread.timed.caller[variant] = perModule[timed].Bytes();
        std::vector<const Rules*> parts;
        for (const Rules& r : perModule) parts.push_back(&r);
        spread.timed.merged[variant] = Merged(parts);
    }
    return spread;
}

// `count` rules x `entries` all held by the timed module.
Case MakeHeld(const std::string& name, uint32_t count, uint32_t entries, bool allChanged) {
    vexbench::Random random{0x5EEDu};
    Rules rules;
    AddRules(&rules, static_cast<uint8_t>(vex::ModuleIdFromName(kTimedModule)), 1, count, entries, random);
    Case c;
    c.name = name;
    for (int variant = 0; variant < 2; ++variant) {
        if (variant == 1)
            for (size_t i = 0; i < (allChanged ? rules.array.Rules.size() : 1); ++i) rules.array.Rules[i]->ID += 100000;
        c.caller[variant] = rules.Bytes();
        c.merged[variant] = Merged({&rules});
    }
    return c;
}

// The calls ------------------------------------------------------------------------------

int32_t SetTimed(std::vector<uint8_t> copy) {
    return g_object->lpVtbl->SetModuleRules(g_object, copy.data(), static_cast<uint32_t>(copy.size()), 0, 0);
}

// Slot 11; no bytes: the module's rules cleared.
int32_t SetNamed(const vex::WString& module, std::vector<uint8_t> copy) {
    return g_object->lpVtbl->SetNamedModuleRules(g_object, copy.empty() ? nullptr : copy.data(),
                                                 static_cast<uint32_t>(copy.size()), Wide(module));
}

// Sets accepted by the driver so far (the stand-in's 8-byte value).
uint64_t SetsAccepted() {
    uint8_t value[8] = {};
    if (g_object->lpVtbl->GetDriverValue64(g_object, value) < 0) return 0;
    uint64_t count = 0;
    std::memcpy(&count, value, sizeof count);
    return count;
}

// A device buffer holding `bytes`, sent by the bare request.
struct Bare {
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    explicit Bare(const std::vector<uint8_t>& bytes) : size(static_cast<uint32_t>(bytes.size())) {
        buffer = static_cast<uint8_t*>(plat::AllocateDeviceBuffer(size));
        if (buffer) std::memcpy(buffer, bytes.data(), size);
    }
    ~Bare() { plat::FreeDeviceBuffer(buffer); }
    Bare(const Bare&) = delete;
    Bare& operator=(const Bare&) = delete;
    bool Send(plat::DeviceHandle device) const {
        return buffer && plat::DeviceIoControl(device, NFDRV_IOCTL_SET_RULES, buffer, size, nullptr, 0, nullptr);
    }
};

// memset of `size` bytes and memcpy of them, into pages that stay mapped.
struct Baseline {
    std::vector<uint8_t> written, copied;
    explicit Baseline(size_t size) : written(size, 1), copied(size, 1) {}
    void Run() {
        std::memset(written.data(), 0, written.size());
        Clobber();
        std::memcpy(copied.data(), written.data(), written.size());
        Clobber();
    }
};

const char* const kPush = "push";
const char* const kBare = "bare request";
const char* const kBaseline = "memset + memcpy";
std::string FigureName(const std::string& what, const std::string& c) { return c + ": " + what; }

// Per round, for each case: the timed module set to the case's other
// variant (untimed), the push of this one, its bare request, the baseline;
// the first round is the cold one.
bool TimePushes(vexbench::Summary& s, std::vector<Case*> cases, plat::DeviceHandle device) {
    std::vector<std::unique_ptr<Bare>> bare[2];
    std::vector<std::unique_ptr<Baseline>> baselines;
    for (Case* c : cases) {
        for (int v = 0; v < 2; ++v) bare[v].push_back(std::make_unique<Bare>(c->merged[v]));
        baselines.push_back(std::make_unique<Baseline>(c->merged[0].size()));
        s.Add(FigureName(kPush, c->name), "ms", kMs);
        s.Add(FigureName(kBare, c->name), "ms", kMs);
        s.Add(FigureName(kBaseline, c->name), "ms", kMs);
    }
    bool ok = true;
    for (int round = 0; ok && round < 1 + vexbench::kWarmRuns; ++round) {
        const int variant = 1 - round % 2;
        for (size_t i = 0; ok && i < cases.size(); ++i) {
            Case& c = *cases[i];
            ok &= SetTimed(c.caller[1 - variant]) == 0;
            std::vector<uint8_t> copy = c.caller[variant];
            const uint64_t before = SetsAccepted();
            auto start = Clock::now();
            ok &= g_object->lpVtbl->SetModuleRules(g_object, copy.data(), static_cast<uint32_t>(copy.size()), 0, 0) == 0;
            s.Find(FigureName(kPush, c.name))->Add(Seconds(start));
            ok &= SetsAccepted() == before + 1;
            start = Clock::now();
            ok &= bare[variant][i]->Send(device);
            s.Find(FigureName(kBare, c.name))->Add(Seconds(start));
            start = Clock::now();
            baselines[i]->Run();
            s.Find(FigureName(kBaseline, c.name))->Add(Seconds(start));
        }
    }
    return ok;
}

// One rule of one entry: the mean of kSmallCalls pushes per run against as
// many bare requests of its merged set.
const char kSmallPush[] = "one-rule push (slot 21)";
const char kSmallBare[] = "  bare set-rules request of its merged set";

bool TimeSmall(vexbench::Summary& s, plat::DeviceHandle device) {
    Case c = MakeHeld("one rule", 1, 1, true);
    Bare bare(c.merged[0]);
    vexbench::Figure& push = s.Add(kSmallPush, "us", kUs);
    vexbench::Figure& request = s.Add(kSmallBare, "us", kUs);
    bool ok = true;
    for (int run = 0; ok && run < 1 + vexbench::kWarmRuns; ++run) {
        std::vector<std::vector<uint8_t>> copies;
        for (int i = 0; i < kSmallCalls; ++i) copies.push_back(c.caller[i % 2]);
        auto start = Clock::now();
        for (std::vector<uint8_t>& copy : copies)
            ok &= g_object->lpVtbl->SetModuleRules(g_object, copy.data(), static_cast<uint32_t>(copy.size()), 0, 0) == 0;
        push.Add(Seconds(start) / kSmallCalls);
        start = Clock::now();
        for (int i = 0; i < kSmallCalls; ++i) ok &= bare.Send(device);
        request.Add(Seconds(start) / kSmallCalls);
    }
    return ok;
}

// The 22 modules' updates through slot 11, from one thread and from 22.
const char kOneThread[] = "22 updates through slot 11, one thread";
const char kThreads[] = "22 updates through slot 11, 22 threads at once";

// Every run: the one thread sets `first`, the 22 threads then `second`,
// so that every call changes its module.
bool TimeUpdates(vexbench::Summary& s, const Spread& first, const Spread& second) {
    const std::vector<vex::ModuleEntry> modules = Modules();
    vexbench::Figure& one = s.Add(kOneThread, "ms", kMs);
    vexbench::Figure& many = s.Add(kThreads, "ms", kMs);
    std::atomic<bool> ok{true};
    for (int run = 0; run < kUpdateRuns; ++run) {
        std::vector<std::vector<uint8_t>> copies = first.buffers;
        auto start = Clock::now();
        for (size_t m = 0; m < modules.size(); ++m)
            ok = ok && g_object->lpVtbl->SetNamedModuleRules(g_object, copies[m].data(),
                                                             static_cast<uint32_t>(copies[m].size()),
                                                             Wide(modules[m].Name)) >= 0;
        one.Add(Seconds(start));

        std::atomic<size_t> waiting{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (size_t m = 0; m < modules.size(); ++m)
            threads.emplace_back([&, m] {
                std::vector<uint8_t> copy = second.buffers[m];
                ++waiting;
                while (!go.load()) std::this_thread::yield();
                if (g_object->lpVtbl->SetNamedModuleRules(g_object, copy.data(), static_cast<uint32_t>(copy.size()),
                                                          Wide(modules[m].Name)) < 0)
                    ok = false;
            });
        while (waiting.load() != modules.size()) std::this_thread::yield();
        start = Clock::now();
        go = true;
        for (std::thread& t : threads) t.join();
        many.Add(Seconds(start));
    }
    return ok;
}

// Memory -----------------------------------------------------------------------------

// The resident set's high-water mark goes back to the resident set now
// (Linux; Wine processes are Linux processes, the file seen through Z:).
bool ResetHighWaterMark() {
#ifdef _WIN32
    std::FILE* file = std::fopen("Z:\\proc\\self\\clear_refs", "w");
#else
    std::FILE* file = std::fopen("/proc/self/clear_refs", "w");
#endif
    if (!file) return false;
    const bool written = std::fputs("5", file) >= 0;
    return std::fclose(file) == 0 && written;
}

// The memory figures of this process: private bytes and their peak
// (Windows), the resident set and its high-water mark.
struct Memory {
    double privateBytes = 0, peakPrivate = 0, resident = 0, peakResident = 0;
};
Memory MemoryNow() {
    Memory m;
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    ::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
    m.privateBytes = static_cast<double>(counters.PrivateUsage);
    m.peakPrivate = static_cast<double>(counters.PeakPagefileUsage);
    m.resident = static_cast<double>(counters.WorkingSetSize);
    m.peakResident = static_cast<double>(counters.PeakWorkingSetSize);
#else
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        const double kB = std::strtod(line.c_str() + line.find(':') + 1, nullptr) * 1024;
        if (line.compare(0, 6, "VmRSS:") == 0) m.resident = kB;
        if (line.compare(0, 6, "VmHWM:") == 0) m.peakResident = kB;
    }
#endif
    return m;
}

// The child's measurement: its first push of 255 x `entries` held by the
// timed module; prints "growth=<bytes> buffer=<bytes> counter=<name>".
// The peak of private bytes where the system keeps it (Windows); else (Wine
// keeps no such peak and reports no private bytes, and natively) the
// resident set's high-water mark, reset before the call.
int MeasureMemory(uint32_t entries) {
    Case c = MakeHeld("memory", SetRules(), entries, true);
    std::vector<uint8_t> copy = c.caller[0];
#ifndef _WIN32
    // The heap this program freed goes back to the system first, so that
    // the library's blocks are not counted in pages resident already.
    ::malloc_trim(0);
#endif
    const bool reset = ResetHighWaterMark();
    const Memory before = MemoryNow();
    const int32_t result =
        g_object->lpVtbl->SetModuleRules(g_object, copy.data(), static_cast<uint32_t>(copy.size()), 0, 0);
    const Memory after = MemoryNow();
    const bool privateKept = before.privateBytes > 0;
    if (result != 0 || (!privateKept && !reset)) return 1;
    const double growth = privateKept ? after.peakPrivate - before.privateBytes : after.peakResident - before.resident;
    std::printf("growth=%.0f buffer=%zu counter=%s\n", growth, c.merged[0].size(),
                privateKept ? "peak-private-bytes" : "resident-high-water-mark");
    return 0;
}

// Runs this program with --memory for each run; the figures of growth and
// its ratio to the buffer.
void MemoryRuns(vexbench::Summary& s, uint32_t entries, double goal, const std::string& folder) {
    const std::string name = "whole-process growth during a first push, 255 x " + std::to_string(entries);
    vexbench::Figure& growth = s.Add(name, "MiB", kMiB, false);
    vexbench::Figure& buffer = s.Add("  the buffer of 255 x " + std::to_string(entries), "MiB", kMiB, false);
    for (int run = 0; run < kMemoryRuns; ++run) {
        const std::u16string out = plat::Utf8ToUtf16(folder + "/memory.txt");
        const std::u16string err = plat::Utf8ToUtf16(folder + "/memory.err");
        plat::Process child = plat::SpawnProcessToFiles(
            {plat::GetModuleFileName(nullptr), u"--memory", plat::Utf8ToUtf16(std::to_string(entries))}, out, err);
        uint32_t code = 1;
        const bool ended = child != nullptr && plat::WaitProcess(child, 120000, &code);
        if (child != nullptr) plat::CloseProcess(child);
        std::ifstream text(folder + "/memory.txt");
        double grew = 0, size = 0;
        char counter[64] = "";
        std::string line;
        std::getline(text, line);
        if (!ended || code != 0 ||
            std::sscanf(line.c_str(), "growth=%lf buffer=%lf counter=%63s", &grew, &size, counter) != 3) {
            s.Fail(name + ": run " + std::to_string(run + 1) + " gave no figure");
            return;
        }
        growth.Add(grew);
        buffer.Add(size);
        if (run == 0) s.Note(name + ": measured by the " + counter);
    }
    s.Ratio("whole-process growth / buffer, 255 x " + std::to_string(entries), name,
            "  the buffer of 255 x " + std::to_string(entries), goal);
}

}  // namespace

int main(int argc, char** argv) {
    const bool memory = argc == 3 && std::string(argv[1]) == "--memory";
    std::string folder;
    if (!memory) {
        folder = plat::MakeTempFolder("vexnf-bench-");
        plat::SetEnv("VEX_PRODUCT_DIR", folder);
        plat::SetEnv("VEX_DEVICE_DIR", folder + "/dev");
    }
    Driver driver;
    if (!memory && !driver.Start()) {
        std::fprintf(stderr, "shipped_bench: the driver stand-in did not start\n");
        return 1;
    }
    g_object = LoadControl();
    if (!g_object) {
        std::fprintf(stderr, "shipped_bench: the control library did not load\n");
        return 1;
    }
    g_object->lpVtbl->SetModuleName(g_object, reinterpret_cast<const VEXWCHAR*>(kTimedModule));
    if (memory) return MeasureMemory(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));

    vexbench::Summary s("shipped_bench", vexbench::TakeJsonPath(&argc, argv));
    plat::DeviceHandle device = Driver::Open();
    bool ok = device != plat::kInvalidDevice;
    const std::vector<vex::ModuleEntry> modules = Modules();

    // The set spread over the modules.
    Spread spreadAll = MakeSpread(16, true);
    Spread spreadOne = MakeSpread(16, false);
    spreadAll.timed.name = "spread, the module's rules changed";
    spreadOne.timed.name = "spread, one rule changed";
    for (size_t m = 0; ok && m < modules.size(); ++m)
        if (modules[m].Name != kTimedModule) ok &= SetNamed(modules[m].Name, spreadAll.buffers[m]) >= 0;
    if (ok) ok &= TimePushes(s, {&spreadAll.timed, &spreadOne.timed}, device);

    // One module holding the whole set.
    for (size_t m = 0; ok && m < modules.size(); ++m)
        if (modules[m].Name != kTimedModule) ok &= SetNamed(modules[m].Name, {}) >= 0;
    Case heldAll = MakeHeld("one module holds all, every rule changed", SetRules(), 16, true);
    Case heldOne = MakeHeld("one module holds all, one rule changed", SetRules(), 16, false);
    if (ok) ok &= TimePushes(s, {&heldAll, &heldOne}, device);

    if (ok) ok &= TimeSmall(s, device);

    // Updates through slot 11: the spread set and the same with other ids.
    if (ok) ok &= TimeUpdates(s, spreadAll, MakeSpread(16, true, 100001));
    plat::CloseDevice(device);
    if (!ok) s.Fail("a call or request failed, or a push did not reach the driver");

    // One control object at a time on the machine: this one goes before
    // the memory runs' processes make theirs.
    g_object->lpVtbl->Destroy(g_object, 0);
    MemoryRuns(s, 16, 1.5, folder);
    MemoryRuns(s, 128, 2.0, folder);

    // The push's goals are those of the shipped build, where the transport
    // is the system's; natively the ratios are reported.
#ifdef _WIN32
    const double pushGoal = 1.05, smallGoal = 2.0;
#else
    const double pushGoal = 0, smallGoal = 0;
#endif
    std::vector<Case*> cases = {&spreadAll.timed, &spreadOne.timed, &heldAll, &heldOne};
    s.Note("RuleBuffer of 255 x 16: " + std::to_string(heldAll.merged[0].size()) + " bytes");
    for (Case* c : cases) {
        s.Ratio("push / bare request, " + c->name, FigureName(kPush, c->name), FigureName(kBare, c->name), pushGoal);
        s.Ratio("push / memset + memcpy, " + c->name, FigureName(kPush, c->name), FigureName(kBaseline, c->name), 0);
    }
    s.Ratio("one-rule push / its bare request", kSmallPush, kSmallBare, smallGoal);
    for (const char* name : {kOneThread, kThreads}) {
        const vexbench::Figure* f = s.Find(name);
        if (!f || !f->Ready()) continue;
        char text[160];
        std::snprintf(text, sizeof text, "module updates per second, %s: %.1f (min %.1f, max %.1f)", name,
                      22 / f->Median(), 22 / f->Max(), 22 / f->Min());
        s.Note(text);
    }
    s.Finish();
    plat::RemoveTree(plat::Utf8ToUtf16(folder));
    return 0;
}
