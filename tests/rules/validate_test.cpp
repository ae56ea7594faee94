// Rule validation: every check with its message, the port normalisation
// and the results.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "VEXNfDrvCtrlIO.h"
#include "rule_test_util.h"
#include "rules/filter_rule.h"
#include "rules/validate.h"
#include "support/test_env.h"

namespace {

using namespace ruletest;
using vex::FilterRule;
using vex::kAnyPort;
using vex::RuleArray;
using vex::RuleSequence;

// Holds both lists for as long as the test looks at them, so a rule pointer kept by the test stays
// valid whether the rule passed or was rejected.
struct Validated {
    int32_t result;
    RuleArray array;
    RuleArray rejected;  // owns the rejected rules
    std::string log;
};

// Validates one rule, fresh array with Version 2.
void ValidateOne(FilterRule* rule, Validated& out) {
    vex::InitRuleArray(&out.array);
    out.array.Rules.push_back(rule);
    // The capture has to exist before the validation runs, and its text is copied out before it
    // goes away at the end of this function.
    vextest::LogCapture log;
    out.result = vex::ValidateFilterRules(&out.array, &out.rejected.Rules);
    out.log = log.Text();
}

TEST(Validation, MissingArgumentsAndVersion) {
    RuleArray array;
    RuleSequence rejected;
    // Either missing pointer is refused with the same code.
    EXPECT_EQ(VEX_E_INVALIDARG, vex::ValidateFilterRules(nullptr, &rejected));
    EXPECT_EQ(VEX_E_INVALIDARG, vex::ValidateFilterRules(&array, nullptr));

    // The last value has 2 in its lower 32 bits and 1 above them; it would slip through if the
    // version were compared as a 32-bit number.
    for (uint64_t version : {uint64_t{1}, uint64_t{0}, (uint64_t{1} << 32) | 2}) {
        RuleArray bad;
        bad.Version = version;
        bad.Rules.push_back(Rule(3));  // would be rejected: nothing is checked
        bad.Rules.push_back(Rule());
        // Validation would widen this local range from 100-any to any-any, so finding 100 still in
        // place below proves that the ports were not touched.
        bad.Rules[1]->Ports.push_back(Port(100, kAnyPort, 5, 5));
        EXPECT_EQ(VEX_E_FAIL, vex::ValidateFilterRules(&bad, &rejected));
        EXPECT_EQ(2u, bad.Rules.size());
        EXPECT_EQ(100u, bad.Rules[1]->Ports[0].localPortLow);
        EXPECT_TRUE(rejected.empty());
    }
    vex::InitRuleArray(&array);
    // An array without rules is valid and gives 0, not an error.
    EXPECT_EQ(0, vex::ValidateFilterRules(&array, &rejected));
}

// Mixes good rules, bad rules and a null pointer, then checks that both resulting lists keep the
// original order.
TEST(Validation, RejectedRulesMoveInOrder) {
    RuleArray array;
    vex::InitRuleArray(&array);
    FilterRule* first = Rule(1, 1);
    FilterRule* second = Rule(3, 1);
    FilterRule* third = Rule(32, 3);
    FilterRule* fourth = Rule(4, 2);
    FilterRule* fifth = Rule(16, 2);
    array.Rules = {first, second, nullptr, third, fourth, fifth};
    RuleArray rejected;
    vextest::LogCapture log;
    // The result is 1 although four entries are rejected: it is a flag, not a count.
    EXPECT_EQ(1, vex::ValidateFilterRules(&array, &rejected.Rules));
    EXPECT_EQ((RuleSequence{first, third}), array.Rules);
    EXPECT_EQ((RuleSequence{second, nullptr, fourth, fifth}), rejected.Rules);
    const size_t a3 = log.Find("invalid action 3 of rule\n");
    // Starting each search at the previous hit checks the order of the messages as well as their
    // presence.
    const size_t a4 = log.Find("invalid action 4 of rule\n", a3);
    const size_t a16 = log.Find("invalid action 16 of rule\n", a4);
    EXPECT_NE(std::string::npos, a3) << log.Text();
    EXPECT_NE(std::string::npos, a4) << log.Text();
    EXPECT_NE(std::string::npos, a16) << log.Text();
    // The messages carry no line prefix: the sink's level field is followed
    // by the text itself.
    EXPECT_NE(std::string::npos, log.Find(" 35 invalid action 3 of rule\n")) << log.Text();
}

// A null entry moves to the rejected list like a bad rule, but there is no field to report, so
// nothing is logged.
TEST(Validation, MissingRulePointerIsRejectedSilently) {
    Validated v;
    ValidateOne(nullptr, v);
    EXPECT_EQ(1, v.result);
    EXPECT_TRUE(v.array.Rules.empty());
    ASSERT_EQ(1u, v.rejected.Rules.size());
    EXPECT_EQ(nullptr, v.rejected.Rules[0]);
    EXPECT_EQ(std::string::npos, v.log.find("invalid")) << v.log;
}

struct RuleCase {
    const char* name;
    // Changes a rule that would otherwise pass, so one deviation decides the outcome of most
    // cases.
    std::function<void(FilterRule&)> build;
    const char* message;  // nullptr: the rule passes
};

TEST(Validation, ChecksAndMessages) {
    // List limits are probed on both sides, 128 passing and 129 failing. The IP messages print
    // addresses in hex without leading zeros, so 0x0A000005 appears as a000005. The pair
    // 0x7FFFFFFF and 0x80000000 passes only with an unsigned comparison, since as signed numbers
    // the high end would be negative.
    const RuleCase cases[] = {
        {"action 1", [](FilterRule& r) { r.Action = 1; }, nullptr},
        {"action 2", [](FilterRule& r) { r.Action = 2; }, nullptr},
        {"action 0", [](FilterRule& r) { r.Action = 0; }, "invalid action 0 of rule\n"},
        {"direction 0", [](FilterRule& r) { r.Direction = 0; }, "invalid direction 0 of rule\n"},
        {"direction 4", [](FilterRule& r) { r.Direction = 4; }, "invalid direction 4 of rule\n"},
        {"action before direction",
         [](FilterRule& r) {
             // Both fields are out of range here, and the message about the action is the one
             // expected.
             r.Action = 5;
             r.Direction = 9;
         },
         "invalid action 5 of rule\n"},
        {"128 macs", [](FilterRule& r) { r.Macs.resize(128); }, nullptr},
        {"129 macs", [](FilterRule& r) { r.Macs.resize(129); }, "invalid mac count 129(>128) of rule\n"},
        {"128 ips", [](FilterRule& r) { r.IPs.assign(128, Ip(1, 1)); }, nullptr},
        {"129 ips", [](FilterRule& r) { r.IPs.assign(129, Ip(1, 1)); }, "invalid ip count 129(>128) of rule\n"},
        {"128 ports", [](FilterRule& r) { r.Ports.assign(128, Port(1, 1, 1, 1)); }, nullptr},
        {"129 ports", [](FilterRule& r) { r.Ports.assign(129, Port(1, 1, 1, 1)); },
         "invalid port count 129(>128) of rule\n"},
        {"128 payloads", [](FilterRule& r) { r.Payloads.resize(128); }, nullptr},
        {"129 payloads", [](FilterRule& r) { r.Payloads.resize(129); },
         "invalid payload count 129(>128) of rule\n"},
        {"128 domains", [](FilterRule& r) { r.DomainsList.assign(128, u"a"); }, nullptr},
        {"129 domains", [](FilterRule& r) { r.DomainsList.assign(129, u"a"); },
         "invalid domain count 129(>128) of rule\n"},
        {"128 logs", [](FilterRule& r) { r.Logs.resize(128); }, nullptr},
        {"129 logs", [](FilterRule& r) { r.Logs.resize(129); }, "invalid log count 129(>128) of rule\n"},
        {"counts in list order",
         [](FilterRule& r) {
             // Two lists are too long; the IP count is checked before the log count, so 131 is
             // reported and not 130.
             r.Logs.resize(130);
             r.IPs.assign(131, Ip(1, 1));
         },
         "invalid ip count 131(>128) of rule\n"},
        {"ip equal ends", [](FilterRule& r) { r.IPs.push_back(Ip(0x0A000001, 0x0A000001)); }, nullptr},
        {"ip low 0", [](FilterRule& r) { r.IPs.push_back(Ip(0, 0)); }, "invalid low ip(0) of rule\n"},
        {"ip high 0", [](FilterRule& r) { r.IPs.push_back(Ip(1, 0)); }, "invalid high ip(0) of rule\n"},
        {"ip low above high", [](FilterRule& r) { r.IPs.push_back(Ip(0x0A000005, 0x0A000001)); },
         "invalid ip (low ip(a000005) > high ip(a000001)) of rule\n"},
        {"ip compared unsigned", [](FilterRule& r) { r.IPs.push_back(Ip(0x7FFFFFFF, 0x80000000)); },
         nullptr},
        {"second ip bad",
         [](FilterRule& r) {
             // The first range is good, which shows that the check goes on past the first entry.
             r.IPs.push_back(Ip(1, 2));
             r.IPs.push_back(Ip(3, 0));
         },
         "invalid high ip(0) of rule\n"},
        {"domain 128", [](FilterRule& r) { r.DomainsList.push_back(vex::WString(128, u'a')); }, nullptr},
        {"domain 129", [](FilterRule& r) { r.DomainsList.push_back(vex::WString(129, u'a')); },
         "invalid domain(length 129 is > 128) of rule\n"},
        {"ips before ports",
         [](FilterRule& r) {
             // This port range would be rejected as well, but the IP ranges are checked first, so
             // the message names the low IP.
             r.Ports.push_back(Port(kAnyPort, kAnyPort, kAnyPort, kAnyPort));
             r.IPs.push_back(Ip(0, 1));
         },
         "invalid low ip(0) of rule\n"},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Direction 2 and action 1 are both accepted, so each case starts from a passing rule.
        FilterRule* rule = Rule(1, 2);
        c.build(*rule);
        Validated v;
        ValidateOne(rule, v);
        if (c.message) {
            EXPECT_EQ(1, v.result);
            EXPECT_TRUE(v.array.Rules.empty());
            ASSERT_EQ(1u, v.rejected.Rules.size());
            // Compares pointers: the rejected list receives the very same object, not a copy.
            EXPECT_EQ(rule, v.rejected.Rules[0]);
            EXPECT_NE(std::string::npos, v.log.find(c.message)) << v.log;
        } else {
            EXPECT_EQ(0, v.result);
            EXPECT_EQ(1u, v.array.Rules.size());
            EXPECT_TRUE(v.rejected.Rules.empty());
            // A passing rule must not leave any complaint in the log.
            EXPECT_EQ(std::string::npos, v.log.find("invalid")) << v.log;
        }
    }
}

struct PortCase {
    std::array<uint32_t, 4> in;
    bool valid;
    // Ranges are changed in place, and a rejected rule may also have been changed by then, so the
    // values are stated for both outcomes.
    std::array<uint32_t, 4> after;  // the stored values afterwards
};

// Puts the four ends into an array so that a whole range can be compared, and printed on failure,
// in one step.
std::array<uint32_t, 4> Values(const vex::PortRange& p) {
    return {p.localPortLow, p.localPortHigh, p.remotePortLow, p.remotePortHigh};
}

// Shows three effects of the port check. A low port with "any" as its high end becomes any-any;
// values above kAnyPort are cut to it; and a range is refused if a low end lies above its high end
// or if both sides are open. The local side comes first: in A-80, 5-A it fails, and the remote 5-A
// stays as it was.
TEST(Validation, PortRangesAreNormalised) {
    // kAnyPort is 65536, one above the highest real port, so 0 to 65535 remains an ordinary range
    // and is stored unchanged.
    const uint32_t A = kAnyPort;
    const PortCase cases[] = {
        {{80, 80, A, A}, true, {80, 80, A, A}},
        {{A, A, A, A}, false, {A, A, A, A}},
        {{A, 80, 5, A}, false, {A, 80, 5, A}},
        {{100, A, 5, 5}, true, {A, A, 5, 5}},
        {{5, 5, 100, A}, true, {5, 5, A, A}},
        {{90, 80, A, A}, false, {90, 80, A, A}},
        {{80, 131072, A, A}, true, {80, A, A, A}},
        {{131072, 131072, 5, 5}, true, {A, A, 5, 5}},
        {{1, 2, 7, 6}, false, {1, 2, 7, 6}},
        {{0, 65535, 0, 65535}, true, {0, 65535, 0, 65535}},
        {{A, 80, 5, 5}, false, {A, 80, 5, 5}},  // any side, but low above high
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        FilterRule* rule = Rule();
        rule->Ports.push_back(Port(c.in[0], c.in[1], c.in[2], c.in[3]));
        Validated v;
        ValidateOne(rule, v);
        EXPECT_EQ(c.valid ? 0 : 1, v.result);
        // The rule can be read here after either outcome, since one of the two arrays in v still
        // holds it.
        EXPECT_EQ(c.after, Values(rule->Ports[0]));
        if (!c.valid) {
            // The message shows the values after normalisation, so it is built from c.after and
            // not from the input.
            const std::string message = "invalid port (local port(" + std::to_string(c.after[0]) +
                                        "-" + std::to_string(c.after[1]) + "), remote port(" +
                                        std::to_string(c.after[2]) + "-" +
                                        std::to_string(c.after[3]) + ")) of rule\n";
            EXPECT_NE(std::string::npos, v.log.find(message)) << v.log;
        }
    }
}

TEST(Validation, NormalisationStaysOnRejectedRule) {
    const uint32_t A = kAnyPort;
    FilterRule* rule = Rule();
    rule->Ports.push_back(Port(100, A, 5, 5));   // normalised, passes
    rule->Ports.push_back(Port(7, A, 9, 8));     // normalised local side, then rejected
    rule->Ports.push_back(Port(1, 131072, 5, 5));  // not reached
    Validated v;
    ValidateOne(rule, v);
    EXPECT_EQ(1, v.result);
    // The first range was widened before the second one failed, and rejecting the rule does not
    // undo that.
    EXPECT_EQ((std::array<uint32_t, 4>{A, A, 5, 5}), Values(rule->Ports[0]));
    EXPECT_EQ((std::array<uint32_t, 4>{A, A, 9, 8}), Values(rule->Ports[1]));
    // Had the check gone on, 131072 would have been cut to 65536, so the unchanged value shows
    // that it stops at the first bad range.
    EXPECT_EQ((std::array<uint32_t, 4>{1, 131072, 5, 5}), Values(rule->Ports[2]));
    EXPECT_NE(std::string::npos,
              v.log.find("invalid port (local port(65536-65536), remote port(9-8)) of rule\n"))
        << v.log;
}

// Validation is not idempotent. The first pass cuts 80-131072 to 80-65536 and accepts it. The
// second pass sees a high end equal to kAnyPort and widens the side to any-any; with the remote
// side open too, the whole range is open and the rule is rejected. Code that validates an array
// twice has to expect this.
TEST(Validation, SecondValidationRejectsWidenedRange) {
    FilterRule* rule = Rule();
    rule->Ports.push_back(Port(80, 131072, kAnyPort, kAnyPort));
    RuleArray array;
    vex::InitRuleArray(&array);
    array.Rules.push_back(rule);
    RuleArray rejected;
    EXPECT_EQ(0, vex::ValidateFilterRules(&array, &rejected.Rules));
    EXPECT_EQ(1u, array.Rules.size());
    EXPECT_EQ(1, vex::ValidateFilterRules(&array, &rejected.Rules));
    EXPECT_TRUE(array.Rules.empty());
    EXPECT_EQ(1u, rejected.Rules.size());
}

}  // namespace
