// Rule set to JSON text and back, each against RapidJSON alone doing the
// same in the same loop, on the merged set of 255 rules with 16 entries in
// every list (mixed ASCII and IDN names):
//   read: RulesFromJsonText against RapidJSON parsing the same text the way
//     the reader parses it (a copy of the text, parsed in place, iterative
//     parser).  Goal: at most 1.5 x.  RapidJSON's default parse is printed for
//     reference.
//   write: RulesToJsonText against RapidJSON writing the DOM of the same
//     document.  Goal: at most 1.3 x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bench_support.h"
#include "json/json_rules.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "rules/filter_rule.h"

namespace {

using vexbench::Clock;
using vexbench::Seconds;

constexpr double kMs = 1e-3;

std::unique_ptr<vexbench::Summary> g_summary;

struct Fixture {
    vex::RuleArray rules;
    std::string text;
    rapidjson::Document dom;

    Fixture() {
        vexbench::MakeRuleSet(&rules, 255, 16, vexbench::Names::kMixed, 0x9E3779B9u);
        vex::RulesToJsonText(&rules, &text);
        dom.Parse(text.c_str());
    }
};

Fixture& Data() {
    static Fixture* fixture = new Fixture;  // kept for the run
    return *fixture;
}

const char kRead[] = "read: RulesFromJsonText";
const char kParseLikeReader[] = "  RapidJSON: copy, in-place iterative parse";
const char kParseDefault[] = "  RapidJSON: default parse (reference)";
const char kWrite[] = "write: RulesToJsonText";
const char kWriteDom[] = "  RapidJSON: write the DOM of the same document";

void BM_Read(benchmark::State& state) {
    Fixture& data = Data();
    vexbench::Figure& read = g_summary->Add(kRead, "ms", kMs);
    vexbench::Figure& like = g_summary->Add(kParseLikeReader, "ms", kMs);
    vexbench::Figure& plain = g_summary->Add(kParseDefault, "ms", kMs);
    bool ok = true;
    for (auto _ : state) {
        auto start = Clock::now();
        {
            vex::RuleArray rules;
            ok &= vex::RulesFromJsonText(data.text.c_str(), &rules) == 0 && rules.Rules.size() == 255;
        }
        read.Add(Seconds(start));
        start = Clock::now();
        {
            std::string copy(data.text);
            rapidjson::Document document;
            document.ParseInsitu<rapidjson::kParseIterativeFlag>(&copy[0]);
            ok &= document.IsObject();
        }
        like.Add(Seconds(start));
        start = Clock::now();
        {
            rapidjson::Document document;
            document.Parse(data.text.c_str());
            ok &= document.IsObject();
        }
        plain.Add(Seconds(start));
        state.SetIterationTime(read.runs.back());
    }
    if (!ok) vexbench::Fail(state, *g_summary, "a parse failed");
}

void BM_Write(benchmark::State& state) {
    Fixture& data = Data();
    vexbench::Figure& write = g_summary->Add(kWrite, "ms", kMs);
    vexbench::Figure& dom = g_summary->Add(kWriteDom, "ms", kMs);
    for (auto _ : state) {
        std::string text;
        auto start = Clock::now();
        vex::RulesToJsonText(&data.rules, &text);
        benchmark::DoNotOptimize(text.data());
        write.Add(Seconds(start));
        start = Clock::now();
        {
            rapidjson::StringBuffer buffer(nullptr, 256);
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            data.dom.Accept(writer);
            text.assign(buffer.GetString(), buffer.GetSize());
            benchmark::DoNotOptimize(text.data());
        }
        dom.Add(Seconds(start));
        state.SetIterationTime(write.runs.back());
    }
}

BENCHMARK(BM_Read)->Iterations(1 + vexbench::kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->Iterations(1 + vexbench::kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const std::string product = plat::MakeTempFolder("vexnf-bench-");
    plat::SetEnv("VEX_PRODUCT_DIR", product);
    g_summary = std::make_unique<vexbench::Summary>("json_bench", vexbench::TakeJsonPath(&argc, argv));
    benchmark::Initialize(&argc, argv);
    const Fixture& data = Data();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vexbench::Summary& s = *g_summary;
    s.Note("rule set: 255 rules, 16 entries per list, mixed names, " + std::to_string(data.text.size()) +
           " bytes of JSON");
    s.Ratio("read / RapidJSON parsing as the reader does", kRead, kParseLikeReader, 1.5);
    s.Ratio("read / RapidJSON default parse (reference)", kRead, kParseDefault, 0);
    s.Ratio("write / RapidJSON writing the DOM", kWrite, kWriteDom, 1.3);
    s.Finish();
    plat::RemoveTree(plat::Utf8ToUtf16(product));
    return 0;
}
