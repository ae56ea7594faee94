// Rule set to JSON text and back, each against RapidJSON alone doing the
// same in the same loop, on the merged set of 255 rules with 16 entries in
// every list (mixed ASCII and IDN names):
//   read: RulesFromJsonText against RapidJSON doing the same work in the
//     same mode: a copy of the text parsed in place by the iterative parser
//     into a document, then a plain walk of the document into the same rules
//     (each key looked up by name, entry keys built, names converted to
//     UTF-16); the walk's rules are checked equal to the reader's.  Goal: at
//     most 1.5 x.  The parse alone and RapidJSON's default parse are printed
//     for reference.
//   write: RulesToJsonText against RapidJSON writing the DOM of the same
//     document, whose text is checked to be the same bytes.  Goal: at most
//     1.3 x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bench_support.h"
#include "json/json_parse.h"
#include "json/json_rules.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "rules/filter_rule.h"
#include "support/hostbase.h"

namespace {

using vexbench::Clock;
using vexbench::Seconds;

// Runs are added in seconds, as Seconds(start) gives them; this is the printed unit, one
// millisecond, expressed in seconds.
constexpr double kMs = 1e-3;

// Created in main before the benchmarks run; both benchmark functions dereference it without a
// check.
std::unique_ptr<vexbench::Summary> g_summary;

// --- The plain RapidJSON reader of the read baseline ---------------------

using rapidjson::Value;

// Gives null alike for a non-object, an absent key and a JSON null, so callers need one test for
// all three. The pointer leads into the document and is good only while that document lives.
const Value* Find(const Value& object, const char* key) {
    // FindMember may only be called on an object, and a list entry can be any JSON value.
    if (!object.IsObject()) return nullptr;
    const auto member = object.FindMember(key);
    return member == object.MemberEnd() || member->value.IsNull() ? nullptr : &member->value;
}

// T is deduced from the field, so one template serves every unsigned width. A negative number, a
// fraction or a string is refused, and *field then keeps its old value.
template <typename T>
bool Uint(const Value& object, const char* key, T* field) {
    const Value* value = Find(object, key);
    if (!value || !value->IsUint64()) return false;
    *field = static_cast<T>(value->GetUint64());
    return true;
}

// The signed counterpart of Uint: it takes negative numbers too, within the 32-bit range of int.
template <typename T>
bool Int(const Value& object, const char* key, T* field) {
    const Value* value = Find(object, key);
    if (!value || !value->IsInt()) return false;
    *field = static_cast<T>(value->GetInt());
    return true;
}

// The numbered keys, made once ("MacAddress0" .. "MacAddress5").
struct Numbered {
    // Sixteen is the longest run asked for, a payload's data; the MAC addresses use the first six.
    std::string keys[16];
    explicit Numbered(const char* stem) {
        for (int i = 0; i < 16; ++i) keys[i] = stem + std::to_string(i);
    }
};

// Reads count bytes stored as separate members, stem0, stem1 and so on. The stem must be one of
// those in the table and count at most 16. It stops at the first bad member, with the bytes before
// it already stored.
bool Bytes(const Value& object, const char* stem, uint8_t* bytes, size_t count) {
    // Built on the first call, which normally comes from the check in the Fixture constructor, so
    // the timed loops only look the key strings up and do not build them.
    static const std::pair<std::string, Numbered> kTables[] = {
        {"MacAddress", Numbered("MacAddress")}, {"Dest", Numbered("Dest")},     {"Src", Numbered("Src")},
        {"b", Numbered("b")},                   {"DestMac", Numbered("DestMac")}, {"SrcMac", Numbered("SrcMac")},
        {"pldDestMac", Numbered("pldDestMac")}, {"pldSrcMac", Numbered("pldSrcMac")},
    };
    const Numbered* table = nullptr;
    // Compares the text, not the pointer. The stems all differ, so at most one entry matches and
    // the loop needs no break.
    for (const auto& entry : kTables)
        if (entry.first == stem) table = &entry.second;
    for (size_t i = 0; i < count; ++i)
        if (!Uint(object, table->keys[i].c_str(), &bytes[i])) return false;
    return true;
}

// Checks the type here because GetArray may only be called on an array; anything else comes back
// as null.
const Value* List(const Value& rule, const char* key) {
    const Value* list = Find(rule, key);
    return list && list->IsArray() ? list : nullptr;
}

// Fills rule from one JSON object. A missing list or string returns at once, while a bad number
// only clears ok and the walk goes on, so after false the rule may be partly filled.
bool PlainRule(const Value& object, vex::FilterRule* rule) {
    bool ok = Uint(object, "Action", &rule->Action) && Uint(object, "Direction", &rule->Direction) &&
              Uint(object, "Ethernet", &rule->Ethernet) && Uint(object, "Protocol", &rule->Protocol) &&
              Uint(object, "liFlow", &rule->liFlow) && Uint(object, "MID", &rule->MID) &&
              Uint(object, "ID", &rule->ID) && Uint(object, "Priority", &rule->Priority) &&
              Uint(object, "PerSeconds", &rule->PerSeconds) && Uint(object, "CntInTime", &rule->CntInTime) &&
              Uint(object, "DnsPort", &rule->DnsPort);
    const Value* macs = List(object, "Macs");
    const Value* ips = List(object, "IPs");
    const Value* ports = List(object, "Ports");
    const Value* payloads = List(object, "Payloads");
    const Value* domains = List(object, "DomainsList");
    const Value* logs = List(object, "Logs");
    // An empty array is accepted, but an absent or null list fails the whole rule.
    if (!ok || !macs || !ips || !ports || !payloads || !domains || !logs) return false;
    for (const Value& item : macs->GetArray()) {
        vex::MacRule mac;
        vex::MacRecord& r = mac.Record;
        // The right side of &= is evaluated even when ok is already false; within the chain, &&
        // stops at the first member that fails.
        ok &= Uint(item, "Ip", &r.Ip) && Bytes(item, "MacAddress", r.MacAddress, 6) && Uint(item, "Type", &r.Type) &&
              Bytes(item, "Dest", r.Dest, 6) && Bytes(item, "Src", r.Src, 6);
        // The key is computed from the record, so it has to come after the fields are read.
        mac.Key = vex::MacRuleKey(r);
        rule->Macs.push_back(std::move(mac));
    }
    for (const Value& item : ips->GetArray()) {
        const Value* low = Find(item, "ipv4AddrLow");
        const Value* high = Find(item, "ipv4AddrHigh");
        // Addresses are stored as dotted text here, and GetString may only be called on a string.
        if (!low || !low->IsString() || !high || !high->IsString()) return false;
        vex::IpRange range;
        range.ipv4AddrLow = vex::DottedTextToIpv4(low->GetString());
        range.ipv4AddrHigh = vex::DottedTextToIpv4(high->GetString());
        range.Key = vex::IpRangeKey(range.ipv4AddrLow, range.ipv4AddrHigh);
        rule->IPs.push_back(std::move(range));
    }
    for (const Value& item : ports->GetArray()) {
        vex::PortRange port;
        ok &= Uint(item, "localPortLow", &port.localPortLow) && Uint(item, "localPortHigh", &port.localPortHigh) &&
              Uint(item, "remotePortLow", &port.remotePortLow) && Uint(item, "remotePortHigh", &port.remotePortHigh);
        port.Key = vex::PortRangeKey(port.localPortLow, port.localPortHigh, port.remotePortLow, port.remotePortHigh);
        rule->Ports.push_back(std::move(port));
    }
    for (const Value& item : payloads->GetArray()) {
        vex::PayloadRule payload;
        vex::PayloadRecord& r = payload.Record;
        // The order matters: Size is read, then bounded, then used as the count. A Size of 3 reads
        // b0, b1 and b2; a Size of 17 stops the chain before Bytes could index past its sixteen
        // keys.
        ok &= Int(item, "Offset", &r.Offset) && Int(item, "Depth", &r.Depth) && Int(item, "Ctrl", &r.Ctrl) &&
              Int(item, "Calc", &r.Calc) && Uint(item, "Size", &r.Size) && r.Size <= 16 &&
              Bytes(item, "b", r.Data, r.Size);
        payload.Key = vex::PayloadRuleKey(r);
        rule->Payloads.push_back(std::move(payload));
    }
    for (const Value& item : domains->GetArray()) {
        const Value* name = Find(item, "Name");
        if (!name || !name->IsString()) return false;
        // The length is passed along, so a name holding an escaped zero character is not measured
        // by its first zero byte.
        rule->DomainsList.push_back(vex::host::ToUtf16(name->GetString(), name->GetStringLength()));
    }
    for (const Value& item : logs->GetArray()) {
        // Zeroed at the start, which the path below relies on: only its text is copied, without a
        // terminator.
        vex::LogRecord r{};
        ok &= Uint(item, "Ethernet", &r.Ethernet) && Uint(item, "Protocol", &r.Protocol) &&
              Bytes(item, "DestMac", r.DestMac, 6) && Bytes(item, "SrcMac", r.SrcMac, 6) &&
              Uint(item, "SrcIP", &r.SrcIP) && Uint(item, "DstIP", &r.DstIP) && Uint(item, "SrcPort", &r.SrcPort) &&
              Uint(item, "DstPort", &r.DstPort) && Uint(item, "Direction", &r.Direction) &&
              Uint(item, "MacIndex", &r.MacIndex) && Uint(item, "IPIndex", &r.IPIndex) &&
              Uint(item, "PortIndex", &r.PortIndex) && Uint(item, "PayLoadIndex", &r.PayLoadIndex) &&
              Uint(item, "DomainIndex", &r.DomainIndex);
        // These values pass through locals, which fix the width Uint writes; the assignments below
        // convert them to the types of the fields. A value that could not be read is stored as 0.
        uint64_t time = 0;
        uint16_t hardwareType = 0, protocolType = 0, opcode = 0;
        uint32_t srcIp = 0, destIp = 0, pid = 0;
        ok &= Uint(item, "Time", &time) && Uint(item, "pldHardwareType", &hardwareType) &&
              Uint(item, "pldProtocolType", &protocolType) && Uint(item, "pldHardwareSize", &r.pldHardwareSize) &&
              Uint(item, "pldProtocolSize", &r.pldProtocolSize) && Uint(item, "pldOpcode", &opcode) &&
              Uint(item, "pldSrcIp", &srcIp) && Uint(item, "pldDestIp", &destIp) &&
              Bytes(item, "pldDestMac", r.pldDestMac, 6) && Bytes(item, "pldSrcMac", r.pldSrcMac, 6) &&
              Uint(item, "pid", &pid);
        r.Time = time;
        r.pldHardwareType = hardwareType;
        r.pldProtocolType = protocolType;
        r.pldOpcode = opcode;
        r.pldSrcIp = srcIp;
        r.pldDestIp = destIp;
        r.pid = pid;
        const Value* path = Find(item, "path");
        if (!path || !path->IsString()) return false;
        const vex::WString wide = vex::host::ToUtf16(path->GetString(), path->GetStringLength());
        // Counted in UTF-16 units, not bytes: 263 units pass and copy 526 bytes, 264 are refused.
        if (wide.size() >= 264) return false;
        std::memcpy(r.path, wide.data(), wide.size() * sizeof(char16_t));
        rule->Logs.push_back(r);
    }
    return ok;
}

// The document parsed the way the reader parses (a copy, in place,
// iterative) and walked into rules.
bool PlainRead(const std::string& text, vex::RuleArray* out) {
    // Parsing in place overwrites the buffer and leaves the document's strings pointing into it.
    // The copy protects the shared text, and being declared before the document it is destroyed
    // after it.
    std::string copy(text);
    rapidjson::Document document;
    // The iterative parser keeps its state in a heap stack rather than recursing, so nesting does
    // not use up the call stack.
    document.ParseInsitu<rapidjson::kParseIterativeFlag>(&copy[0]);
    // A failed parse leaves the document null, so this test covers syntax errors too.
    const Value* call = document.IsObject() ? &document : nullptr;
    // Steps down one level per key; once a level is missing, call stays null through the rest.
    for (const char* key : {"root", "NetFilterCtrl", "Call"}) call = call ? Find(*call, key) : nullptr;
    const Value* version = call ? Find(*call, "Version") : nullptr;
    const Value* rules = call ? List(*call, "Rules") : nullptr;
    if (!version || !version->IsUint64() || !rules) return false;
    out->Version = version->GetUint64();
    out->Rules.reserve(rules->Size());
    bool ok = true;
    for (const Value& object : rules->GetArray()) {
        auto rule = std::make_unique<vex::FilterRule>();
        ok &= PlainRule(object, rule.get());
        // The list takes the raw pointer even if PlainRule failed, so out can hold partly filled
        // rules when false is returned.
        out->Rules.push_back(rule.release());
    }
    return ok;
}

// The input both benchmarks share: the rules, their JSON text and the DOM of that text. The loops
// compare against the text and write from the DOM, so neither may be changed after construction.
struct Fixture {
    vex::RuleArray rules;
    std::string text;
    rapidjson::Document dom;

    Fixture() {
        vexbench::MakeRuleSet(&rules, 255, 16, vexbench::Names::kMixed, 0x9E3779B9u);
        vex::RulesToJsonText(&rules, &text);
        // Not parsed in place, because text must stay intact for the later reads and comparisons.
        dom.Parse(text.c_str());
        // Both sides of each figure do the same work.
        vex::RuleArray read, plain;
        rapidjson::StringBuffer written;
        rapidjson::Writer<rapidjson::StringBuffer> writer(written);
        dom.Accept(writer);
        // Each reader's result is compared with the generated rules, not just with the other's, so
        // a mistake common to both would show too. The chain stops at the first failure.
        sameWork = vex::RulesFromJsonText(text.c_str(), &read) == 0 && PlainRead(text, &plain) &&
                   vex::SameRules(read, rules) && vex::SameRules(plain, rules) &&
                   text == std::string(written.GetString(), written.GetSize());
    }
    // This initializer runs before the constructor's body although it stands below it, so the
    // result set there is kept.
    bool sameWork = false;
};

Fixture& Data() {
    // Built by the first call, which main makes before any benchmark runs, so its cost stays out
    // of the figures.
    static Fixture* fixture = new Fixture;  // kept for the run
    return *fixture;
}

// These strings also identify the figures: main passes the same ones to Ratio, so a figure and its
// ratio must use the same constant.
const char kRead[] = "read: RulesFromJsonText";
const char kPlainRead[] = "  RapidJSON: copy, in-place iterative parse, walk into rules";
const char kParseLikeReader[] = "  RapidJSON: copy, in-place iterative parse (reference)";
const char kBoundedParse[] = "  the reader's bounded parse into a document alone (breakdown)";
const char kParseDefault[] = "  RapidJSON: default parse (reference)";
const char kWrite[] = "write: RulesToJsonText";
const char kWriteDom[] = "  RapidJSON: write the DOM of the same document";

// Times five ways of reading the same text, one after the other in every iteration, so that they
// run under similar load. Failures are gathered in ok and reported once after the loop.
void BM_Read(benchmark::State& state) {
    Fixture& data = Data();
    vexbench::Figure& read = g_summary->Add(kRead, "ms", kMs);
    vexbench::Figure& walk = g_summary->Add(kPlainRead, "ms", kMs);
    vexbench::Figure& like = g_summary->Add(kParseLikeReader, "ms", kMs);
    vexbench::Figure& bounded = g_summary->Add(kBoundedParse, "ms", kMs);
    vexbench::Figure& plain = g_summary->Add(kParseDefault, "ms", kMs);
    bool ok = data.sameWork;
    for (auto _ : state) {
        auto start = Clock::now();
        {
            // The inner scope ends before the clock is read, so destroying the rules is part of
            // the figure; the blocks below do the same with their documents and copies.
            vex::RuleArray rules;
            ok &= vex::RulesFromJsonText(data.text.c_str(), &rules) == 0 && rules.Rules.size() == 255;
        }
        read.Add(Seconds(start));
        start = Clock::now();
        {
            vex::RuleArray rules;
            ok &= PlainRead(data.text, &rules) && rules.Rules.size() == 255;
        }
        walk.Add(Seconds(start));
        start = Clock::now();
        {
            // A new copy for each run, since the parse overwrites it; making it counts in the
            // time.
            std::string copy(data.text);
            rapidjson::Document document;
            document.ParseInsitu<rapidjson::kParseIterativeFlag>(&copy[0]);
            ok &= document.IsObject();
        }
        like.Add(Seconds(start));
        start = Clock::now();
        {
            std::string copy(data.text);
            vex::json::Document document;
            vex::json::RuleDocumentCuts cuts;
            ok &= vex::json::ParseRuleDocument(&copy[0], &document, &cuts) && document.IsObject();
        }
        bounded.Add(Seconds(start));
        start = Clock::now();
        {
            // Reads the shared text directly: this parse leaves its input alone and copies the
            // strings into the document instead.
            rapidjson::Document document;
            document.Parse(data.text.c_str());
            ok &= document.IsObject();
        }
        plain.Add(Seconds(start));
        // The library's own report gets just the first of the five times; the others appear only
        // through the summary.
        state.SetIterationTime(read.runs.back());
    }
    if (!ok) vexbench::Fail(state, *g_summary, data.sameWork ? "a parse failed" : "the reads or texts differ");
}

void BM_Write(benchmark::State& state) {
    Fixture& data = Data();
    vexbench::Figure& write = g_summary->Add(kWrite, "ms", kMs);
    vexbench::Figure& dom = g_summary->Add(kWriteDom, "ms", kMs);
    bool ok = data.sameWork;
    for (auto _ : state) {
        std::string text;
        auto start = Clock::now();
        // Writes into a string that is new in each iteration, so growing it is part of the time.
        ok &= vex::RulesToJsonText(&data.rules, &text) == 0;
        benchmark::DoNotOptimize(text.data());
        ok &= text == data.text;
        write.Add(Seconds(start));
        start = Clock::now();
        {
            // Starts at 256 bytes, so this side also pays for growing its buffer.
            rapidjson::StringBuffer buffer(nullptr, 256);
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            data.dom.Accept(writer);
            // Copied out so that both sides end with the text in a std::string.
            text.assign(buffer.GetString(), buffer.GetSize());
            benchmark::DoNotOptimize(text.data());
        }
        dom.Add(Seconds(start));
        ok &= text == data.text;
        state.SetIterationTime(write.runs.back());
    }
    if (!ok) vexbench::Fail(state, *g_summary, "the texts differ");
}

// With a fixed count the library does not call the function again to find a suitable one, which
// would add the figures to the summary a second time.
BENCHMARK(BM_Read)->Iterations(1 + vexbench::kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->Iterations(1 + vexbench::kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The order matters: the product folder is set before the library is first used, and the summary
// exists before the benchmarks add to it.
int main(int argc, char** argv) {
    const std::string product = plat::MakeTempFolder("vexnf-bench-");
    plat::SetEnv("VEX_PRODUCT_DIR", product);
    g_summary = std::make_unique<vexbench::Summary>("json_bench", vexbench::TakeJsonPath(&argc, argv));
    benchmark::Initialize(&argc, argv);
    // Builds and checks the fixture now, ahead of the timed runs.
    const Fixture& data = Data();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vexbench::Summary& s = *g_summary;
    s.Note("rule set: 255 rules, 16 entries per list, mixed names, " + std::to_string(data.text.size()) +
           " bytes of JSON");
    s.Ratio("read / RapidJSON parsing as the reader does and walking into rules", kRead, kPlainRead, 1.5);
    // A goal of 0 marks a ratio that is printed for reference and not judged.
    s.Ratio("read / RapidJSON parsing as the reader does (reference)", kRead, kParseLikeReader, 0);
    s.Ratio("read / RapidJSON default parse (reference)", kRead, kParseDefault, 0);
    s.Ratio("write / RapidJSON writing the DOM", kWrite, kWriteDom, 1.3);
    s.Finish();
    plat::RemoveTree(plat::Utf8ToUtf16(product));
    return 0;
}
