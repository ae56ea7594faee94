/*
 * Gathers benchmark runs into figures, judges ratios between them against goals, reports the
 * outcome as text and JSON, and builds the rule sets being measured. A benchmark adds a figure and
 * pushes raw values into it through the returned reference; Ratio reads those values at once, so
 * it has to come after the runs. Finish comes last, because it applies recorded failures to the
 * goals whatever order the two were recorded in. The rule data draws from one Random passed down
 * through the calls, so a seed repeats the same set only while the number and order of draws stay
 * the same.
 */
#include "bench_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rules/module_table.h"
#include "rules/rule_buffer.h"

namespace vexbench {

std::vector<double> Figure::Warm() const {
    // The cold run is known only by its place at the front, so it is dropped before sorting: with
    // hasCold, runs 9, 4, 1 give 1, 4. The empty test keeps begin() + 1 from passing the end.
    std::vector<double> warm(runs.begin() + (hasCold && !runs.empty() ? 1 : 0), runs.end());
    std::sort(warm.begin(), warm.end());
    return warm;
}

double Figure::Median() const {
    const std::vector<double> warm = Warm();
    // An even count takes the upper of the two middle values, not their mean: 1, 2, 3, 4 gives 3.
    return warm.empty() ? 0 : warm[warm.size() / 2];
}

double Figure::Min() const {
    const std::vector<double> warm = Warm();
    return warm.empty() ? 0 : warm.front();
}

double Figure::Max() const {
    const std::vector<double> warm = Warm();
    return warm.empty() ? 0 : warm.back();
}

double Figure::Percentile(double p) const {
    const std::vector<double> warm = Warm();
    if (warm.empty()) return 0;
    // With 15 warm runs and p = 99, 14.85 rounds up to rank 15, the largest run. Below 100 warm
    // runs the 99th percentile is therefore the maximum.
    const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(warm.size())));
    // Ranks count from 1. Rank 0 (p = 0) would wrap around if 1 were taken off, and a p above 100
    // is held to the last run.
    return warm[std::min(warm.size() - 1, rank == 0 ? 0 : rank - 1)];
}

Summary::Summary(std::string program, std::string jsonPath)
    : program_(std::move(program)), jsonPath_(std::move(jsonPath)) {}

Figure& Summary::Add(const std::string& name, const std::string& unit, double scale, bool hasCold) {
    // A deque keeps references to its elements valid as push_back grows it. Benchmarks hold
    // several figures at once while adding more, which a vector would break by moving them.
    figures_.push_back(Figure{name, unit, scale, hasCold, {}});
    return figures_.back();
}

Figure* Summary::Find(const std::string& name) {
    for (Figure& figure : figures_)
        if (figure.name == name) return &figure;
    return nullptr;
}

void Summary::Ratio(const std::string& label, const std::string& figure, const std::string& baseline, double goal,
                    const std::string& statistic) {
    const Figure* f = Find(figure);
    const Figure* b = Find(baseline);
    // A figure can be absent or have too few runs (6 are needed with a cold run, 5 without). With
    // a goal this still records an unmet result, so the goal does not drop out of the summary;
    // without one a note is enough.
    if (!f || !b || !f->Ready() || !b->Ready()) {
        if (goal > 0) {
            char text[32];
            std::snprintf(text, sizeof text, "<= %.2f", goal);
            Missing(label, text);
        } else {
            Note(label + ": not measured");
        }
        return;
    }
    Result r;
    r.label = label;
    r.figure = figure;
    r.baseline = baseline;
    r.statistic = statistic;
    const bool p99 = statistic == "p99";
    const double base = p99 ? b->Percentile(99) : b->Median();
    r.value = base > 0 ? (p99 ? f->Percentile(99) : f->Median()) / base : 0;
    // Both ends are divided by the baseline's median, so the range shows the spread of the figure
    // alone: 3 to 5 over a median of 2 gives 1.5 to 2.5.
    if (base > 0 && !p99) {
        r.hasRange = true;
        r.lo = f->Min() / base;
        r.hi = f->Max() / base;
    }
    r.hasCold = f->hasCold && b->hasCold && b->Cold() > 0;
    if (r.hasCold) r.cold = f->Cold() / b->Cold();
    r.hasGoal = goal > 0;
    r.goal = goal;
    if (r.hasGoal) {
        char text[32];
        std::snprintf(text, sizeof text, "<= %.2f", goal);
        r.goalText = text;
        // The unrounded value is compared: 2.0004 against a goal of 2 prints as 2.000 and is still
        // not met.
        r.met = r.value <= goal;
    }
    results_.push_back(r);
}

void Summary::Check(const std::string& label, double value, const std::string& goal, bool met) {
    Result r;
    r.label = label;
    r.value = value;
    r.hasGoal = true;
    r.goalText = goal;
    r.met = met;
    results_.push_back(r);
}

void Summary::Missing(const std::string& label, const std::string& goal) {
    // The 0 only fills the field: Finish prints no number for a missing result and writes null to
    // the JSON. The flag has to be set right after Check, while back() is still the result it
    // pushed.
    Check(label, 0, goal, false);
    results_.back().missing = true;
}

void Summary::Note(const std::string& text) { notes_.push_back(text); }

void Summary::Fail(const std::string& reason) { failures_.push_back(reason); }

namespace {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonNumber(double value) {
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(value)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

void Summary::Finish() {
    std::printf("\n== %s: figures (median, min, max and 99th percentile of the warm runs; cold: the first run)\n",
                program_.c_str());
    std::printf("%-54s %10s %10s %10s %10s %10s %5s  %s\n", "figure", "cold", "median", "min", "max", "p99", "runs",
                "unit");
    for (const Figure& f : figures_) {
        // A figure with too few runs is left out here and in the JSON, by the same test that Ratio
        // uses.
        if (!f.Ready()) continue;
        char cold[16] = "-";
        if (f.hasCold) std::snprintf(cold, sizeof cold, "%.3f", f.Cold() / f.scale);
        std::printf("%-54s %10s %10.3f %10.3f %10.3f %10.3f %5zu  %s\n", f.name.c_str(), cold, f.Median() / f.scale,
                    f.Min() / f.scale, f.Max() / f.scale, f.Percentile(99) / f.scale, f.Warm().size(), f.unit.c_str());
    }
    std::printf("\n== %s: ratios to baselines of the same run, and goals\n", program_.c_str());
    for (const std::string& failure : failures_) std::printf("FAILED: %s\n", failure.c_str());
    // Failures are weighed here and not when a result is recorded, so a Fail that comes after
    // Ratio or Check still withdraws the goal. The stored met flags stay as they were.
    const bool failed = !failures_.empty();
    for (const Result& r : results_) {
        if (r.missing) {
            std::printf("%s: not measured; goal %s: NOT met (no figure)\n", r.label.c_str(), r.goalText.c_str());
            continue;
        }
        std::printf("%s: %.3f", r.label.c_str(), r.value);
        if (r.hasRange) std::printf(" [min %.3f, max %.3f]", r.lo, r.hi);
        if (!r.figure.empty()) std::printf(" (%s, %s / %s)", r.statistic.c_str(), r.figure.c_str(), r.baseline.c_str());
        if (r.hasCold) std::printf("; cold %.3f", r.cold);
        if (r.hasGoal && failed)
            std::printf("; goal %s: NOT met (the run FAILED)", r.goalText.c_str());
        else if (r.hasGoal)
            std::printf("; goal %s: %s", r.goalText.c_str(), r.met ? "met" : "NOT met");
        else
            std::printf("; no goal (reported)");
        std::printf("\n");
    }
    for (const std::string& note : notes_) std::printf("%s\n", note.c_str());
    std::fflush(stdout);

    if (jsonPath_.empty()) return;
    std::ostringstream json;
    json << "{\"program\": " << JsonString(program_) << ",\n \"figures\": [";
    // The comma hangs on this flag and not on an index, since the first figure may be skipped.
    bool first = true;
    for (const Figure& f : figures_) {
        if (!f.Ready()) continue;
        json << (first ? "\n  " : ",\n  ") << "{\"name\": " << JsonString(f.name) << ", \"unit\": "
             << JsonString(f.unit) << ", \"cold\": " << (f.hasCold ? JsonNumber(f.Cold() / f.scale) : "null")
             << ", \"median\": " << JsonNumber(f.Median() / f.scale) << ", \"min\": " << JsonNumber(f.Min() / f.scale)
             << ", \"max\": " << JsonNumber(f.Max() / f.scale) << ", \"p99\": "
             << JsonNumber(f.Percentile(99) / f.scale) << ", \"runs\": " << f.Warm().size() << "}";
        first = false;
    }
    json << "],\n \"results\": [";
    first = true;
    for (const Result& r : results_) {
        json << (first ? "\n  " : ",\n  ") << "{\"name\": " << JsonString(r.label) << ", \"value\": "
             << (r.missing ? "null" : JsonNumber(r.value));
        if (!r.figure.empty())
            json << ", \"figure\": " << JsonString(r.figure) << ", \"baseline\": " << JsonString(r.baseline)
                 << ", \"statistic\": " << JsonString(r.statistic);
        if (r.hasCold) json << ", \"cold\": " << JsonNumber(r.cold);
        if (r.hasRange) json << ", \"min\": " << JsonNumber(r.lo) << ", \"max\": " << JsonNumber(r.hi);
        // Result::met starts out true, so hasGoal has to be tested first; a result without a goal
        // gets null for both fields.
        json << ", \"goal\": " << (r.hasGoal ? JsonString(r.goalText) : "null")
             << ", \"met\": " << (r.hasGoal ? (r.met && !failed ? "true" : "false") : "null") << "}";
        first = false;
    }
    json << "],\n \"failed\": [";
    for (size_t i = 0; i < failures_.size(); ++i) json << (i ? ", " : "") << JsonString(failures_[i]);
    json << "],\n \"notes\": [";
    for (size_t i = 0; i < notes_.size(); ++i) json << (i ? ", " : "") << JsonString(notes_[i]);
    json << "]}\n";
    std::ofstream(jsonPath_) << json.str();
}

// Compacts argv in place, keeping the program name and the order of the rest: prog, --json=a, x
// becomes prog, x with a count of 2. If the option is repeated, the last one wins.
std::string TakeJsonPath(int* argc, char** argv) {
    std::string path;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], "--json=", 7) == 0)
            path = argv[i] + 7;
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    return path;
}

// --- Rule data ---------------------------------------------------------------

namespace {

// Domain draws with fixed bounds of 15 labels and 8 zones, so both label tables and both zone
// tables must keep those sizes.
const char16_t* const kMixedLabels[] = {u"пример", u"例子",     u"bücher",   u"münchen", u"δοκιμή",
                                        u"испытание", u"テスト", u"مثال",     u"उदाहरण",  u"測試",
                                        u"update",  u"telemetry", u"cdn-edge", u"mail",    u"intranet"};
const char16_t* const kMixedZones[] = {u"рф", u"中国", u"de", u"com", u"ελ", u"example", u"日本", u"net"};
const char16_t* const kAsciiLabels[] = {u"update", u"telemetry", u"cdn-edge", u"mail",   u"intranet",
                                        u"api",    u"static",    u"login",    u"portal", u"files",
                                        u"vpn",    u"proxy",     u"metrics",  u"ocsp",   u"time"};
const char16_t* const kAsciiZones[] = {u"com", u"net", u"org", u"de", u"example", u"io", u"corp", u"local"};

vex::WString Domain(Random& random, uint32_t index, Names names) {
    const char16_t* const* labels = names == Names::kMixed ? kMixedLabels : kAsciiLabels;
    const char16_t* const* zones = names == Names::kMixed ? kMixedZones : kAsciiZones;
    vex::WString name = labels[random.Below(15)];
    // These labels follow the first one, so a name has 2 to 4 labels before its zone, or 10 when
    // index is 4, 9, 14 and so on. The long case makes no draw for the count.
    const uint32_t count = index % 5 == 4 ? 9 : 1 + random.Below(3);  // every fifth is long
    for (uint32_t i = 0; i < count; ++i) name += vex::WString(u".") + labels[random.Below(15)];
    name += vex::WString(u".") + zones[random.Below(8)];
    return name.substr(0, vex::kMaxDomainLength);
}

}  // namespace

vex::FilterRule* MakeRule(uint8_t mid, uint32_t id, Random& random, uint32_t entries, Names names) {
    const bool dense = id % 2 == 0;
    vex::FilterRule* rule = vex::NewFilterRule();
    static const uint16_t kActions[] = {1, 2, 32};
    // Action and Direction use the same remainder, so they come in fixed pairs: 1 with 1, 2 with 2
    // and 32 with 3.
    rule->Action = kActions[id % 3];
    rule->Direction = static_cast<uint8_t>(1 + id % 3);
    rule->Ethernet = 0x0800;
    rule->Protocol = id % 4 == 0 ? 17 : 6;
    rule->MID = mid;
    rule->ID = id;
    rule->Priority = 100 + id;
    rule->DnsPort = id % 4 == 0 ? 53 : 0;
    // Id 258 gives 0x0A010200, that is 10.1.2.0. Dense entries count up from .1, so up to 255 of
    // them stay inside the rule's own block.
    const uint32_t base = 0x0A000000u + (id << 8);  // 10.x.y.0 of this rule
    for (uint32_t i = 0; i < entries; ++i) {
        vex::MacRule mac;
        mac.Record.Type = static_cast<int8_t>(dense ? 1 : 2);
        const uint8_t src[6] = {0x00, 0x1A, 0x2B, static_cast<uint8_t>(id), 0x00, static_cast<uint8_t>(i)};
        std::memcpy(mac.Record.Src, src, 6);
        if (dense) {
            std::memcpy(mac.Record.Dest, src, 6);
            mac.Record.Dest[4] = 0xFF;
            std::memcpy(mac.Record.MacAddress, src, 6);
            // Dense ids are even, so their blocks start 32 addresses apart, and rules of up to 32
            // entries share no address.
            mac.Record.Ip = 0xC0A80000u + (id << 4) + i;
        } else {
            for (uint8_t& b : mac.Record.MacAddress) b = static_cast<uint8_t>(random.Next());
            mac.Record.Ip = 1 + random.Below(0xFFFFFFF0u);
        }
        // The key is computed from the record, so the fields have to be final by now. The same
        // holds for the three other keys below.
        mac.Key = vex::MacRuleKey(mac.Record);
        rule->Macs.push_back(mac);

        vex::IpRange ip;
        if (dense) {
            ip.ipv4AddrLow = ip.ipv4AddrHigh = base + 1 + i;
        } else {
            // Low is at most 0xF0000000 and the width below 0x00FFFFFF, so High cannot wrap around
            // and is never under Low.
            ip.ipv4AddrLow = 1 + random.Below(0xF0000000u);
            ip.ipv4AddrHigh = ip.ipv4AddrLow + random.Below(0x00FFFFFFu);
        }
        ip.Key = vex::IpRangeKey(ip.ipv4AddrLow, ip.ipv4AddrHigh);
        rule->IPs.push_back(ip);

        vex::PortRange port;
        if (dense) {
            port.localPortLow = port.localPortHigh = vex::kAnyPort;
            port.remotePortLow = port.remotePortHigh = 8000 + i;
        } else {
            // Low ends at 31023 and the width at 29999, so High reaches 61022 at most and stays a
            // valid port.
            port.localPortLow = 1024 + random.Below(30000);
            port.localPortHigh = port.localPortLow + random.Below(30000);
            port.remotePortLow = random.Below(2) ? vex::kAnyPort : 1 + random.Below(1000);
            port.remotePortHigh = port.remotePortLow == vex::kAnyPort ? vex::kAnyPort : port.remotePortLow + 10;
        }
        port.Key = vex::PortRangeKey(port.localPortLow, port.localPortHigh, port.remotePortLow, port.remotePortHigh);
        rule->Ports.push_back(port);

        vex::PayloadRule payload;
        // Dense patterns lie end to end, 16 bytes each: entry 3 starts at offset 48. Sparse ones
        // are 2 to 4 bytes long at an offset below 1400.
        payload.Record.Offset = static_cast<int16_t>(dense ? i * 16 : random.Below(1400));
        payload.Record.Depth = static_cast<int16_t>(dense ? 256 : 64 + random.Below(1000));
        payload.Record.Size = static_cast<uint8_t>(dense ? 16 : 2 + random.Below(3));
        for (uint8_t k = 0; k < payload.Record.Size; ++k) payload.Record.Data[k] = static_cast<uint8_t>(random.Next());
        payload.Key = vex::PayloadRuleKey(payload.Record);
        rule->Payloads.push_back(payload);

        rule->DomainsList.push_back(Domain(random, i, names));
    }
    return rule;
}

void MakeRuleSet(vex::RuleArray* array, uint32_t count, uint32_t entries, Names names, uint32_t seed) {
    vex::InitRuleArray(array);
    const vex::ModuleTable& table = vex::FullModuleTable();
    // The seed must not be 0: the shifts and xors of Random turn 0 into 0 again, and every draw
    // would be the same.
    Random random{seed};
    uint32_t id = 1;
    for (size_t row = 0; row < table.size(); ++row) {
        // The remainder goes to the first rows, one rule each: 10 rules over 4 rows would give 3,
        // 3, 2, 2. Ids run on across rows from 1, so dense and sparse rules alternate through the
        // whole set.
        const uint32_t rules = count / table.size() + (row < count % table.size() ? 1 : 0);
        for (uint32_t i = 0; i < rules; ++i)
            array->Rules.push_back(MakeRule(static_cast<uint8_t>(table[row].Id), id++, random, entries, names));
    }
}

std::vector<uint8_t> Serialized(vex::RuleArray& rules) {
    uint32_t needed = 0;
    // The first call passes no buffer and serves to learn the size; the second fills a vector of
    // that size. The rules must not change in between.
    vex::SerializeFilterRule(&rules, nullptr, 0, &needed);
    std::vector<uint8_t> bytes(needed);
    vex::SerializeFilterRule(&rules, bytes.data(), needed, &needed);
    return bytes;
}

}  // namespace vexbench
