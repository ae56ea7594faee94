// Rule store push figures.  Every figure is the median of the warm runs with
// their min and max beside it; the first (cold) run of each is printed on its
// own.  The rule set is 255 rules with 16 entries in every list (MACs, IPs,
// ports, payloads, domains) spread over the 23 modules of the full module
// table; half the rules have dense lists (neighbouring hosts and ports, full
// MAC and payload records), half sparse ones (ranges scattered over the
// address and port space, short patterns); domains mix ASCII names with IDN
// labels (Cyrillic, CJK, Greek, Arabic, Devanagari), some long enough to be
// cut at 127 UTF-8 bytes.
//
//   push: one SetModuleRules (slot 21) for "fw.module" while the other 22
//     modules hold their rules already, so that the merged set of 255 rules
//     is written and sent.  Against the baseline of the same run: memset of
//     the RuleBuffer's size plus one memcpy of it (the baseline's cold run
//     writes into fresh pages, as the first push does).  Goal: at most
//     1.5 x, for the push to the vexnfdrv daemon; the push to the
//     in-process driver is printed beside it.  Page faults of each run are
//     printed too.
//   transport: DeviceIoControl of a written buffer, from a device buffer
//     (the push's own path: the driver copies it once out of the shared
//     file), against memcpy; from the heap over the socket for reference.
//   Every timed call gets the caller's own copy of its buffer (reading
//   rewrites it), made before the clock starts: that copy is the caller's
//   work, not the library's.
//   burst: 23 threads set a different module each at the same moment,
//     against one push of the state they end in, coming from the state
//     before: one push after every module changed (a push writes again only
//     the blocks of rules that changed, so it costs more than the push of one
//     module's change, which is printed beside it).  Goal: at most 2 x.  The
//     pushes a burst sends and the 23 calls one after another are printed
//     too.
//   growth: one push of 1, 16, 64, 128 and 255 rules (one module holding
//     them); and module updates per second with 1 thread (the 23 calls in a
//     row) and with 23 threads (the burst).  Printed.
//   memory: the library's peak heap during one push, in runs of their own
//     (only then are operator new and delete of this program counted; the
//     in-process driver takes its memory from malloc and is not), the rule
//     buffer the device channel keeps between pushes (device buffer memory)
//     included by its size.  Goal: at most 1.2 x the RuleBuffer.  The
//     daemon's VmHWM after its pushes, less the client's buffer it keeps
//     mapped: goal less than three RuleBuffers above its size before the
//     first push (the set it holds and at most one spare).
//
// The in-process driver: a thread of this program serves the filter device's
// Unix-domain socket in a device folder of its own and runs every request
// through the driver core (nfdrv_core.h), with the daemon's framing
// (devsock_client.h).  So the library's device code runs unchanged; no hook
// in the device backend is needed.  The driver copies the input once into a
// block of its own (the copy that buffered device I/O makes), out of the
// shared file of the caller's device buffer as the daemon does; the core
// keeps that block as its rule set, and the set it replaces becomes the
// block the next request is received into.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "heap_count.h"
#include "component/control.h"
#include "nfdrv_interface.h"
#include "nfdrv_core.h"
#include "platform/device.h"
#include "platform/posix/devsock_client.h"
#include "platform/testplat.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "rules/rule_dump.h"
#include "rules/validate.h"
#include "support/hostbase.h"
#include "support/hostbase_abi.h"
#include "support/log.h"

namespace {

using vexbench::Clock;
using vexbench::PeakHeap;
using vexbench::Seconds;
namespace ds = plat::devsock;

constexpr int kWarmRuns = vexbench::kWarmRuns;  // after the cold one
constexpr int kWarmBursts = 7;
constexpr uint32_t kRules = 255;
constexpr uint32_t kEntries = 16;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kMs = 1e-3;
constexpr double kUs = 1e-6;
const char16_t kTimedModule[] = u"fw.module";

// The figures.
const char kBaseline[] = "baseline: memset + memcpy of the buffer";
const char kMemcpy[] = "  its memcpy alone (the copy buffered I/O makes)";
const char kPushInProcess[] = "SetModuleRules, push to in-process driver";
const char kTransport[] = "  transport alone (DeviceIoControl of a written device buffer)";
const char kTransportSocket[] = "  the same from the heap, over the socket (for reference)";
const char kPushDaemon[] = "SetModuleRules, push to vexnfdrv daemon";
const char kHeap[] = "library peak heap during one push";
const char kBurst[] = "burst: 23 modules set by 23 threads at once";
const char kSequential[] = "sequential: the 23 calls one after another";
const char kBurstPushes[] = "  pushes sent by a burst";
const char kPushAllChanged[] = "  one push after every module changed (the push a burst sends)";
const char kSequentialPushes[] = "  pushes sent by the sequence";

// Minor page faults of this process so far (memory mapped on first touch).
double PageFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
}

std::unique_ptr<vexbench::Summary> g_summary;

// The figure of that name, made on first use.
vexbench::Figure& Record(const std::string& name, const char* unit = "ms", double scale = kMs) {
    vexbench::Figure* figure = g_summary->Find(name);
    return figure ? *figure : g_summary->Add(name, unit, scale);
}

// One module's rules: the table it goes to, and the RuleBuffer a caller
// hands in, in two variants (different rule ids) so that every call changes
// what is stored.
struct ModuleSet {
    vex::WString name;
    uint32_t id = 0;
    bool whiteList = false;
    std::vector<uint8_t> buffers[2];
};

// 255 rules over the modules of the full module table (11 or 12 each); the
// super module and the outbound-network module hold white-list rules.
const std::vector<ModuleSet>& Modules() {
    static const std::vector<ModuleSet> modules = [] {
        std::vector<ModuleSet> sets;
        const vex::ModuleTable& table = vex::FullModuleTable();
        vexbench::Random random{0x9E3779B9u};
        uint32_t next = 1;
        for (size_t row = 0; row < table.size(); ++row) {
            ModuleSet set;
            set.name = table[row].Name;
            set.id = table[row].Id;
            set.whiteList = set.id == 5 || set.id == 7;
            const uint32_t count = kRules / table.size() + (row < kRules % table.size() ? 1 : 0);
            for (int variant = 0; variant < 2; ++variant) {
                vex::RuleArray rules;
                vex::InitRuleArray(&rules);
                for (uint32_t i = 0; i < count; ++i)
                    rules.Rules.push_back(vexbench::MakeRule(static_cast<uint8_t>(set.id), next + i + variant * 10000,
                                                             random, kEntries, vexbench::Names::kMixed));
                set.buffers[variant] = vexbench::Serialized(rules);
            }
            next += count;
            sets.push_back(std::move(set));
        }
        return sets;
    }();
    return modules;
}

const ModuleSet& Module(const char16_t* name) {
    for (const ModuleSet& set : Modules())
        if (set.name == name) return set;
    std::abort();
}

// A control object whose tables hold every module's rules (variant 0), with
// no push sent yet.
std::unique_ptr<vex::BwCtrlImp> StoredObject() {
    auto object = std::make_unique<vex::BwCtrlImp>();
    for (const ModuleSet& set : Modules()) {
        std::vector<uint8_t> copy = set.buffers[0];
        vex::RuleArray rules;
        vex::DeserializeFilterRule(copy.data(), static_cast<uint32_t>(copy.size()), &rules);
        object->Store().Replace(set.whiteList ? vex::RuleTableKind::kWhiteList : vex::RuleTableKind::kNormal,
                                &rules, set.id);
    }
    return object;
}

// The merged set as the driver receives it (every module's rules, variant
// 0), written once for the transport figure; its size is the RuleBuffer
// size of every figure.
const std::vector<uint8_t>& MergedBuffer() {
    static const std::vector<uint8_t> bytes = [] {
        vex::RuleArray merged;
        vex::InitRuleArray(&merged);
        StoredObject()->Store().Merge(&merged);
        std::vector<uint8_t> buffer(vex::RuleBufferSize(&merged));
        uint32_t needed = 0;
        vex::SerializeFilterRule(&merged, buffer.data(), static_cast<uint32_t>(buffer.size()), &needed);
        return buffer;
    }();
    return bytes;
}

// One module's change, as its caller makes it: slot 21 with the module's
// name (as the slot passes on the current module name).  The super module's
// white list does not come through slot 21 (it is built from the console
// endpoints there): it is stored and pushed as a rebuilt default white list
// is, UpdateModulePolicies and PushAllRules.  0 or 1 on success.
// `copy` is the caller's own buffer (reading rewrites it): timed calls make
// it before their clock starts, as it is the caller's work, not the call's.
int32_t SetModule(vex::BwCtrlImp& object, const ModuleSet& set, std::vector<uint8_t>& copy) {
    if (set.id == 5) {
        vex::RuleArray rules;
        vex::DeserializeFilterRule(copy.data(), static_cast<uint32_t>(copy.size()), &rules);
        const int32_t stored = object.Rules().UpdateModulePolicies(&rules, set.id, 2);
        return stored < 0 ? stored : object.Rules().PushAllRules();
    }
    return object.Rules().SetModuleRules(set.name, copy.data(), static_cast<uint32_t>(copy.size()),
                                         set.whiteList ? 2u : 0u, 0);
}

int32_t SetModule(vex::BwCtrlImp& object, const ModuleSet& set, int variant) {
    std::vector<uint8_t> copy = set.buffers[variant];
    return SetModule(object, set, copy);
}

// --- The in-process driver ----------------------------------------------------------
class InProcessDriver {
public:
    ~InProcessDriver() { Stop(); }

    bool Start(const std::string& folder) {
        ::mkdir(folder.c_str(), 0700);
        const std::string path = folder + "/" + ds::SocketFileName(plat::Utf16ToUtf8(vex::driver::kDeviceName));
        sockaddr_un address;
        if (!ds::SocketAddress(path, &address)) return false;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return false;
        }
        listener_ = fd;
        NfDrvHost host{this, Allocate, Free};
        NfDrvCoreInit(&core_, &host);
        acceptor_ = std::thread([this] { Accept(); });
        return true;
    }

    void Stop() {
        if (listener_ < 0) return;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : servers_) t.join();
        ::close(listener_);
        listener_ = -1;
        NfDrvCoreShutdown(&core_);
        std::free(spare_);
        spare_ = nullptr;
    }

    uint32_t RuleCount() {
        std::lock_guard<std::mutex> hold(mutex_);
        return core_.RuleCount;
    }
    // The pushes the driver took so far: its set-rules requests that
    // replaced or cleared the set.
    uint64_t SetsAccepted() {
        std::lock_guard<std::mutex> hold(mutex_);
        return core_.Counters.RuleSetsAccepted;
    }

private:
    static void* Allocate(void*, size_t size) { return std::malloc(size == 0 ? 1 : size); }
    // The block of a replaced set is kept for the next request's input.
    static void Free(void* context, void* block, size_t size) {
        auto* self = static_cast<InProcessDriver*>(context);
        if (size > self->spareSize_) {
            std::free(self->spare_);
            self->spare_ = block;
            self->spareSize_ = size;
        } else {
            std::free(block);
        }
    }

    void Accept() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            int size = 4 << 20;  // as the daemon sets its connections
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            std::lock_guard<std::mutex> hold(mutex_);
            connections_.push_back(fd);
            servers_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    // The requests of one handle, one after the other; requests with output
    // (none of this program's) end the connection.
    void Serve(int fd) {
        if (!ds::SendGreeting(fd, 0)) return;
        ds::SharedView view;
        for (;;) {
            ds::ReceivedRequest received;
            if (!ds::ReceiveRequest(fd, &received)) break;
            const ds::RequestHeader& request = received.Header;
            if (request.Kind == ds::kStatus || request.OutputCapacity != 0) break;
            uint8_t* input = nullptr;
            if (request.InputLength != 0) {
                std::unique_lock<std::mutex> hold(mutex_);
                if (spare_ != nullptr && spareSize_ >= request.InputLength) {
                    input = static_cast<uint8_t*>(spare_);
                    spare_ = nullptr;
                    spareSize_ = 0;
                }
                hold.unlock();
                if (input == nullptr) input = static_cast<uint8_t*>(std::malloc(request.InputLength));
                // The one copy, as the daemon makes it.
                if (input == nullptr || ds::ReceiveInput(fd, received, &view, input) != ds::Input::kDone) {
                    std::free(input);
                    break;
                }
            }
            ds::ReplyHeader reply{ds::kReplyMagic, 0, 0};
            {
                std::lock_guard<std::mutex> hold(mutex_);
                NfDrvRequest core{request.Code, request.Access, input, request.InputLength, nullptr, 0, 1};
                int adopted = 0;
                reply.Error = NfDrvCoreDispatch(&core_, &core, &reply.Returned, &adopted);
                if (input != nullptr && !adopted) Free(this, input, request.InputLength);
            }
            if (ds::SendAll(fd, &reply, sizeof reply) != ds::Io::kDone) break;
        }
    }

    int listener_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;  // the core, the spare block and the connection list
    std::vector<int> connections_;
    std::vector<std::thread> servers_;
    NfDrvCore core_{};
    void* spare_ = nullptr;
    size_t spareSize_ = 0;
};

// --- The run's drivers --------------------------------------------------------------
struct Drivers {
    std::string folder;
    std::string inProcessDir;
    std::string daemonDir;
    InProcessDriver inProcess;
    plat::Process daemon = nullptr;
    long daemonPid = 0;
};

Drivers g_drivers;

std::string DaemonSocket() {
    return g_drivers.daemonDir + "/" + ds::SocketFileName(plat::Utf16ToUtf8(vex::driver::kDeviceName));
}

bool StartDaemon() {
    plat::SetEnv("VEX_DEVICE_DIR", g_drivers.daemonDir);
    std::u16string self = plat::GetModuleFileName(plat::SelfModule());
    g_drivers.daemon = plat::SpawnProcess({self.substr(0, self.find_last_of(u'/') + 1) + u"vexnfdrv"}, true);
    for (int i = 0; i < 500 && g_drivers.daemon != nullptr; ++i) {
        std::string status = ds::QueryStatus(DaemonSocket());
        size_t at = status.find("pid=");
        if (at != std::string::npos) {
            g_drivers.daemonPid = std::strtol(status.c_str() + at + 4, nullptr, 10);
            return true;
        }
        plat::Sleep(10);
    }
    return false;
}

void StopDaemon() {
    if (g_drivers.daemon == nullptr) return;
    plat::KillProcess(g_drivers.daemon);
    uint32_t code = 0;
    plat::WaitProcess(g_drivers.daemon, 5000, &code);
    plat::CloseProcess(g_drivers.daemon);
    g_drivers.daemon = nullptr;
}

// "VmHWM" or "VmRSS" of a process, in bytes; 0 when it cannot be read.
double ProcessMemory(long pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const size_t length = std::strlen(key);
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, length, key) == 0) return std::strtod(line.c_str() + length + 1, nullptr) * 1024;  // kB
    return 0;
}

double g_daemonRssBefore = 0;
double g_daemonShared = 0;

// --- Benchmarks ----------------------------------------------------------------------
// Each iteration is one run of its figure (manual time); iteration 0 is cold.

// One memset of the RuleBuffer's size and one memcpy of it, into pages that
// are fresh for the first run.
void BM_BaselineMemsetMemcpy(benchmark::State& state) {
    const size_t size = MergedBuffer().size();
    auto map = [size] {
        return static_cast<uint8_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    };
    uint8_t* written = map();
    uint8_t* copied = map();
    vexbench::Figure& figure = Record(kBaseline);
    vexbench::Figure& copy = Record(kMemcpy);
    for (auto _ : state) {
        const auto start = Clock::now();
        std::memset(written, 0, size);
        benchmark::ClobberMemory();
        const auto copying = Clock::now();
        std::memcpy(copied, written, size);
        benchmark::ClobberMemory();
        figure.runs.push_back(Seconds(start));
        copy.runs.push_back(Seconds(copying));
        state.SetIterationTime(figure.runs.back());
    }
    ::munmap(written, size);
    ::munmap(copied, size);
}

// Slot 21 for the timed module with the other 22 stored; the push goes to
// the driver served in deviceDir.  The page faults of each run (the
// in-process driver's included) go beside the time.
void MeasurePush(benchmark::State& state, const std::string& name, const std::string& deviceDir,
                 const std::function<void()>& whileOpen = {}) {
    plat::SetEnv("VEX_DEVICE_DIR", deviceDir);
    std::unique_ptr<vex::BwCtrlImp> object = StoredObject();
    const ModuleSet& set = Module(kTimedModule);
    vexbench::Figure& figure = Record(name);
    vexbench::Figure& faults = Record(std::string(name) + " page faults", "faults", 1);
    int variant = 1;
    for (auto _ : state) {
        std::vector<uint8_t> copy = set.buffers[variant];
        const double faulted = PageFaults();
        const auto start = Clock::now();
        const int32_t result = SetModule(*object, set, copy);
        figure.runs.push_back(Seconds(start));
        faults.runs.push_back(PageFaults() - faulted);
        state.SetIterationTime(figure.runs.back());
        if (result != 0) vexbench::Fail(state, *g_summary, "SetModuleRules failed");
        variant ^= 1;
    }
    if (whileOpen) whileOpen();
}

void BM_PushInProcess(benchmark::State& state) {
    MeasurePush(state, kPushInProcess, g_drivers.inProcessDir);
    if (g_drivers.inProcess.RuleCount() != kRules) vexbench::Fail(state, *g_summary, "the driver does not hold 255 rules");
}

// The same call with the heap counted, to the in-process driver: the first
// run is the first push of a new object.  Manual time is the call's; the
// figure is the peak heap, with the rule buffer kept between pushes.
void BM_PushHeap(benchmark::State& state) {
    plat::SetEnv("VEX_DEVICE_DIR", g_drivers.inProcessDir);
    std::unique_ptr<vex::BwCtrlImp> object = StoredObject();
    const ModuleSet& set = Module(kTimedModule);
    vexbench::Figure& figure = Record(kHeap, "MiB", kMiB);
    int variant = 1;
    for (auto _ : state) {
        int32_t result = -1;
        // The rule buffer the channel keeps from the last push is in use
        // during this one too, though made before it.
        // It is device buffer memory, not heap: counted by its size, also
        // in the first run, where the push makes it.
        const double keptBefore = object->Device().Spare().Capacity();
        std::vector<uint8_t> copy = set.buffers[variant];
        const auto start = Clock::now();
        const double peak = static_cast<double>(PeakHeap([&] { result = SetModule(*object, set, copy); }));
        figure.Add(std::max(keptBefore, static_cast<double>(object->Device().Spare().Capacity())) + peak);
        state.SetIterationTime(Seconds(start));
        if (result != 0) vexbench::Fail(state, *g_summary, "SetModuleRules failed");
        variant ^= 1;
    }
}

// A written buffer sent to the in-process driver: from a device buffer (the
// push's own path: the driver copies it once out of the shared file), and
// from the heap over the socket (two copies, for reference).
void MeasureTransport(benchmark::State& state, const char* name, uint8_t* buffer) {
    plat::SetEnv("VEX_DEVICE_DIR", g_drivers.inProcessDir);
    plat::DeviceHandle device = vex::OpenFilterDevice();
    const std::vector<uint8_t>& bytes = MergedBuffer();
    std::memcpy(buffer, bytes.data(), bytes.size());
    vexbench::Figure& figure = Record(name);
    bool ok = device != plat::kInvalidDevice;
    for (auto _ : state) {
        const auto start = Clock::now();
        ok &= plat::DeviceIoControl(device, NFDRV_IOCTL_SET_RULES, buffer, static_cast<uint32_t>(bytes.size()),
                                    nullptr, 0, nullptr);
        figure.runs.push_back(Seconds(start));
        state.SetIterationTime(figure.runs.back());
    }
    if (!ok) vexbench::Fail(state, *g_summary, "set rules failed");
    plat::CloseDevice(device);
}

void BM_TransportInProcess(benchmark::State& state) {
    vex::DeviceBuffer buffer(static_cast<uint8_t*>(plat::AllocateDeviceBuffer(MergedBuffer().size())));
    if (!buffer) return vexbench::Fail(state, *g_summary, "no device buffer");
    MeasureTransport(state, kTransport, buffer.get());
}

void BM_TransportSocket(benchmark::State& state) {
    std::vector<uint8_t> buffer(MergedBuffer().size());
    MeasureTransport(state, kTransportSocket, buffer.data());
}

void BM_PushDaemon(benchmark::State& state) {
    g_daemonRssBefore = ProcessMemory(g_drivers.daemonPid, "VmRSS:");
    // The daemon keeps the client's device buffer mapped while the handle
    // is open: the client's memory, in the daemon's resident set as shared.
    MeasurePush(state, kPushDaemon, g_drivers.daemonDir,
                [] { g_daemonShared = ProcessMemory(g_drivers.daemonPid, "RssShmem:"); });
    if (ds::QueryStatus(DaemonSocket()).find("\nrules=255\n") == std::string::npos)
        vexbench::Fail(state, *g_summary, "the daemon does not hold 255 rules");
}

// 23 threads, one module each, released together once every one waits at
// the gate.  Every run sets the other variant of each module.
void BM_Burst(benchmark::State& state) {
    plat::SetEnv("VEX_DEVICE_DIR", g_drivers.inProcessDir);
    std::unique_ptr<vex::BwCtrlImp> object = StoredObject();
    SetModule(*object, Module(kTimedModule), 0);  // the device is open, the driver holds the set
    vexbench::Figure& figure = Record(kBurst);
    int variant = 1;
    bool ok = true;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable gate;
        size_t waiting = 0;
        bool go = false;
        std::atomic<int> failures{0};
        // The callers' buffers live until the burst is timed; each call's
        // return is noted by the caller, so that neither the copies nor the
        // threads' exits are timed.
        std::vector<std::vector<uint8_t>> copies;
        for (const ModuleSet& module : Modules()) copies.push_back(module.buffers[variant]);
        std::vector<Clock::time_point> returned(copies.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < copies.size(); ++i) {
            threads.emplace_back([&, i] {
                {
                    std::unique_lock<std::mutex> hold(mutex);
                    ++waiting;
                    gate.notify_all();
                    gate.wait(hold, [&] { return go; });
                }
                if (SetModule(*object, Modules()[i], copies[i]) < 0) ++failures;
                returned[i] = Clock::now();
            });
        }
        {
            std::unique_lock<std::mutex> hold(mutex);
            gate.wait(hold, [&] { return waiting == threads.size(); });
        }
        const uint64_t pushes = g_drivers.inProcess.SetsAccepted();
        const auto start = Clock::now();
        {
            std::lock_guard<std::mutex> hold(mutex);
            go = true;
        }
        gate.notify_all();
        for (std::thread& t : threads) t.join();
        const Clock::time_point last = *std::max_element(returned.begin(), returned.end());
        figure.runs.push_back(std::chrono::duration<double>(last - start).count());
        Record(kBurstPushes, "pushes", 1).Add(static_cast<double>(g_drivers.inProcess.SetsAccepted() - pushes));
        state.SetIterationTime(figure.runs.back());
        ok &= failures == 0;
        variant ^= 1;
    }
    if (!ok) vexbench::Fail(state, *g_summary, "a call failed");
}

// The push a burst ends in: every module's rules changed (stored without a
// push, untimed), then the timed SetModuleRules for "fw.module", whose push
// writes every block anew.  Beside the burst it tells what the 23 callers'
// own work adds to that one push.
void BM_PushAllChanged(benchmark::State& state) {
    plat::SetEnv("VEX_DEVICE_DIR", g_drivers.inProcessDir);
    std::unique_ptr<vex::BwCtrlImp> object = StoredObject();
    const ModuleSet& timed = Module(kTimedModule);
    SetModule(*object, timed, 0);
    vexbench::Figure& figure = Record(kPushAllChanged);
    int variant = 1;
    for (auto _ : state) {
        for (const ModuleSet& set : Modules()) {
            if (&set == &timed) continue;
            std::vector<uint8_t> copy = set.buffers[variant];
            vex::RuleArray rules;
            vex::DeserializeFilterRule(copy.data(), static_cast<uint32_t>(copy.size()), &rules);
            object->Store().Replace(set.whiteList ? vex::RuleTableKind::kWhiteList : vex::RuleTableKind::kNormal,
                                    &rules, set.id);
        }
        std::vector<uint8_t> copy = timed.buffers[variant];
        const auto start = Clock::now();
        const int32_t result = SetModule(*object, timed, copy);
        figure.runs.push_back(Seconds(start));
        state.SetIterationTime(figure.runs.back());
        if (result != 0) vexbench::Fail(state, *g_summary, "SetModuleRules failed");
        variant ^= 1;
    }
}

// --- Headline ----------------------------------------------------------------------
// Four pushes to the in-process driver, each followed in the same iteration
// by the baseline (memset + memcpy of its merged set's size): today's best
// case ("fw.module"'s rules changed while the other 22 modules hold theirs),
// one module holding the whole set with one rule changed and with every rule
// changed, and every module changed (as the push after a burst).  Each case
// has an object of its own; its untimed step brings it to the state before.
const char kBestCase[] = "headline: one module's rules changed, the set spread (best case)";
const char kHeldOne[] = "headline: one module holds the set, one rule changed";
const char kHeldAll[] = "headline: one module holds the set, every rule changed";
const char kEveryModule[] = "headline: every module changed";
std::string HeadlineBaseline(const char* name) { return std::string(name) + ", its baseline"; }

// 255 rules of "fw.module": variant 1 has the first rule's id changed
// (allChanged: every rule's).
std::vector<uint8_t> HeldBuffer(int variant, bool allChanged) {
    vexbench::Random random{0x5EEDu};
    vex::RuleArray rules;
    vex::InitRuleArray(&rules);
    const uint8_t mid = static_cast<uint8_t>(Module(kTimedModule).id);
    for (uint32_t i = 0; i < kRules; ++i) {
        const bool changed = variant == 1 && (allChanged || i == 0);
        rules.Rules.push_back(vexbench::MakeRule(mid, 1 + i + (changed ? 10000 : 0), random, kEntries,
                                                 vexbench::Names::kMixed));
    }
    return vexbench::Serialized(rules);
}

void BM_Headline(benchmark::State& state) {
    plat::SetEnv("VEX_DEVICE_DIR", g_drivers.inProcessDir);
    struct Case {
        const char* name;
        std::unique_ptr<vex::BwCtrlImp> object;
        std::function<void(vex::BwCtrlImp&, int)> before;  // untimed
        std::function<std::vector<uint8_t>(int)> call;     // the caller's buffer of the timed call
    };
    const ModuleSet& timed = Module(kTimedModule);
    const std::vector<uint8_t> held[2] = {HeldBuffer(0, false), HeldBuffer(1, false)};
    const std::vector<uint8_t> heldAll = HeldBuffer(1, true);
    std::vector<Case> cases;
    cases.push_back({kBestCase, StoredObject(), [](vex::BwCtrlImp&, int) {},
                     [&](int variant) { return timed.buffers[variant]; }});
    cases.push_back({kHeldOne, std::make_unique<vex::BwCtrlImp>(),
                     [&](vex::BwCtrlImp& object, int) {
                         std::vector<uint8_t> copy = held[0];
                         SetModule(object, timed, copy);
                     },
                     [&](int) { return held[1]; }});
    cases.push_back({kHeldAll, std::make_unique<vex::BwCtrlImp>(), [](vex::BwCtrlImp&, int) {},
                     [&](int variant) { return variant ? heldAll : held[0]; }});
    cases.push_back({kEveryModule, StoredObject(),
                     [&](vex::BwCtrlImp& object, int variant) {
                         for (const ModuleSet& set : Modules()) {
                             if (&set == &timed) continue;
                             std::vector<uint8_t> copy = set.buffers[variant];
                             vex::RuleArray rules;
                             vex::DeserializeFilterRule(copy.data(), static_cast<uint32_t>(copy.size()), &rules);
                             object.Store().Replace(set.whiteList ? vex::RuleTableKind::kWhiteList
                                                                  : vex::RuleTableKind::kNormal,
                                                    &rules, set.id);
                         }
                     },
                     [&](int variant) { return timed.buffers[variant]; }});
    // Every object starts holding its first state, pushed once.
    for (Case& c : cases) {
        std::vector<uint8_t> first = c.call(0);
        c.before(*c.object, 0);
        SetModule(*c.object, timed, first);
    }
    const size_t size = MergedBuffer().size();
    std::vector<uint8_t> written(size, 1), copied(size, 1);
    bool ok = true;
    int variant = 1;
    for (auto _ : state) {
        double total = 0;
        for (Case& c : cases) {
            c.before(*c.object, variant);
            std::vector<uint8_t> copy = c.call(variant);
            auto start = Clock::now();
            ok &= SetModule(*c.object, timed, copy) == 0;
            Record(c.name).Add(Seconds(start));
            total += Record(c.name).runs.back();
            start = Clock::now();
            std::memset(written.data(), 0, size);
            benchmark::ClobberMemory();
            std::memcpy(copied.data(), written.data(), size);
            benchmark::ClobberMemory();
            Record(HeadlineBaseline(c.name)).Add(Seconds(start));
        }
        state.SetIterationTime(total);
        variant ^= 1;
    }
    if (!ok) vexbench::Fail(state, *g_summary, "SetModuleRules failed (headline)");
}

// The same 23 changes, one call after the other.
void BM_Sequential(benchmark::State& state) {
    plat::SetEnv("VEX_DEVICE_DIR", g_drivers.inProcessDir);
    std::unique_ptr<vex::BwCtrlImp> object = StoredObject();
    SetModule(*object, Module(kTimedModule), 0);
    vexbench::Figure& figure = Record(kSequential);
    int variant = 1;
    bool ok = true;
    for (auto _ : state) {
        std::vector<std::vector<uint8_t>> copies;
        for (const ModuleSet& set : Modules()) copies.push_back(set.buffers[variant]);
        const uint64_t pushes = g_drivers.inProcess.SetsAccepted();
        const auto start = Clock::now();
        for (size_t i = 0; i < copies.size(); ++i) ok &= SetModule(*object, Modules()[i], copies[i]) >= 0;
        figure.runs.push_back(Seconds(start));
        Record(kSequentialPushes, "pushes", 1).Add(static_cast<double>(g_drivers.inProcess.SetsAccepted() - pushes));
        state.SetIterationTime(figure.runs.back());
        variant ^= 1;
    }
    if (!ok) vexbench::Fail(state, *g_summary, "a call failed");
}

// --- Growth -------------------------------------------------------------------------
// One push for sets of 1, 16, 64, 128 and 255 rules: "fw.module" alone holds
// them (the other tables empty), each call the other of two variants.
const int kGrowthCounts[] = {1, 16, 64, 128, 255};

std::string GrowthName(int count) { return "growth: push of " + std::to_string(count) + " rules"; }

void BM_Growth(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    plat::SetEnv("VEX_DEVICE_DIR", g_drivers.inProcessDir);
    vex::BwCtrlImp object;
    const ModuleSet& module = Module(kTimedModule);
    std::vector<uint8_t> buffers[2];
    vexbench::Random random{0x5EEDu + static_cast<uint32_t>(count)};
    for (int variant = 0; variant < 2; ++variant) {
        vex::RuleArray rules;
        vex::InitRuleArray(&rules);
        for (int i = 0; i < count; ++i)
            rules.Rules.push_back(vexbench::MakeRule(static_cast<uint8_t>(module.id), 1 + i + variant * 10000, random,
                                                     kEntries, vexbench::Names::kMixed));
        buffers[variant] = vexbench::Serialized(rules);
    }
    vexbench::Figure& figure = Record(GrowthName(count));
    int variant = 0;
    bool ok = true;
    for (auto _ : state) {
        std::vector<uint8_t> copy = buffers[variant];  // reading rewrites the caller's buffer
        const auto start = Clock::now();
        ok &= object.Rules().SetModuleRules(kTimedModule, copy.data(), static_cast<uint32_t>(copy.size()), 0, 0) == 0;
        figure.runs.push_back(Seconds(start));
        state.SetIterationTime(figure.runs.back());
        variant ^= 1;
    }
    if (!ok) vexbench::Fail(state, *g_summary, "SetModuleRules failed (growth)");
}

// --- The fixed cost of a call ------------------------------------------------------
// Each run is the mean of kCalls calls, on an object whose tables are empty
// but for what the call sets, to the in-process driver.
constexpr int kCalls = 200;
const char kEmptyCall[] = "SetModuleRules, no rules (tables empty)";
const char kSmallCall[] = "SetModuleRules, one small rule (others empty)";
const char kBareRequest[] = "  DeviceIoControl without input (bare request)";
const char kLogLine[] = "one error-level log line (to the host sink)";
const char kSinkWrite[] = "  the host sink's own write of that line";
const char kEmptyLines[] = "  log lines written by a call without rules";
const char kSmallLines[] = "  log lines written by a call with one rule";

// Lines in the library's log file so far.
double LogLines() {
    std::ifstream log(g_drivers.folder + "/log/module.vexnfdrvctrlIO.log");
    double lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
}

void BM_FixedCost(benchmark::State& state) {
    plat::SetEnv("VEX_DEVICE_DIR", g_drivers.inProcessDir);
    vex::BwCtrlImp object;
    vex::RuleArray one;
    vex::InitRuleArray(&one);
    vexbench::Random random{7};
    one.Rules.push_back(vexbench::MakeRule(1, 1, random, 1, vexbench::Names::kMixed));
    const std::vector<uint8_t> small = vexbench::Serialized(one);
    plat::DeviceHandle device = vex::OpenFilterDevice();
    vex::hb::Object* sink = vex::host::CreateComponentObject(u"module.base", vex::hb::kLogSink);
    const auto& slots = vex::hb::Slots<vex::hb::LogSinkVtbl>(sink);
    if (sink) slots.SetModule(sink, reinterpret_cast<const VEXWCHAR*>(u"module.vexnfdrvctrlIO"), 0);
    const char16_t line[] = u"1234 fixed cost of a call: one line\n";
    bool ok = device != plat::kInvalidDevice && sink != nullptr;
    for (auto _ : state) {
        double lines = LogLines();
        auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i)
            ok &= object.Rules().SetModuleRules(kTimedModule, nullptr, 0, 0, 0) == 0;
        Record(kEmptyCall, "us", kUs).Add(Seconds(start) / kCalls);
        Record(kEmptyLines, "lines", 1).Add((LogLines() - lines) / kCalls);

        std::vector<std::vector<uint8_t>> copies(kCalls, small);  // reading rewrites the caller's buffer
        lines = LogLines();
        start = Clock::now();
        for (std::vector<uint8_t>& copy : copies)
            ok &= object.Rules().SetModuleRules(kTimedModule, copy.data(), static_cast<uint32_t>(copy.size()), 0, 0) == 0;
        Record(kSmallCall, "us", kUs).Add(Seconds(start) / kCalls);
        Record(kSmallLines, "lines", 1).Add((LogLines() - lines) / kCalls);

        start = Clock::now();
        for (int i = 0; i < kCalls; ++i)
            ok &= plat::DeviceIoControl(device, NFDRV_IOCTL_SET_RULES, nullptr, 0, nullptr, 0, nullptr);
        Record(kBareRequest, "us", kUs).Add(Seconds(start) / kCalls);

        start = Clock::now();
        for (int i = 0; i < kCalls; ++i) VEX_LOG_ERROR(u"%u fixed cost of a call: one line\n", 1234u);
        Record(kLogLine, "us", kUs).Add(Seconds(start) / kCalls);

        start = Clock::now();
        for (int i = 0; i < kCalls; ++i) ok &= slots.Write(sink, reinterpret_cast<const VEXWCHAR*>(line), 35) == 0;
        Record(kSinkWrite, "us", kUs).Add(Seconds(start) / kCalls);
        state.SetIterationTime(Record(kEmptyCall, "us", kUs).runs.back() * kCalls);
    }
    if (sink) vex::hb::Slots<vex::hb::UnknownVtbl>(sink).Release(sink);
    plat::CloseDevice(device);
    if (!ok) vexbench::Fail(state, *g_summary, "a call failed");
}

// The in-process push runs first: its cold run is the first push of the
// process.
BENCHMARK(BM_PushInProcess)->Iterations(1 + kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportInProcess)->Iterations(1 + kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportSocket)->Iterations(1 + kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineMemsetMemcpy)->Iterations(1 + kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushHeap)->Iterations(1 + kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushDaemon)->Iterations(1 + kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Burst)->Iterations(1 + kWarmBursts)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sequential)->Iterations(1 + kWarmBursts)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushAllChanged)->Iterations(1 + kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Headline)->Iterations(1 + kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FixedCost)->Iterations(1 + kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Growth)->Arg(1)->Arg(16)->Arg(64)->Arg(128)->Arg(255)->Iterations(1 + kWarmRuns)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// --- Summary -------------------------------------------------------------------------
void Summarise() {
    vexbench::Summary& s = *g_summary;
    const double buffer = static_cast<double>(MergedBuffer().size());
    char text[160];
    std::snprintf(text, sizeof text, "RuleBuffer of the merged set: %u rules x %u entries in every list, %.0f bytes (%.2f MiB)",
                  kRules, kEntries, buffer, buffer / kMiB);
    s.Note(text);
    // The goal is the daemon's push; the in-process driver makes the same
    // single copy in this process.
    s.Ratio("push to the vexnfdrv daemon / memset + memcpy", kPushDaemon, kBaseline, 1.5);
    s.Ratio("push to the in-process driver / memset + memcpy", kPushInProcess, kBaseline, 1.5);
    s.Ratio("transport alone (one copy from the shared file) / memcpy", kTransport, kMemcpy, 0);
    s.Ratio("the heap buffer over the socket / memcpy (for reference)", kTransportSocket, kMemcpy, 0);

    // 23 concurrent updates against one push of the state they end in (the
    // gate merges concurrent calls, so the count of pushes is printed, not
    // judged).  A push writes again only the blocks of changed rules, so one
    // push of that state, coming from the state before the burst, writes
    // every module's blocks: the push after every module changed.  The push
    // of one module's change is cheaper and printed for reference.
    s.Ratio("burst of 23 concurrent updates / one push of the final state (every module changed)", kBurst,
            kPushAllChanged, 2.0);
    s.Ratio("burst / one push of one module's change (for reference)", kBurst, kPushInProcess, 0);
    s.Ratio("sequential 23 updates / one push (for reference)", kSequential, kPushInProcess, 0);
    s.Ratio("one push after every module changed / memset + memcpy (for reference)", kPushAllChanged, kBaseline, 0);
    if (const vexbench::Figure* pushes = s.Find(kBurstPushes); pushes && pushes->Ready())
        s.Note("pushes sent by a burst of 23 calls: median " + std::to_string(pushes->Median()).substr(0, 4) + ", max " +
               std::to_string(pushes->Max()).substr(0, 4));

    // Module updates per second: 23 calls one after another (one thread),
    // and 23 at once from 23 threads, from the same figures' medians, min
    // and max (the fastest run gives the most updates).
    for (const auto& [label, name] : {std::pair<const char*, const char*>{"1 thread", kSequential},
                                      std::pair<const char*, const char*>{"23 threads", kBurst}}) {
        const vexbench::Figure* f = s.Find(name);
        if (!f || !f->Ready()) continue;
        std::snprintf(text, sizeof text, "module updates per second, %s: %.0f (min %.0f, max %.0f)", label,
                      23 / f->Median(), 23 / f->Max(), 23 / f->Min());
        s.Note(text);
    }
    for (int count : kGrowthCounts) {
        const vexbench::Figure* f = s.Find(GrowthName(count));
        if (!f || !f->Ready()) continue;
        std::snprintf(text, sizeof text, "growth: push of %3d rules: %.3f ms (min %.3f, max %.3f, cold %.3f)", count,
                      f->Median() * 1e3, f->Min() * 1e3, f->Max() * 1e3, f->Cold() * 1e3);
        s.Note(text);
    }

    const double heapGoal = 1.2 * buffer;
    if (const vexbench::Figure* heap = s.Find(kHeap); heap && heap->Ready()) {
        const double worst = std::max(heap->Cold(), heap->Max());
        std::snprintf(text, sizeof text, "<= 1.2 x buffer = %.2f MiB", heapGoal / kMiB);
        s.Check("largest peak heap of a push, MiB (" + std::to_string(worst / buffer).substr(0, 4) + " x buffer)",
                worst / kMiB, text, worst <= heapGoal);
    } else {
        s.Missing("largest peak heap of a push", "<= 1.2 x buffer");
    }
    if (g_drivers.daemonPid != 0 && g_daemonRssBefore > 0) {
        // The client's device buffer that the daemon keeps mapped is the
        // client's memory, counted in the daemon's resident set as shared.
        const double hwm = ProcessMemory(g_drivers.daemonPid, "VmHWM:");
        const double shared = g_daemonShared;
        const double held = (hwm - shared - g_daemonRssBefore) / buffer;
        std::snprintf(text, sizeof text,
                      "vexnfdrv daemon after %d pushes: VmHWM %.2f MiB (%.2f MiB of it the client's shared buffer), "
                      "%.2f MiB before the first",
                      1 + kWarmRuns, hwm / kMiB, shared / kMiB, g_daemonRssBefore / kMiB);
        s.Note(text);
        s.Check("daemon memory growth in buffers (the set and at most one spare)", held, "< 3", held < 3);
    } else {
        s.Missing("daemon memory growth in buffers (the set and at most one spare)", "< 3");
    }

    // The headline: the library's own work, to the in-process driver.
    s.Ratio("headline, best case: one module's rules changed, the set spread / memset + memcpy", kBestCase,
            HeadlineBaseline(kBestCase).c_str(), 0);
    s.Ratio("headline: one module holds the set, one rule changed / memset + memcpy", kHeldOne,
            HeadlineBaseline(kHeldOne).c_str(), 1.5);
    s.Ratio("headline: one module holds the set, every rule changed / memset + memcpy", kHeldAll,
            HeadlineBaseline(kHeldAll).c_str(), 2.5);
    s.Ratio("headline: every module changed / memset + memcpy", kEveryModule, HeadlineBaseline(kEveryModule).c_str(),
            2.5);
    s.Ratio("call without rules / bare request", kEmptyCall, kBareRequest, 0);
    s.Ratio("call with one small rule / bare request", kSmallCall, kBareRequest, 0);
    s.Ratio("log line / the sink's own write", kLogLine, kSinkWrite, 0);
    s.Finish();
}

}  // namespace

int main(int argc, char** argv) {
    // Logs go to a product folder of this run, at the default threshold, as
    // in a product process.
    g_drivers.folder = plat::MakeTempFolder("vexnf-bench-");
    plat::SetEnv("VEX_PRODUCT_DIR", g_drivers.folder);
    g_drivers.inProcessDir = g_drivers.folder + "/dev-inprocess";
    g_drivers.daemonDir = g_drivers.folder + "/dev-daemon";
    // Without its drivers the library would install one: stop instead.
    if (!g_drivers.inProcess.Start(g_drivers.inProcessDir) || !StartDaemon()) {
        std::fprintf(stderr, "store_bench: a driver did not start\n");
        StopDaemon();
        g_drivers.inProcess.Stop();
        plat::RemoveTree(plat::Utf8ToUtf16(g_drivers.folder));
        return 1;
    }
    g_summary = std::make_unique<vexbench::Summary>("store_bench", vexbench::TakeJsonPath(&argc, argv));
    Modules();
    MergedBuffer();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Summarise();
    StopDaemon();
    g_drivers.inProcess.Stop();
    plat::RemoveTree(plat::Utf8ToUtf16(g_drivers.folder));
    return 0;
}
