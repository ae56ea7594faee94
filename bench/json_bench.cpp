// Rule set to JSON text and back, against RapidJSON alone on the same
// document: 255 rules with 16 entries in every list.  Prints the ratios
// after the figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "json/json_rules.h"
#include "rule_samples.h"
#include "rules/filter_rule.h"

namespace {

constexpr uint32_t kRules = 255;
constexpr uint32_t kEntries = 16;

struct Fixture {
    vex::RuleArray rules;
    std::string text;
    rapidjson::Document dom;

    Fixture() {
        vextest::FillSampleRules(&rules, kRules, kEntries);
        vex::RulesToJsonText(&rules, &text);
        dom.Parse(text.c_str());
    }
};

Fixture& Data() {
    static Fixture fixture;
    return fixture;
}

void BM_RulesToJsonText(benchmark::State& state) {
    Fixture& data = Data();
    std::string text;
    for (auto _ : state) {
        vex::RulesToJsonText(&data.rules, &text);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.text.size()));
}

void BM_RapidJsonWriteDom(benchmark::State& state) {
    Fixture& data = Data();
    std::string text;
    for (auto _ : state) {
        rapidjson::StringBuffer buffer(nullptr, 256);
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        data.dom.Accept(writer);
        text.assign(buffer.GetString(), buffer.GetSize());
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.text.size()));
}

void BM_RulesFromJsonText(benchmark::State& state) {
    Fixture& data = Data();
    for (auto _ : state) {
        vex::RuleArray rules;
        vex::RulesFromJsonText(data.text.c_str(), &rules);
        benchmark::DoNotOptimize(rules.Rules.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.text.size()));
}

void BM_RapidJsonParse(benchmark::State& state) {
    Fixture& data = Data();
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(data.text.c_str());
        benchmark::DoNotOptimize(document.IsObject());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.text.size()));
}

BENCHMARK(BM_RulesToJsonText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonWriteDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesFromJsonText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);

// Console output as usual, plus the real time of every benchmark by name:
// the median when the run has repetitions, else the single figure.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            const std::string& name = run.run_name.function_name;
            if (!aggregate && medians.count(name)) continue;
            times[name] = run.GetAdjustedRealTime();
            if (aggregate) medians.insert(name);
        }
    }
    std::set<std::string> medians;
    std::map<std::string, double> times;
};

void PrintRatio(const RatioReporter& reporter, const char* ours, const char* raw, double goal) {
    const auto a = reporter.times.find(ours);
    const auto b = reporter.times.find(raw);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    const double ratio = a->second / b->second;
    std::printf("%-22s / %-22s = %5.2f  (goal <= %.1f: %s)\n", ours, raw, ratio, goal,
                ratio <= goal ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const Fixture& data = Data();
    std::printf("rule set: %u rules, %u entries per list, %zu bytes of JSON\n", kRules, kEntries,
                data.text.size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "BM_RulesToJsonText", "BM_RapidJsonWriteDom", 1.5);
    PrintRatio(reporter, "BM_RulesFromJsonText", "BM_RapidJsonParse", 2.0);
    benchmark::Shutdown();
    return 0;
}
