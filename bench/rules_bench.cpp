// Rule buffer figures: the writer against a plain memset of a buffer of the
// same size (goal: at most 1.3 times), the reader per rule, and validation
// of a large set.  Prints the benchmark table, then the ratios (medians
// with --benchmark_repetitions=N).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/testplat.h"
#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"
#include "rules/validate.h"

namespace {

constexpr size_t kRules = 255;

// A valid rule with `entries` entries in every list (logs at most 128).
vex::FilterRule* BigRule(uint32_t index, size_t entries) {
    vex::FilterRule* rule = vex::NewFilterRule();
    rule->Action = 1;
    rule->Direction = 3;
    rule->Ethernet = 0x0800;
    rule->Protocol = 6;
    rule->MID = 1;
    rule->ID = index;
    for (size_t i = 0; i < entries; ++i) {
        const uint32_t n = static_cast<uint32_t>(i + 1);
        vex::MacRule mac;
        mac.Record.Type = 1;
        mac.Record.Src[5] = static_cast<uint8_t>(n);
        mac.Record.Ip = 0x0A000000 + n;
        mac.Key = vex::MacRuleKey(mac.Record);
        rule->Macs.push_back(mac);
        vex::IpRange ip;
        ip.ipv4AddrLow = 0x0A000000 + n;
        ip.ipv4AddrHigh = 0x0A0000FF + n;
        ip.Key = vex::IpRangeKey(ip.ipv4AddrLow, ip.ipv4AddrHigh);
        rule->IPs.push_back(ip);
        vex::PortRange port;
        port.localPortLow = n;
        port.localPortHigh = n + 100;
        port.remotePortLow = port.remotePortHigh = vex::kAnyPort;
        port.Key = vex::PortRangeKey(port.localPortLow, port.localPortHigh, port.remotePortLow,
                                     port.remotePortHigh);
        rule->Ports.push_back(port);
        vex::PayloadRule payload;
        payload.Record.Size = 8;
        std::memset(payload.Record.Data, static_cast<int>(n), 8);
        payload.Key = vex::PayloadRuleKey(payload.Record);
        rule->Payloads.push_back(payload);
        rule->DomainsList.push_back(u"host" + vex::WString(1, static_cast<char16_t>(u'a' + i % 26)) +
                                    u".example.com");
        vex::LogRecord log{};
        log.Time = n;
        log.pid = n;
        rule->Logs.push_back(log);
    }
    return rule;
}

void BuildSet(vex::RuleArray& array, size_t entries) {
    vex::InitRuleArray(&array);
    for (size_t i = 0; i < kRules; ++i) array.Rules.push_back(BigRule(static_cast<uint32_t>(i), entries));
}

struct Fixture {
    vex::RuleArray array;
    std::vector<uint8_t> buffer;
    Fixture() {
        BuildSet(array, 16);
        buffer.resize(vex::RuleBufferSize(&array));
        std::memset(buffer.data(), 1, buffer.size());  // pages touched before timing
    }
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void BM_Serialize255x16(benchmark::State& state) {
    Fixture& f = Shared();
    uint32_t needed = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vex::SerializeFilterRule(
            &f.array, f.buffer.data(), static_cast<uint32_t>(f.buffer.size()), &needed));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.buffer.size()));
}

void BM_MemsetSameSize(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        std::memset(f.buffer.data(), 0, f.buffer.size());
        benchmark::DoNotOptimize(f.buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.buffer.size()));
}

void BM_Deserialize255x16(benchmark::State& state) {
    Fixture& f = Shared();
    uint32_t needed = 0;
    vex::SerializeFilterRule(&f.array, f.buffer.data(), static_cast<uint32_t>(f.buffer.size()), &needed);
    for (auto _ : state) {
        vex::RuleArray out;
        benchmark::DoNotOptimize(vex::DeserializeFilterRule(f.buffer.data(), needed, &out));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRules));
}

void BM_Validate255x128(benchmark::State& state) {
    static vex::RuleArray array;
    if (array.Rules.empty()) BuildSet(array, 128);
    for (auto _ : state) {
        vex::RuleSequence rejected;
        benchmark::DoNotOptimize(vex::ValidateFilterRules(&array, &rejected));
        if (!rejected.empty()) state.SkipWithError("a rule was rejected");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRules));
}

BENCHMARK(BM_Serialize255x16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemsetSameSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Deserialize255x16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate255x128)->Unit(benchmark::kMillisecond);

// Keeps the real time per iteration of every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // One figure per benchmark: the median when repeated, else the run.
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.iterations == 0 || !(median || run.run_type == Run::RT_Iteration)) continue;
            const std::string& name = run.run_name.function_name;
            if (!median && medians_.count(name)) continue;
            if (median) medians_.insert(name);
            seconds_[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double Seconds(const std::string& name) const {
        auto it = seconds_.find(name);
        return it == seconds_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> seconds_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    // The host base stand-ins keep their log in a folder of this run; the
    // default threshold lets the writer's error-level line through, as in a
    // product process.
    const std::string product = plat::MakeTempFolder("vexnf-bench-");
    plat::SetEnv("VEX_PRODUCT_DIR", product);
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double serialize = reporter.Seconds("BM_Serialize255x16");
    const double memset = reporter.Seconds("BM_MemsetSameSize");
    const double deserialize = reporter.Seconds("BM_Deserialize255x16");
    const double validate = reporter.Seconds("BM_Validate255x128");
    std::printf("\nbuffer of 255 rules x 16 entries: %zu bytes\n", Shared().buffer.size());
    if (serialize > 0 && memset > 0) {
        std::printf("SerializeFilterRule / memset: %.3f ms / %.3f ms = %.2f (goal <= 1.30)\n",
                    serialize * 1e3, memset * 1e3, serialize / memset);
    }
    if (deserialize > 0) {
        std::printf("DeserializeFilterRule: %.2f us per rule\n", deserialize * 1e6 / kRules);
    }
    if (validate > 0) {
        std::printf("ValidateFilterRules, 255 rules x 128 entries: %.3f ms (%.2f us per rule)\n",
                    validate * 1e3, validate * 1e6 / kRules);
    }
    benchmark::Shutdown();
    plat::RemoveTree(plat::Utf8ToUtf16(product));
    return 0;
}
