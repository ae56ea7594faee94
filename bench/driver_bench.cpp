// Driver channel figures, each as a ratio to one memcpy of the same bytes:
//   device_set_rules_255: a 255-rule set (about 20 MB) sent through the
//     POSIX device path (socket) to the driver stand-in daemon, which checks
//     and keeps it (goal: at most 6 x memcpy);
//   core_validate_255: the driver core's check of that buffer (goal: at most
//     0.2 x memcpy; it reads headers and list records, not log areas).
// The daemon runs in a device folder of its own for the length of the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/device_channel.h"
#include "nfdrv_core.h"
#include "nfdrv_interface.h"
#include "platform/device.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t>& RuleBuffer255() {
    static std::vector<uint8_t> buffer = [] {
        vex::RuleArray array;
        array.Version = 2;
        for (uint32_t i = 0; i < 255; ++i) {
            vex::FilterRule* rule = vex::NewFilterRule();
            rule->Action = 1;
            rule->Direction = 3;
            rule->MID = static_cast<uint8_t>(1 + i % 23);
            rule->ID = i + 1;
            for (uint32_t k = 0; k < 4; ++k) {
                vex::IpRange ip;
                ip.ipv4AddrLow = 0x0A000000 + k * 256 + 1;
                ip.ipv4AddrHigh = ip.ipv4AddrLow + 200;
                rule->IPs.push_back(ip);
            }
            vex::PortRange port;
            port.localPortLow = port.localPortHigh = vex::kAnyPort;
            port.remotePortLow = port.remotePortHigh = 443;
            rule->Ports.push_back(port);
            rule->DomainsList.push_back(u"console.example.test");
            array.Rules.push_back(rule);
        }
        std::vector<uint8_t> bytes(vex::RuleBufferSize(&array));
        uint32_t needed = 0;
        vex::SerializeFilterRule(&array, bytes.data(), static_cast<uint32_t>(bytes.size()), &needed);
        bytes.resize(needed);
        return bytes;
    }();
    return buffer;
}

// Median time of one memcpy of the buffer into a mapped destination.
double MemcpySeconds() {
    static double seconds = [] {
        const std::vector<uint8_t>& source = RuleBuffer255();
        std::vector<uint8_t> target(source.size(), 1);
        std::vector<double> runs;
        for (int i = 0; i < 31; ++i) {
            auto start = Clock::now();
            std::memcpy(target.data(), source.data(), source.size());
            benchmark::ClobberMemory();
            runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        std::sort(runs.begin(), runs.end());
        return runs[runs.size() / 2];
    }();
    return seconds;
}

template <typename Run>
void Measure(benchmark::State& state, Run&& run) {
    std::vector<double> runs;
    for (auto _ : state) {
        auto start = Clock::now();
        run();
        runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(runs.begin(), runs.end());
    double median = runs[runs.size() / 2];
    state.counters["x_memcpy"] = median / MemcpySeconds();
    state.counters["MB"] = RuleBuffer255().size() / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * RuleBuffer255().size()));
}

void BM_Memcpy255(benchmark::State& state) {
    const std::vector<uint8_t>& source = RuleBuffer255();
    std::vector<uint8_t> target(source.size(), 1);
    Measure(state, [&] {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::ClobberMemory();
    });
}

void BM_DeviceSetRules255(benchmark::State& state) {
    plat::DeviceHandle device =
        plat::OpenDevice(vex::driver::kDeviceName, plat::kGenericRead | plat::kGenericWrite, 3,
                         plat::kOpenExisting, plat::kFileAttributeNormal);
    if (device == plat::kInvalidDevice) {
        state.SkipWithError("no driver daemon");
        return;
    }
    std::vector<uint8_t>& buffer = RuleBuffer255();
    bool ok = true;
    Measure(state, [&] {
        ok &= plat::DeviceIoControl(device, NFDRV_IOCTL_SET_RULES, buffer.data(),
                                    static_cast<uint32_t>(buffer.size()), nullptr, 0, nullptr);
    });
    if (!ok) state.SkipWithError("set rules failed");
    plat::CloseDevice(device);
}

void BM_CoreValidate255(benchmark::State& state) {
    const std::vector<uint8_t>& buffer = RuleBuffer255();
    uint32_t blocks = 0, used = 0;
    Measure(state, [&] {
        uint32_t error = NfDrvValidateRuleBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()), &blocks, &used);
        benchmark::DoNotOptimize(error);
    });
    if (blocks != 255) state.SkipWithError("buffer not accepted");
}

BENCHMARK(BM_Memcpy255)->Iterations(30);
BENCHMARK(BM_DeviceSetRules255)->Iterations(30);
BENCHMARK(BM_CoreValidate255)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    // A driver daemon of this run, beside this program.
    std::string folder = plat::MakeTempFolder("vexnf-bench-");
    plat::SetEnv("VEX_DEVICE_DIR", folder + "/dev");
    std::u16string self = plat::GetModuleFileName(plat::SelfModule());
    plat::Process daemon = plat::SpawnProcess({self.substr(0, self.find_last_of(u'/') + 1) + u"vexnfdrv"}, true);
    for (int i = 0; i < 500; ++i) {
        plat::DeviceHandle h = plat::OpenDevice(vex::driver::kDeviceName, plat::kGenericRead, 3,
                                                plat::kOpenExisting, plat::kFileAttributeNormal);
        if (h != plat::kInvalidDevice) {
            plat::CloseDevice(h);
            break;
        }
        plat::Sleep(10);
    }
    RuleBuffer255();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (daemon != nullptr) {
        plat::KillProcess(daemon);
        uint32_t code = 0;
        plat::WaitProcess(daemon, 5000, &code);
        plat::CloseProcess(daemon);
    }
    plat::RemoveTree(plat::Utf8ToUtf16(folder));
    return 0;
}
