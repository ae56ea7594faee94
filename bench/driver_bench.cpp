// Driver channel figures, each against a baseline taken in the same loop,
// on the merged set a push sends (255 rules x 16 entries, mixed names,
// about 20 MB):
//   device hop: the set sent through the POSIX device path to the driver
//     stand-in daemon from a device buffer, as a push sends it (the daemon
//     copies it once out of the shared file, then checks and keeps it),
//     against one memcpy of the same bytes in the same iteration.  Goal: at
//     most 2 x warm (the copy and the check); the cold run (the daemon's first set, the copy into
//     fresh pages) is printed too.  Writing the buffer (SerializeFilterRule)
//     is timed in the same iteration and printed beside, and so is writing
//     and sending together.
//   core validation: the driver core's check of that buffer against reading
//     what it reads: the header, every rule record, the size byte of every
//     payload record, every domain slot up to its terminating zero (log
//     areas are the driver's own and not read).  Goal: at most 2 x.
// The daemon runs in a device folder of its own for the length of the run.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "driver/device_channel.h"
#include "nfdrv_core.h"
#include "nfdrv_interface.h"
#include "platform/device.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "rule_blocks.h"
#include "rule_buffer_layout.h"
#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"

namespace {

using vexbench::Clock;
using vexbench::Seconds;

constexpr double kMs = 1e-3;
constexpr double kUs = 1e-6;
constexpr int kValidationsPerRun = 100;

std::unique_ptr<vexbench::Summary> g_summary;

vex::RuleArray& MergedSet() {
    static vex::RuleArray* array = [] {
        auto* set = new vex::RuleArray;  // kept for the run
        vexbench::MakeRuleSet(set, 255, 16, vexbench::Names::kMixed, 0x9E3779B9u);
        return set;
    }();
    return *array;
}

const std::vector<uint8_t>& MergedBuffer() {
    static const std::vector<uint8_t> bytes = vexbench::Serialized(MergedSet());
    return bytes;
}

uint8_t* FreshPages(size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void BM_DeviceHop(benchmark::State& state) {
    plat::DeviceHandle device = vex::OpenFilterDevice();
    if (device == plat::kInvalidDevice) {
        vexbench::Fail(state, *g_summary, "no driver daemon");
        return;
    }
    vexbench::Figure& hop = g_summary->Add("device hop: set rules to the daemon", "ms", kMs);
    vexbench::Figure& copy = g_summary->Add("  memcpy of the same bytes", "ms", kMs);
    vexbench::Figure& write = g_summary->Add("  writing the buffer (SerializeFilterRule)", "ms", kMs);
    vexbench::Figure& both = g_summary->Add("writing and sending together", "ms", kMs);
    vex::RuleArray& rules = MergedSet();
    const uint32_t size = vex::RuleBufferSize(&rules);
    uint8_t* buffer = static_cast<uint8_t*>(plat::AllocateDeviceBuffer(size));
    uint8_t* target = FreshPages(size);
    bool ok = buffer && target;
    for (auto _ : state) {
        if (!ok) break;
        uint32_t needed = 0;
        auto start = Clock::now();
        ok &= vex::SerializeFilterRule(&rules, buffer, size, &needed) == 0;
        write.Add(Seconds(start));
        start = Clock::now();
        std::memcpy(target, buffer, needed);
        benchmark::ClobberMemory();
        copy.Add(Seconds(start));
        start = Clock::now();
        ok &= plat::DeviceIoControl(device, NFDRV_IOCTL_SET_RULES, buffer, needed, nullptr, 0, nullptr);
        hop.Add(Seconds(start));
        both.Add(write.runs.back() + hop.runs.back());
        state.SetIterationTime(hop.runs.back());
    }
    if (!ok) vexbench::Fail(state, *g_summary, "set rules failed");
    plat::CloseDevice(device);
    plat::FreeDeviceBuffer(buffer);
    ::munmap(target, size);
}

// Reads what the core's check reads, plainly: the header, every rule
// record, the size byte of every payload record and every domain slot up to
// the word that holds its terminating zero.
uint64_t ReadCheckedBytes(const uint8_t* buffer, uint32_t size) {
    auto word = [](const uint8_t* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    uint64_t total = word(buffer) + word(buffer + 8);
    RuleBlockWalk walk;
    RuleBlock block;
    RuleBlockWalkStart(&walk, buffer, size, RuleBufferBlockCount(buffer, size));
    while (RuleBlockWalkNext(&walk, &block) == RULE_WALK_BLOCK) {
        const uint8_t* record = buffer + block.Offset;
        for (size_t i = 0; i + 8 <= VEX_RR_SIZE; i += 8) total += word(record + i);
        const uint8_t* list = record + VEX_RR_SIZE + VEX_MAC_RECORD_SIZE * record[VEX_RR_MAC_COUNT] +
                              VEX_IP_RECORD_SIZE * record[VEX_RR_IP_COUNT] + VEX_PORT_RECORD_SIZE * record[VEX_RR_PORT_COUNT];
        for (uint8_t i = 0; i < record[VEX_RR_PAYLOAD_COUNT]; ++i, list += VEX_PAYLOAD_RECORD_SIZE)
            total += list[offsetof(vex::PayloadRecord, Size)];
        for (uint8_t i = 0; i < record[VEX_RR_DOMAIN_COUNT]; ++i, list += VEX_DOMAIN_SLOT_SIZE) {
            for (size_t at = 0; at < VEX_DOMAIN_SLOT_SIZE; at += 8) {
                const uint64_t w = word(list + at);
                total += w;
                if ((w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL) break;  // holds a zero byte
            }
        }
    }
    return total;
}

void BM_CoreValidate(benchmark::State& state) {
    const std::vector<uint8_t>& buffer = MergedBuffer();
    const uint32_t size = static_cast<uint32_t>(buffer.size());
    vexbench::Figure& check = g_summary->Add("driver core: validate the set", "us", kUs, false);
    vexbench::Figure& read = g_summary->Add("  reading the bytes it reads", "us", kUs, false);
    uint32_t blocks = 0, used = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kValidationsPerRun; ++i)
            benchmark::DoNotOptimize(NfDrvValidateRuleBuffer(buffer.data(), size, &blocks, &used));
        check.Add(Seconds(start) / kValidationsPerRun);
        start = Clock::now();
        for (int i = 0; i < kValidationsPerRun; ++i) benchmark::DoNotOptimize(ReadCheckedBytes(buffer.data(), size));
        read.Add(Seconds(start) / kValidationsPerRun);
        state.SetIterationTime(check.runs.back());
    }
    if (blocks != 255) vexbench::Fail(state, *g_summary, "buffer not accepted");
}

BENCHMARK(BM_DeviceHop)->Iterations(1 + vexbench::kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreValidate)->Iterations(vexbench::kWarmRuns)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // A driver daemon of this run, beside this program; logs in a product
    // folder of the run.
    std::string folder = plat::MakeTempFolder("vexnf-bench-");
    plat::SetEnv("VEX_PRODUCT_DIR", folder);
    plat::SetEnv("VEX_DEVICE_DIR", folder + "/dev");
    g_summary = std::make_unique<vexbench::Summary>("driver_bench", vexbench::TakeJsonPath(&argc, argv));
    MergedBuffer();
    std::u16string self = plat::GetModuleFileName(plat::SelfModule());
    plat::Process daemon = plat::SpawnProcess({self.substr(0, self.find_last_of(u'/') + 1) + u"vexnfdrv"}, true);
    for (int i = 0; i < 500; ++i) {
        plat::DeviceHandle h = vex::OpenFilterDevice();
        if (h != plat::kInvalidDevice) {
            plat::CloseDevice(h);
            break;
        }
        plat::Sleep(10);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (daemon != nullptr) {
        plat::KillProcess(daemon);
        uint32_t code = 0;
        plat::WaitProcess(daemon, 5000, &code);
        plat::CloseProcess(daemon);
    }
    vexbench::Summary& s = *g_summary;
    s.Note("RuleBuffer: 255 rules x 16 entries, mixed names, " + std::to_string(MergedBuffer().size()) + " bytes");
    s.Ratio("device hop / memcpy", "device hop: set rules to the daemon", "  memcpy of the same bytes", 2.0);
    s.Ratio("writing and sending / memcpy (for reference)", "writing and sending together", "  memcpy of the same bytes",
            0);
    s.Ratio("core validation / reading the bytes it reads", "driver core: validate the set",
            "  reading the bytes it reads", 2.0);
    s.Finish();
    plat::RemoveTree(plat::Utf8ToUtf16(folder));
    return 0;
}
