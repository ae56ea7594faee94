// Rule buffer figures, each against a baseline taken in the same loop:
//   serialize: SerializeFilterRule of 255 rules with 16 entries in every list
//     (the merged set a push writes; names mixed ASCII and IDN) against a
//     memset of the same number of bytes.  Goal: at most 2 x.  The dense set
//     (128 entries in every list) against its own memset: goal at most 3 x;
//     the set with ASCII names only is printed beside them, and for each set
//     its data mix (names, their non-ASCII share and length, entries per
//     list) and the writer's bytes per second against memset's.  The cold
//     run writes into fresh pages, as a push into a new buffer does; warm
//     runs reuse their buffers.
//   memo: the 16-entry set written again into its buffer with the buffer's
//     memo, as a push of the same layout writes it; against the same memset,
//     reported.
//   names: where the writer's time for the names goes: the 4,080 names to
//     UTF-8 as the writer converts them, against the host converter's own
//     calls for the same names into a ready buffer.
//   read: DeserializeFilterRule of the 16-entry set against deep copies of
//     the same rules (the objects the reader builds); reported.
//   validate: ValidateFilterRules of 255 rules x 128 entries against reading
//     every field it checks; reported.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"
#include "rules/validate.h"
#include "support/hostbase.h"
#include "support/hostbase_abi.h"

namespace {

using vexbench::Clock;
using vexbench::Names;
using vexbench::Seconds;

constexpr uint32_t kRules = 255;
constexpr double kMs = 1e-3;
constexpr double kUs = 1e-6;

std::unique_ptr<vexbench::Summary> g_summary;

const char kSerializeMemo[] = "serialize 255 x 16, mixed names, again with the buffer's memo";

// Anonymous pages, fresh (not yet touched) when made.
class Pages {
public:
    explicit Pages(size_t size) : size_(size) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Pages() {
        if (data_) ::munmap(data_, size_);
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    uint8_t* data() const { return data_; }

private:
    size_t size_;
    uint8_t* data_;
};

struct RuleSet {
    vex::RuleArray array;
    uint32_t size = 0;
    RuleSet(uint32_t entries, Names names) {
        vexbench::MakeRuleSet(&array, kRules, entries, names, 0x9E3779B9u);
        size = vex::RuleBufferSize(&array);
    }
};

RuleSet& Mixed16() {
    static RuleSet set(16, Names::kMixed);
    return set;
}
RuleSet& Ascii16() {
    static RuleSet set(16, Names::kAscii);
    return set;
}
RuleSet& Mixed128() {
    static RuleSet set(128, Names::kMixed);
    return set;
}

// What a set holds: its names, the share of them with non-ASCII text, their
// mean length, and the entries of every list.
std::string DataMix(const RuleSet& set) {
    size_t names = 0, nonAscii = 0, units = 0;
    for (const vex::FilterRule* rule : set.array.Rules)
        for (const vex::WString& name : rule->DomainsList) {
            ++names;
            units += name.size();
            bool plain = true;
            for (char16_t c : name) plain &= c < 0x80;
            nonAscii += !plain;
        }
    const vex::FilterRule* first = set.array.Rules.empty() ? nullptr : set.array.Rules.front();
    char text[200];
    std::snprintf(text, sizeof text, "%zu rules, %zu names (%.0f %% non-ASCII, %.1f UTF-16 units each), %zu entries per list",
                  set.array.Rules.size(), names, names ? 100.0 * nonAscii / names : 0.0,
                  names ? static_cast<double>(units) / names : 0.0, first ? first->DomainsList.size() : size_t{0});
    return text;
}

// The writer and a memset of the same size, one after the other in every
// iteration; iteration 0 into fresh pages.
void SerializeAgainstMemset(benchmark::State& state, RuleSet& set, const std::string& name) {
    vexbench::Figure& writer = g_summary->Add("serialize " + name, "ms", kMs);
    vexbench::Figure& memset = g_summary->Add("memset of the same bytes (" + name + ")", "ms", kMs);
    std::unique_ptr<Pages> out, plain;
    bool ok = true;
    for (auto _ : state) {
        if (!out) {  // cold: new pages each
            out = std::make_unique<Pages>(set.size);
            plain = std::make_unique<Pages>(set.size);
        }
        uint32_t needed = 0;
        auto start = Clock::now();
        ok &= vex::SerializeFilterRule(&set.array, out->data(), set.size, &needed) == 0;
        benchmark::ClobberMemory();
        writer.Add(Seconds(start));
        start = Clock::now();
        std::memset(plain->data(), 0, set.size);
        benchmark::ClobberMemory();
        memset.Add(Seconds(start));
        state.SetIterationTime(writer.runs.back());
    }
    if (!ok) vexbench::Fail(state, *g_summary, "the writer failed");
}

void BM_SerializeMixed16(benchmark::State& state) { SerializeAgainstMemset(state, Mixed16(), "255 x 16, mixed names"); }

// The same set written again into the same buffer with its memo (as a push
// of the same layout writes it through the kept spare buffer): the log
// slots that are zero already are left alone.
void BM_SerializeMemo(benchmark::State& state) {
    RuleSet& set = Mixed16();
    vexbench::Figure& writer = g_summary->Add(kSerializeMemo, "ms", kMs);
    Pages out(set.size);
    vex::RuleBufferMemo memo;
    uint32_t needed = 0;
    bool ok = vex::SerializeFilterRule(&set.array, out.data(), set.size, &needed, &memo) == 0;
    for (auto _ : state) {
        auto start = Clock::now();
        ok &= vex::SerializeFilterRule(&set.array, out.data(), set.size, &needed, &memo) == 0;
        benchmark::ClobberMemory();
        writer.Add(Seconds(start));
        state.SetIterationTime(writer.runs.back());
    }
    if (!ok) vexbench::Fail(state, *g_summary, "the writer failed (with its memo)");
}
void BM_SerializeAscii16(benchmark::State& state) { SerializeAgainstMemset(state, Ascii16(), "255 x 16, ASCII names"); }
void BM_SerializeMixed128(benchmark::State& state) {
    SerializeAgainstMemset(state, Mixed128(), "255 x 128, mixed names");
}

// Every name of the 16-entry set converted as the writer converts it,
// against the converter's own calls for the same names into a ready buffer.
void BM_Names(benchmark::State& state) {
    std::vector<const vex::WString*> names;
    size_t ascii = 0;
    for (const vex::FilterRule* rule : Mixed16().array.Rules)
        for (const vex::WString& name : rule->DomainsList) {
            bool plain = true;
            for (char16_t c : name) plain &= c < 0x80;
            ascii += plain;
            if (!plain) names.push_back(&name);
        }
    vexbench::Figure& library = g_summary->Add("names to UTF-8 as the writer converts them", "ms", kMs);
    vexbench::Figure& converter = g_summary->Add("host converter calls alone, same names", "ms", kMs);
    namespace hb = vex::hb;
    hb::Object* object = vex::host::CreateModuleObject(u"VEXBase.dll", hb::kTextConverter);
    if (!object) {
        vexbench::Fail(state, *g_summary, "no text converter");
        return;
    }
    char ready[3 * vex::kMaxDomainLength + 1];
    for (auto _ : state) {
        auto start = Clock::now();
        for (const vex::WString* name : names) {
            char text[3 * vex::kMaxDomainLength + 1];
            benchmark::DoNotOptimize(vex::host::ToUtf8(name->data(), name->size(), text, sizeof text));
        }
        library.Add(Seconds(start));
        start = Clock::now();
        for (const vex::WString* name : names) {
            hb::ConvertRequest request{hb::kCodePageUtf8, static_cast<uint32_t>(name->size()), sizeof ready, 0,
                                       name->data(), ready};
            benchmark::DoNotOptimize(
                hb::Slots<hb::TextConverterVtbl>(object).Convert(object, hb::kConvertToUtf8, &request));
        }
        converter.Add(Seconds(start));
        state.SetIterationTime(library.runs.back());
    }
    g_summary->Note("names of the 16-entry set: " + std::to_string(names.size() + ascii) + ", of which " +
                    std::to_string(ascii) + " pure ASCII (narrowed without the converter)");
}

void BM_ReadAgainstCopies(benchmark::State& state) {
    RuleSet& set = Mixed16();
    std::vector<uint8_t> bytes = vexbench::Serialized(set.array);
    vexbench::Figure& reader = g_summary->Add("read 255 x 16 (DeserializeFilterRule)", "ms", kMs, false);
    vexbench::Figure& copies = g_summary->Add("deep copies of the same 255 rules", "ms", kMs, false);
    bool ok = true;
    for (auto _ : state) {
        std::vector<uint8_t> input = bytes;  // reading rewrites the address fields
        auto start = Clock::now();
        {
            vex::RuleArray out;
            ok &= vex::DeserializeFilterRule(input.data(), static_cast<uint32_t>(input.size()), &out) == 0;
        }
        reader.Add(Seconds(start));
        start = Clock::now();
        {
            vex::RuleArray out;
            vex::InitRuleArray(&out);
            for (const vex::FilterRule* rule : set.array.Rules) {
                out.Rules.push_back(vex::NewFilterRule());
                vex::CopyFilterRule(out.Rules.back(), rule);
            }
        }
        copies.Add(Seconds(start));
        state.SetIterationTime(reader.runs.back());
    }
    if (!ok) vexbench::Fail(state, *g_summary, "the reader failed");
}

// Reads every field validation looks at.
uint64_t ReadCheckedFields(const vex::RuleArray& array) {
    uint64_t sum = 0;
    for (const vex::FilterRule* rule : array.Rules) {
        sum += rule->Action + rule->Direction + rule->Macs.size() + rule->Logs.size() + rule->Payloads.size();
        for (const vex::IpRange& ip : rule->IPs) sum += ip.ipv4AddrLow ^ ip.ipv4AddrHigh;
        for (const vex::PortRange& p : rule->Ports) sum += p.localPortLow ^ p.localPortHigh ^ p.remotePortLow ^ p.remotePortHigh;
        for (const vex::WString& name : rule->DomainsList) sum += name.size();
    }
    return sum;
}

void BM_ValidateAgainstReading(benchmark::State& state) {
    RuleSet& set = Mixed128();
    vexbench::Figure& validate = g_summary->Add("validate 255 x 128 (ValidateFilterRules)", "us", kUs, false);
    vexbench::Figure& read = g_summary->Add("read every checked field of the same rules", "us", kUs, false);
    bool ok = true;
    for (auto _ : state) {
        auto start = Clock::now();
        {
            vex::RuleSequence rejected;
            ok &= vex::ValidateFilterRules(&set.array, &rejected) == 0 && rejected.empty();
        }
        validate.Add(Seconds(start));
        start = Clock::now();
        benchmark::DoNotOptimize(ReadCheckedFields(set.array));
        read.Add(Seconds(start));
        state.SetIterationTime(validate.runs.back());
    }
    if (!ok) vexbench::Fail(state, *g_summary, "a rule was rejected");
}

constexpr int kRuns = 1 + vexbench::kWarmRuns;
BENCHMARK(BM_SerializeMixed16)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializeAscii16)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializeMemo)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializeMixed128)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Names)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAgainstCopies)->Iterations(vexbench::kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateAgainstReading)->Iterations(vexbench::kWarmRuns)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The host base stand-ins keep their log in a folder of this run; the
    // default threshold lets the writer's error-level line through, as in a
    // product process.
    const std::string product = plat::MakeTempFolder("vexnf-bench-");
    plat::SetEnv("VEX_PRODUCT_DIR", product);
    g_summary = std::make_unique<vexbench::Summary>("rules_bench", vexbench::TakeJsonPath(&argc, argv));
    Mixed16();
    Ascii16();
    Mixed128();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    vexbench::Summary& s = *g_summary;
    s.Note("buffers: 255 x 16 " + std::to_string(Mixed16().size) + " bytes, 255 x 128 " +
           std::to_string(Mixed128().size) + " bytes");
    struct Goal {
        const char* name;
        RuleSet* set;
        double goal;
    } goals[] = {{"255 x 16, mixed names", &Mixed16(), 2.0},
                 {"255 x 16, ASCII names", &Ascii16(), 0},
                 {"255 x 128, mixed names", &Mixed128(), 3.0}};
    for (const Goal& g : goals) {
        const std::string writer = std::string("serialize ") + g.name;
        const std::string memset = std::string("memset of the same bytes (") + g.name + ")";
        s.Ratio("serialize / memset, " + std::string(g.name), writer, memset, g.goal);
        s.Note(g.name + std::string(": ") + DataMix(*g.set));
        const vexbench::Figure* w = s.Find(writer);
        const vexbench::Figure* m = s.Find(memset);
        if (w && m && w->Ready() && m->Ready()) {
            char text[160];
            std::snprintf(text, sizeof text, "  %s: writer %.2f GB/s, memset %.2f GB/s (medians)", g.name,
                          g.set->size / w->Median() / 1e9, g.set->size / m->Median() / 1e9);
            s.Note(text);
        }
    }
    s.Ratio("serialize again with the memo / memset, 255 x 16, mixed names (what a push of the same layout writes)",
            kSerializeMemo, "memset of the same bytes (255 x 16, mixed names)", 0);
    s.Ratio("names: writer's conversion / the converter's own calls", "names to UTF-8 as the writer converts them",
            "host converter calls alone, same names", 0);
    s.Ratio("read / deep copies of the same rules", "read 255 x 16 (DeserializeFilterRule)",
            "deep copies of the same 255 rules", 0);
    s.Ratio("validate / reading the checked fields", "validate 255 x 128 (ValidateFilterRules)",
            "read every checked field of the same rules", 0);
    s.Finish();
    plat::RemoveTree(plat::Utf8ToUtf16(product));
    return 0;
}
