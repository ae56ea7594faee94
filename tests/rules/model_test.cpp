// Rule model operations: defaults, release, copy, emptiness, key texts,
// the port-range builder, the private ARP rule and the module tables.
#include <gtest/gtest.h>

#include <regex>

#include "VEXNfDrvCtrlIO.h"
#include "rule_test_util.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "support/format.h"
#include "support/test_env.h"

namespace {

using namespace ruletest;
using vex::FilterRule;
using vex::kAnyPort;
using vex::RuleArray;
using vex::RuleSequence;

// The header and the field defaults are first set to wrong values, so a function that did nothing
// would fail here. Both functions answer VEX_E_INVALIDARG to a null pointer.
TEST(RuleModel, InitAndDefaults) {
    RuleArray array;
    array.Version = 7;
    array.Reserved[0] = 1;
    array.Reserved[1] = 2;
    array.Rules.push_back(Rule());
    EXPECT_EQ(0, vex::InitRuleArray(&array));
    EXPECT_EQ(2u, array.Version);
    EXPECT_EQ(0u, array.Reserved[0]);
    EXPECT_EQ(0u, array.Reserved[1]);
    EXPECT_EQ(1u, array.Rules.size());  // rules are not touched
    EXPECT_EQ(VEX_E_INVALIDARG, vex::InitRuleArray(nullptr));

    // The 9s sort the fields into two groups: liFlow and CntInTime must go back to 0, while ID
    // keeps its 9. A rule that already has an identity can therefore be given defaults without
    // losing it.
    FilterRule rule;
    rule.liFlow = 9;
    rule.CntInTime = 9;
    rule.ID = 9;
    EXPECT_EQ(0, vex::InitFilterRuleDefaults(&rule));
    EXPECT_EQ(0u, rule.liFlow);
    EXPECT_EQ(0u, rule.CntInTime);
    EXPECT_EQ(53u, rule.DnsPort);
    EXPECT_EQ(9u, rule.ID);
    EXPECT_EQ(VEX_E_INVALIDARG, vex::InitFilterRuleDefaults(nullptr));

    // NewFilterRule hands over a raw pointer, and the unique_ptr deletes the rule when the test
    // ends. The new rule already has the defaults, such as DNS port 53.
    std::unique_ptr<FilterRule> fresh(vex::NewFilterRule());
    EXPECT_EQ(53u, fresh->DnsPort);
    EXPECT_EQ(0u, fresh->Action);
    EXPECT_TRUE(fresh->Macs.empty() && fresh->Logs.empty());
}

// The null entry stands between two real rules, so a release that stopped at it would leave the
// last rule behind. Version 2 afterwards shows that the list is emptied while the header set by
// InitRuleArray stays.
TEST(RuleModel, ReleaseSkipsMissingRulesAndKeepsHeader) {
    RuleArray array;
    vex::InitRuleArray(&array);
    array.Rules = {Rule(), nullptr, Rule()};
    array.Rules[0]->Macs.push_back(Mac(1, 1, 1));
    EXPECT_EQ(0, vex::ReleaseFilterRules(&array));
    EXPECT_TRUE(array.Rules.empty());
    EXPECT_EQ(2u, array.Version);
}

TEST(RuleModel, ReleaseOfMissingArgumentsIsLogged) {
    vextest::LogCapture log;
    EXPECT_EQ(VEX_E_INVALIDARG, vex::ReleaseFilterRules(nullptr));
    EXPECT_EQ(VEX_E_INVALIDARG, vex::ReleaseFilterRulesEx(nullptr));
    // The space after the name matters: without it the search would also match the start of
    // "ReleaseFilterRulesEx". The second search begins at the first hit, so the messages must also
    // come in the order of the calls.
    const size_t first = log.Find("ReleaseFilterRules ");
    ASSERT_NE(std::string::npos, first) << log.Text();
    EXPECT_NE(std::string::npos, log.Find("ReleaseFilterRulesEx ", first)) << log.Text();
}

// The target already holds one IP range, which tells appending from replacing: 5-6 stays in front
// and 1-2 follows it. The plain fields get values of their own so that a field left out of the
// copy shows up.
TEST(RuleModel, CopyAppendsListsButNotLogs) {
    std::unique_ptr<FilterRule> source(Rule(2, 3));
    source->Ethernet = 0x0800;
    source->Protocol = 17;
    source->liFlow = 0x1122334455667788ULL;
    source->MID = 7;
    source->ID = 42;
    source->Priority = 9;
    source->PerSeconds = 5;
    source->CntInTime = 6;
    source->DnsPort = 5353;
    source->Macs.push_back(Mac(1, 1, 0x0A000001));
    source->IPs.push_back(Ip(1, 2));
    source->Ports.push_back(Port(80, 80, kAnyPort, kAnyPort));
    source->Payloads.push_back(Payload(0, 4, {1, 2}, 2));
    source->DomainsList.push_back(u"example.com");
    source->Logs = {Log(1, 1), Log(2, 2)};

    std::unique_ptr<FilterRule> copy(Rule());
    copy->IPs.push_back(Ip(5, 6));
    ASSERT_EQ(0, vex::CopyFilterRule(copy.get(), source.get()));
    EXPECT_TRUE(copy->Logs.empty());
    ASSERT_EQ(2u, copy->IPs.size());
    EXPECT_EQ(u"5-6", copy->IPs[0].Key);  // appended behind what was there
    EXPECT_EQ(u"1-2", copy->IPs[1].Key);
    // The two intended differences are taken away, the range that was in the target before and the
    // logs of the source. What RuleDifference still reported after that would be a field the copy
    // lost.
    copy->IPs.erase(copy->IPs.begin());
    source->Logs.clear();
    EXPECT_EQ("", RuleDifference(*source, *copy));

    // The capture starts after the successful copy, so the message can only come from the two
    // refused calls.
    vextest::LogCapture log;
    EXPECT_EQ(VEX_E_INVALIDARG, vex::CopyFilterRule(nullptr, source.get()));
    EXPECT_EQ(VEX_E_INVALIDARG, vex::CopyFilterRule(copy.get(), nullptr));
    EXPECT_TRUE(log.Contains(" invalid parameter\n")) << log.Text();
}

// A null rule counts as empty, and so does a rule that holds nothing but logs. One entry in one of
// the five other lists is enough to make it non-empty.
TEST(RuleModel, EmptinessIgnoresLogs) {
    EXPECT_TRUE(vex::IsFilterRuleEmpty(nullptr));
    FilterRule rule;
    rule.Logs.push_back(Log(1, 1));
    EXPECT_TRUE(vex::IsFilterRuleEmpty(&rule));
    // Each filler touches a single list, so a check that forgot one list fails for exactly that
    // filler. The entries may be all zeros, as the MAC and the payload are: what counts is that an
    // entry exists, not what it holds.
    const std::function<void(FilterRule&)> fillers[] = {
        [](FilterRule& r) { r.Macs.push_back(Mac(0, 0, 0)); },
        [](FilterRule& r) { r.IPs.push_back(Ip(1, 1)); },
        [](FilterRule& r) { r.Ports.push_back(Port(1, 1, 1, 1)); },
        [](FilterRule& r) { r.Payloads.push_back(Payload(0, 0, {}, 0)); },
        [](FilterRule& r) { r.DomainsList.push_back(u"a"); },
    };
    for (const auto& fill : fillers) {
        // A new rule for each filler, since an entry left from the round before would hide a list
        // that is not looked at.
        FilterRule filled;
        fill(filled);
        EXPECT_FALSE(vex::IsFilterRuleEmpty(&filled));
    }
}

TEST(RuleModel, KeyTexts) {
    // The key joins source, destination and MAC address bytes with the IP as eight hex digits,
    // zeros included. The -1 and 1 given to Mac do not appear in it, so two entries that differ
    // only there have the same key.
    EXPECT_EQ(u"01:02:03:04:05:06-11:12:13:14:15:16-21:22:23:24:25:26-0a000001",
              vex::MacRuleKey(Mac(-1, 1, 0x0A000001).Record));
    // Unlike the IP in the MAC key, range ends are not padded: 0x0A000001 reads a000001, seven
    // digits.
    EXPECT_EQ(u"a000001-a0000ff", vex::IpRangeKey(0x0A000001, 0x0A0000FF));
    EXPECT_EQ(u"80-80:65536-65536", vex::PortRangeKey(80, 80, kAnyPort, kAnyPort));
    // Offset, Depth, Ctrl and Calc are signed; Size is unsigned.
    vex::PayloadRecord payload = Payload(-1, 16, {0xAB, 0x01}, 2).Record;
    // The text splits into -1, 16, 1, -1 and 2, then the data, so the double dash is a separator
    // followed by a minus sign. All sixteen data bytes are printed although Size is 2.
    EXPECT_EQ(u"-1-16-1--1-2-ab010000000000000000000000000000", vex::PayloadRuleKey(payload));
    payload.Size = 200;
    // The last byte is set to show that the data part reaches to the end of the array.
    payload.Data[15] = 0xFE;
    EXPECT_EQ(u"-1-16-1--1-200-ab0100000000000000000000000000fe", vex::PayloadRuleKey(payload));
}

// The keys read exactly as the general formatter prints their formats, for
// values across the whole range of every field (signs, widths, zeros).
TEST(RuleModel, KeyTextsMatchTheirFormats) {
    // The fixed start value gives the same sequence in each run, so a failure can be repeated.
    uint64_t state = 12345;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const uint32_t value = static_cast<uint32_t>(state >> 32);
        // Modulo 4 the multiplier is 1 and the increment is 3, so state & 3 runs 0, 3, 2, 1 and
        // round again. Of four draws in a row, one is cut to 0..15, one gets its top bit set and
        // two stay as they are.
        switch (state & 3) {  // favour the edges
            case 0: return value & 0xFu;
            case 1: return value | 0x80000000u;
            default: return value;
        }
    };
    for (int i = 0; i < 2000; ++i) {
        vex::MacRecord mac{};
        uint8_t* bytes = reinterpret_cast<uint8_t*>(&mac);
        // Filling the record byte by byte reaches all its fields whatever their types. A draw from
        // case 0 gives a byte from 00 to 0f, which tests the leading zero; the top bit set by case
        // 1 is cut off here.
        for (size_t b = 0; b < sizeof mac; ++b) bytes[b] = static_cast<uint8_t>(next());
        const uint8_t *s = mac.Src, *d = mac.Dest, *m = mac.MacAddress;
        ASSERT_EQ(vex::FormatWide(u"%02x:%02x:%02x:%02x:%02x:%02x-%02x:%02x:%02x:%02x:%02x:%02x-"
                                  u"%02x:%02x:%02x:%02x:%02x:%02x-%08x",
                                  s[0], s[1], s[2], s[3], s[4], s[5], d[0], d[1], d[2], d[3], d[4],
                                  d[5], m[0], m[1], m[2], m[3], m[4], m[5], mac.Ip),
                  vex::MacRuleKey(mac));
        // Separate variables fix the order of the draws. Calls to next() written as arguments
        // could run in an order the compiler picks, and the expected and actual texts need the
        // same values anyway.
        const uint32_t a = next(), b = next(), c = next(), e = next();
        ASSERT_EQ(vex::FormatWide(u"%x-%x", a, b), vex::IpRangeKey(a, b));
        // Ports are unsigned in the record but printed with %d, so a value with its top bit set
        // comes out negative.
        ASSERT_EQ(vex::FormatWide(u"%d-%d:%d-%d", a, b, c, e), vex::PortRangeKey(a, b, c, e));
        vex::PayloadRecord p{};
        bytes = reinterpret_cast<uint8_t*>(&p);
        for (size_t k = 0; k < sizeof p; ++k) bytes[k] = static_cast<uint8_t>(next());
        const uint8_t* x = p.Data;
        ASSERT_EQ(vex::FormatWide(u"%d-%d-%d-%d-%d-%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x"
                                  u"%02x%02x%02x%02x%02x",
                                  p.Offset, p.Depth, p.Ctrl, p.Calc, p.Size, x[0], x[1], x[2], x[3],
                                  x[4], x[5], x[6], x[7], x[8], x[9], x[10], x[11], x[12], x[13],
                                  x[14], x[15]),
                  vex::PayloadRuleKey(p));
    }
    // These are the borders of the signed reading: 0x80000000 is the lowest value, 0xFFFFFFFF is
    // -1 and 0x7FFFFFFF is the highest. IP range ends stay unsigned, as the next check shows.
    EXPECT_EQ(u"-2147483648-0:-1-2147483647", vex::PortRangeKey(0x80000000u, 0, 0xFFFFFFFFu, 0x7FFFFFFF));
    EXPECT_EQ(u"0-ffffffff", vex::IpRangeKey(0, 0xFFFFFFFFu));
}

// Either text may be null. A range lists local low, local high, remote low and remote high, in
// that order.
struct PortTextCase {
    const char* local;
    const char* remote;
    int32_t result;
    std::vector<std::array<uint32_t, 4>> ranges;
};

// The two texts are combined: "1,2" with "3-4,5" gives four ranges, with the remote pieces running
// fastest. A side without text becomes the any-port value at both ends.
TEST(RuleModel, PortRangesFromText) {
    const uint32_t A = kAnyPort;
    // 65536 is the highest number accepted. A piece above it is dropped without failing the call
    // as long as another piece is usable: "65537,7" gives 0 and the range 7-7, while "65537" alone
    // leaves nothing and gives 87.
    const PortTextCase cases[] = {
        {"80,100-200", "", 0, {{80, 80, A, A}, {100, 200, A, A}}},
        {"80,100-200", nullptr, 0, {{80, 80, A, A}, {100, 200, A, A}}},
        {"", "53", 0, {{A, A, 53, 53}}},
        {"1,2", "3-4,5", 0, {{1, 1, 3, 4}, {1, 1, 5, 5}, {2, 2, 3, 4}, {2, 2, 5, 5}}},
        {"65537", "", 87, {}},
        {"65536", "", 0, {{A, A, A, A}}},
        {"65537,7", "", 0, {{7, 7, A, A}}},
        {"0x50", "", 0, {{80, 80, A, A}}},
        {"010", "", 0, {{8, 8, A, A}}},          // octal
        {"08", "", 0, {{0, 0, A, A}}},           // reading stops at the 8
        {"0x", "", 0, {{0, 0, A, A}}},           // the 0 alone, stops at x
        {" \t25", "", 0, {{25, 25, A, A}}},      // leading blanks
        {"+25", "", 0, {{25, 25, A, A}}},
        {"http", "", 0, {{0, 0, A, A}}},         // no digits reads as 0
        {"80x-90y", "", 0, {{80, 90, A, A}}},    // stops at the first misfit
        {"5--3", "", 87, {}},                    // a negated number is huge
        {"99999999999999999999", "", 87, {}},    // overflow is huge on every platform
        {"4294967376", "", 87, {}},              // 2^32 + 80 does not wrap to 80
        {"1-2-3", "", 0, {{1, 2, A, A}}},        // high is read after the first "-"
        {"80,", "", 0, {{80, 80, A, A}, {0, 0, A, A}}},  // an empty piece reads as 0
        {nullptr, nullptr, 87, {}},
        {"", "", 87, {}},
    };
    for (const PortTextCase& c : cases) {
        // A std::string cannot be built from a null pointer, so the trace prints "(null)" for it,
        // which also keeps that case apart from the empty text.
        SCOPED_TRACE(std::string(c.local ? c.local : "(null)") + " / " +
                     (c.remote ? c.remote : "(null)"));
        // The builder adds to the ports already in the rule, so the cases must not share one.
        FilterRule rule;
        EXPECT_EQ(c.result, vex::AddPortRangesFromText(&rule, c.local, c.remote));
        // This has to stop the test on a mismatch, because the loop below indexes rule.Ports by
        // the expected count.
        ASSERT_EQ(c.ranges.size(), rule.Ports.size());
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            const vex::PortRange& p = rule.Ports[i];
            EXPECT_EQ(c.ranges[i], (std::array<uint32_t, 4>{p.localPortLow, p.localPortHigh,
                                                            p.remotePortLow, p.remotePortHigh}));
        }
    }
    // A null rule gives 87, the same code as texts without a usable range.
    EXPECT_EQ(87, vex::AddPortRangesFromText(nullptr, "80", ""));
}

// These keys have a semicolon between the local and remote parts, where PortRangeKey writes a
// colon. Code that compares port keys must know which of the two built them.
TEST(RuleModel, PortRangesFromTextUseSemicolonKeysAndSkipPresentOnes) {
    FilterRule rule;
    ASSERT_EQ(0, vex::AddPortRangesFromText(&rule, "80,100-200", ""));
    ASSERT_EQ(2u, rule.Ports.size());
    EXPECT_EQ(u"80-80;65536-65536", rule.Ports[0].Key);
    EXPECT_EQ(u"100-200;65536-65536", rule.Ports[1].Key);
    // Adding nothing because all ranges are present is still a success. In the call after this
    // one, 80 is skipped and 81 is appended, which makes three.
    EXPECT_EQ(0, vex::AddPortRangesFromText(&rule, "80,100-200", ""));
    EXPECT_EQ(2u, rule.Ports.size());
    EXPECT_EQ(0, vex::AddPortRangesFromText(&rule, "80,81", ""));
    ASSERT_EQ(3u, rule.Ports.size());
    EXPECT_EQ(u"81-81;65536-65536", rule.Ports[2].Key);
}

// Long lists from outside: every pair once, and no walk over all earlier
// ranges for each new one (which took minutes for these two lists).
TEST(RuleModel, PortRangesFromLongTextsHoldEveryPairOnce) {
    // The local text is "1,2,...,300" and the remote text "1001,1002,...,1300", which share no
    // number.
    std::string local, remote;
    for (uint32_t port = 1; port <= 300; ++port) {
        local += (port > 1 ? "," : "") + std::to_string(port);
        remote += (port > 1 ? "," : "") + std::to_string(1000 + port);
    }
    FilterRule rule;
    ASSERT_EQ(0, vex::AddPortRangesFromText(&rule, local.c_str(), remote.c_str()));
    ASSERT_EQ(300u * 300u, rule.Ports.size());
    // First and last key together show the order: it begins with the first local and first remote
    // piece and ends with the last of both.
    EXPECT_EQ(u"1-1;1001-1001", rule.Ports.front().Key);
    EXPECT_EQ(u"300-300;1300-1300", rule.Ports.back().Key);
    // The added 7 is already among the local ports, so its 300 pairs repeat earlier ones and the
    // total stays at 90000.
    EXPECT_EQ(0, vex::AddPortRangesFromText(&rule, (local + ",7").c_str(), remote.c_str()));
    EXPECT_EQ(300u * 300u, rule.Ports.size()) << "every pair is present already";
}

// These four fields alone decide whether a rule is the private ARP rule. A null pointer is
// accepted and is not one, so entries of a rule list can be passed as they are.
bool IsPrivateArp(const FilterRule* r) {
    return r && r->Action == 16 && r->Direction == 3 && r->Ethernet == 0x0806 &&
           r->Protocol == 0x0800;
}

TEST(RuleModel, PrivateArpRule) {
    EXPECT_EQ(VEX_E_INVALIDARG, vex::AddPrivateFilterRule(nullptr));

    RuleArray array;
    array.Rules.push_back(Rule());
    // The search for an existing private rule has to step over this null entry, which also keeps
    // its place: the new rule lands at index 2.
    array.Rules.push_back(nullptr);
    ASSERT_EQ(0, vex::AddPrivateFilterRule(&array.Rules));
    ASSERT_EQ(3u, array.Rules.size());
    const FilterRule* added = array.Rules[2];
    EXPECT_TRUE(IsPrivateArp(added));
    EXPECT_EQ(53u, added->DnsPort);
    EXPECT_TRUE(vex::IsFilterRuleEmpty(added));
    // The second call finds the rule added by the first, so repeating the call does not grow the
    // list.
    EXPECT_EQ(0, vex::AddPrivateFilterRule(&array.Rules));
    EXPECT_EQ(3u, array.Rules.size());

    // Any rule with the four values counts, whatever its other fields; one
    // that differs in Protocol does not.
    RuleArray other;
    FilterRule* present = Rule(16, 3);
    present->Ethernet = 0x0806;
    present->Protocol = 0x0800;
    present->ID = 77;
    present->IPs.push_back(Ip(1, 1));
    other.Rules.push_back(present);
    EXPECT_EQ(0, vex::AddPrivateFilterRule(&other.Rules));
    EXPECT_EQ(1u, other.Rules.size());
    // The list holds the pointer, so this changes the rule inside it. It no longer matches, and a
    // new rule is appended at index 1 beside it.
    present->Protocol = 0x0801;
    EXPECT_EQ(0, vex::AddPrivateFilterRule(&other.Rules));
    ASSERT_EQ(2u, other.Rules.size());
    EXPECT_TRUE(IsPrivateArp(other.Rules[1]));
}

// The full table starts with the seven built-in rows in the same order and goes on with sixteen
// custom rows, 23 in all. The rows are not sorted by id.
TEST(ModuleTables, RowsInOrder) {
    const vex::ModuleTable& builtIn = vex::BuiltInModuleTable();
    const std::vector<std::pair<std::u16string, uint32_t>> expected = {
        {u"super.module", 5}, {u"netoutmgr.module", 7}, {u"edr.module", 6}, {u"fw.module", 1},
        {u"arp.module", 2},   {u"nd.module", 3},        {u"ips.module", 4}};
    ASSERT_EQ(7u, builtIn.size());
    const vex::ModuleTable& full = vex::FullModuleTable();
    ASSERT_EQ(23u, full.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, builtIn[i].Name);
        EXPECT_EQ(expected[i].second, builtIn[i].Id);
        EXPECT_EQ(expected[i].first, full[i].Name);
        EXPECT_EQ(expected[i].second, full[i].Id);
    }
    // The custom rows follow the seven built-in ones: n = 1 is row 7 with id 240, and n = 16 is
    // row 22 with id 255.
    for (uint32_t n = 1; n <= 16; ++n) {
        EXPECT_EQ(W(std::to_string(n) + ".custom.module"), full[6 + n].Name);
        EXPECT_EQ(239 + n, full[6 + n].Id);
    }
}

TEST(ModuleTables, Lookups) {
    // The two lookups differ for "all" alone: the plain one does not know it, the other gives
    // 0xFFFFFFFE. 0xFFFFFFFF means not found. Names must match in case too, so "Super.module" is
    // not found.
    const struct {
        const char16_t* name;
        uint32_t id;
        uint32_t idOrAll;
    } cases[] = {
        {u"fw.module", 1, 1},
        {u"netoutmgr.module", 7, 7},
        {u"10.custom.module", 249, 249},
        {u"16.custom.module", 255, 255},
        {u"1.custom.module", 240, 240},
        {u"17.custom.module", 0xFFFFFFFF, 0xFFFFFFFF},
        {u"Super.module", 0xFFFFFFFF, 0xFFFFFFFF},
        {u"", 0xFFFFFFFF, 0xFFFFFFFF},
        {u"all", 0xFFFFFFFF, 0xFFFFFFFE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.id, vex::ModuleIdFromName(c.name));
        EXPECT_EQ(c.idOrAll, vex::ModuleIdFromNameOrAll(c.name));
    }
    for (auto lookup : {&vex::ModuleIdFromName, &vex::ModuleIdFromNameOrAll}) {
        // One capture per lookup, so the message of the first cannot stand in for that of the
        // second. The pattern below accepts any digits as the source line, so moving code does not
        // break it.
        vextest::LogCapture log;
        EXPECT_EQ(0xFFFFFFFFu, lookup(nullptr));
        // The message is the source line alone, at error level.
        EXPECT_TRUE(std::regex_search(log.Text(), std::regex(" 35 [0-9]+\n$"))) << log.Text();
    }

    EXPECT_EQ(u"super.module", vex::ModuleNameFromId(5));
    EXPECT_EQ(u"16.custom.module", vex::ModuleNameFromId(255));
    // Ids without a row, here 0 and the 8 just above the built-in ids, give an empty name.
    EXPECT_EQ(u"", vex::ModuleNameFromId(0));
    EXPECT_EQ(u"", vex::ModuleNameFromId(8));
}

TEST(ModuleTables, ReplacementKeepsEarlierReferencesValid) {
    const vex::ModuleTable& before = vex::FullModuleTable();
    // A true copy for putting the table back, while `before` stays a reference to show what
    // becomes of one across a replacement.
    const vex::ModuleTable saved = before;
    vex::ReplaceFullModuleTable({{u"fw.module", 1}, {u"x.module", 30}, {u"y.module", 30}});
    EXPECT_EQ(30u, vex::ModuleIdFromName(u"x.module"));
    EXPECT_EQ(u"x.module", vex::ModuleNameFromId(30));  // first row with the id
    // The lookups read the full table as it is now. super.module is still a built-in row, yet it
    // is not found.
    EXPECT_EQ(0xFFFFFFFFu, vex::ModuleIdFromName(u"super.module"));
    EXPECT_EQ(3u, vex::FullModuleTable().size());
    EXPECT_EQ(23u, before.size());  // an old reference still reads the old rows
    // The table is shared by the whole process, so other tests would see the three rows if they
    // stayed. The checks above are EXPECT and carry on after a failure, so this line is still
    // reached.
    vex::ReplaceFullModuleTable(saved);
    EXPECT_EQ(5u, vex::ModuleIdFromName(u"super.module"));
    EXPECT_EQ(7u, vex::BuiltInModuleTable().size());
}

}  // namespace
