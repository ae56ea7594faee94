// The rule text dump: its exact lines, in order.
#include <gtest/gtest.h>

#include "rule_test_util.h"
#include "rules/filter_rule.h"
#include "rules/rule_dump.h"
#include "support/test_env.h"

namespace {

using namespace ruletest;
using vex::FilterRule;
using vex::RuleArray;

// Checks that the lines occur in the log in this order.
void ExpectInOrder(const vextest::LogCapture& log, const std::vector<std::string>& lines) {
    // The search resumes just past the previous match, so a line can't be satisfied by text
    // already consumed: after "80-90:1000-2000" a later "90" has to be found again further on.
    // Other text may stand between matches.
    size_t from = 0;
    for (const std::string& line : lines) {
        const size_t at = log.Find(line, from);
        // A miss returns from this helper only, before npos is added to a length; the calling test
        // goes on to its next check.
        ASSERT_NE(std::string::npos, at) << "missing or out of order: " << line << "\n" << log.Text();
        from = at + line.size();
    }
}

const std::string kBanner = u8"*************下发规则如下*************\r\n";
const std::string kClosing = "***************************************\r\n";

TEST(RuleDump, EmptyArray) {
    RuleArray array;
    vex::InitRuleArray(&array);
    vextest::LogCapture log;
    vex::DumpFilterRules(&array);
    ExpectInOrder(log, {kBanner, "Ver:2 RuleArray.size:0\r\n", kClosing});
    // With no rules, no rule line may appear between the size line and the closing line.
    EXPECT_FALSE(log.Contains("ID :"));
}

TEST(RuleDump, RuleWithoutEntriesGivesHeadings) {
    RuleArray array;
    vex::InitRuleArray(&array);
    FilterRule* rule = Rule(1, 2);
    rule->ID = 5;
    rule->MID = 240;
    rule->Protocol = 6;
    rule->Priority = 3;
    rule->Ethernet = 0x0800;
    rule->PerSeconds = 4;
    array.Rules.push_back(rule);
    vextest::LogCapture log;
    vex::DumpFilterRules(&array);
    // Ethernet is set as 0x0800 and expected in decimal, 2048. DnsPort is not set here, so 53
    // comes from the Rule helper.
    ExpectInOrder(log, {kBanner, "Ver:2 RuleArray.size:1\r\n",
                        "ID :5  uMID :240 Action :1  Direction :2  Protocol :6 DnsPort :53  "
                        "Priority :3 Ethernet :2048 PerSeconds :4\r\n",
                        " *MacsList*\r\n", "*IPsList*\r\n", "*PortsList*\r\n",
                        "*PayloadsList*\r\n", "*DomainsList*\r\n", kClosing});
    // Entry lines such as "[mac]" and "[PayloadsList]" carry a bracket and headings do not, so its
    // absence shows that no entry was printed.
    EXPECT_FALSE(log.Contains("[")) << log.Text();
}

TEST(RuleDump, EntryLines) {
    RuleArray array;
    vex::InitRuleArray(&array);
    FilterRule* rule = Rule(2, 1);
    rule->Macs = {Mac(-1, 1, 0x0A000001)};
    // The range key drops leading zeros (a000001), unlike the MAC key (0a000001); the high address
    // is then expected before the low one.
    rule->IPs = {Ip(0x0A000001, 0xC0A800FF)};
    rule->Ports = {Port(80, 90, 1000, 2000)};
    // Offset -1 stays signed in the key but reads 4294967295 in the Offset field. All 16 data
    // bytes are printed despite Size 2: ab01, then 28 zero digits.
    rule->Payloads = {Payload(-1, 8, {0xAB, 0x01}, 2)};
    rule->DomainsList = {u"\u4f8b\u5b50.cn"};
    array.Rules.push_back(rule);
    vextest::LogCapture log;
    vex::DumpFilterRules(&array);
    ExpectInOrder(
        log,
        {" *MacsList*\r\n",
         "01:02:03:04:05:06-11:12:13:14:15:16-21:22:23:24:25:26-0a000001",
         "[mac] IpMacRule IP:10.0.0.1 MAC:21-22-23-24-25-26\r\n",
         "[mac] OldMacRule Type:-1 SrcMAC:01-02-03-04-05-06 DestMAC:11-12-13-14-15-16\r\n",
         "*IPsList*\r\n", "a000001-c0a800ff", "192.168.0.255", "10.0.0.1",
         "*PortsList*\r\n", "80-90:1000-2000", "90", "80", "2000", "1000",
         "*PayloadsList*\r\n",
         "[PayloadsList]Key:-1-8-1--1-2-ab010000000000000000000000000000 Offset:4294967295 "
         "Depth:8,Ctrl:1 Calc:4294967295 Size:2\r\n",
         "[PayloadsList]Buffer:ab01" + std::string(28, '0') + "\r\n",
         "*DomainsList*\r\n", u8"[DomainsList]Domain:例子.cn\r\n", kClosing});
}

}  // namespace
