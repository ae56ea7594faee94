// The JSON object of one rule: round trip, exact output, and the reader's
// handling of wrong, missing and odd values.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "json/json_rules.h"
#include "json_test_text.h"
#include "json_test_util.h"
#include "rule_samples.h"
#include "rules/filter_rule.h"
#include "support/test_env.h"
#include "test_env.h"

namespace {

using vex::FilterRule;
using vextest::BaseRuleObject;
using vextest::CountNumbered;
using vextest::ObjectText;
using vextest::ReadRuleText;
using vextest::WriteRuleText;

TEST(JsonRule, RoundTripKeepsEveryField) {
    std::unique_ptr<FilterRule> rule(vextest::SampleRule(3, 5));
    const std::string text = WriteRuleText(*rule);
    FilterRule back;
    ASSERT_EQ(0, ReadRuleText(text, &back));
    vextest::ExpectSameRule(*rule, back);
}

TEST(JsonRule, RoundTripRebuildsKeysCapsPayloadSizeAndCutsPath) {
    std::unique_ptr<FilterRule> rule(vextest::SampleRule(1, 2));
    rule->Macs[0].Key = u"stale";
    rule->IPs[1].Key = u"";
    rule->Payloads[0].Record.Size = 17;  // more than the 16 pattern bytes
    for (unsigned i = 0; i < 16; ++i) rule->Payloads[0].Record.Data[i] = static_cast<uint8_t>(i + 1);
    for (char16_t& unit : rule->Logs[1].path) unit = u'\u00e9';  // no terminating zero

    vextest::LogCapture log;
    const std::string text = WriteRuleText(*rule);
    EXPECT_EQ(1u, vextest::CountPlain(log.Text(), "payload buffer size is overflow:17\n"));
    const std::string cut = "\xc3\xa9";
    std::string cutPath;
    for (int i = 0; i < 263; ++i) cutPath += cut;
    EXPECT_EQ(1u, CountNumbered(log.Text(), "log process path " + cutPath + " is too long\n"));

    FilterRule back;
    ASSERT_EQ(0, ReadRuleText(text, &back));

    std::unique_ptr<FilterRule> expected(vextest::SampleRule(1, 2));
    expected->Payloads[0].Record = rule->Payloads[0].Record;
    expected->Payloads[0].Record.Size = 16;
    expected->Payloads[0].Key = vex::PayloadRuleKey(expected->Payloads[0].Record);
    for (int i = 0; i < 263; ++i) expected->Logs[1].path[i] = u'\u00e9';
    expected->Logs[1].path[263] = u'\0';
    vextest::ExpectSameRule(*expected, back);
}

TEST(JsonRule, WritesKeysInOrderCompactAndSignWidened) {
    FilterRule rule;
    rule.Action = 1;
    rule.Direction = 3;
    rule.Ethernet = 2054;
    rule.Protocol = 2048;
    rule.liFlow = 18446744073709551615ull;
    rule.MID = 2;
    rule.ID = 3;
    rule.Priority = 4;
    rule.PerSeconds = 5;
    rule.CntInTime = 6;
    rule.DnsPort = 53;
    vex::MacRule mac;
    for (int i = 0; i < 6; ++i) {
        mac.Record.MacAddress[i] = static_cast<uint8_t>(1 + i);
        mac.Record.Src[i] = static_cast<uint8_t>(17 + i);
        mac.Record.Dest[i] = static_cast<uint8_t>(33 + i);
    }
    mac.Record.Ip = 0xC0A80101;
    mac.Record.Type = -1;
    rule.Macs.push_back(mac);
    vex::IpRange range;
    range.ipv4AddrLow = 0x0A000001;
    range.ipv4AddrHigh = 0x0A0000FF;
    rule.IPs.push_back(range);
    vex::PortRange port;
    port.localPortLow = 80;
    port.localPortHigh = 81;
    port.remotePortLow = 65536;
    port.remotePortHigh = 65535;
    rule.Ports.push_back(port);
    vex::PayloadRule payload;
    payload.Record.Offset = -1;
    payload.Record.Depth = -2;
    payload.Record.Ctrl = -3;
    payload.Record.Calc = 4;
    payload.Record.Size = 2;
    payload.Record.Data[0] = 255;
    payload.Record.Data[2] = 9;  // beyond Size: not written
    rule.Payloads.push_back(payload);
    rule.DomainsList.push_back(u"a\"b.com");
    vex::LogRecord entry{};
    entry.Ethernet = 2048;
    entry.Protocol = 17;
    for (int i = 0; i < 6; ++i) {
        entry.DestMac[i] = static_cast<uint8_t>(1 + i);
        entry.SrcMac[i] = static_cast<uint8_t>(7 + i);
    }
    entry.SrcIP = 1;
    entry.DstIP = 2;
    entry.SrcPort = 3;
    entry.DstPort = 4;
    entry.Direction = 1;
    entry.MacIndex = 11;
    entry.IPIndex = 12;
    entry.PortIndex = 13;
    entry.PayLoadIndex = 14;
    entry.DomainIndex = 15;
    entry.Time = 5;
    entry.pldHardwareType = 16;
    entry.pldProtocolType = 17;
    entry.pldHardwareSize = 18;
    entry.pldProtocolSize = 19;
    entry.pldOpcode = 20;
    entry.pldSrcIp = 6;
    entry.pldDestIp = 7;
    entry.pldDestMac[0] = 8;
    entry.pldSrcMac[5] = 9;
    entry.pid = 10;
    std::memcpy(entry.path, u"C:\\a", 5 * sizeof(char16_t));
    rule.Logs.push_back(entry);

    const std::string expected =
        R"({"Action":1,"Direction":3,"Ethernet":2054,"Protocol":2048,)"
        R"("liFlow":18446744073709551615,"MID":2,"ID":3,"Priority":4,"PerSeconds":5,)"
        R"("CntInTime":6,"DnsPort":53,)"
        R"("Macs":[{"MacAddress0":1,"MacAddress1":2,"MacAddress2":3,"MacAddress3":4,)"
        R"("MacAddress4":5,"MacAddress5":6,"Ip":3232235777,"Type":4294967295,)"
        R"("Src0":17,"Src1":18,"Src2":19,"Src3":20,"Src4":21,"Src5":22,)"
        R"("Dest0":33,"Dest1":34,"Dest2":35,"Dest3":36,"Dest4":37,"Dest5":38}],)"
        R"("IPs":[{"ipv4AddrLow":"10.0.0.1","ipv4AddrHigh":"10.0.0.255"}],)"
        R"("Ports":[{"localPortLow":80,"localPortHigh":81,"remotePortLow":65536,)"
        R"("remotePortHigh":65535}],)"
        R"("Payloads":[{"Offset":-1,"Depth":-2,"Ctrl":-3,"Calc":4,"Size":2,"b0":255,"b1":0}],)"
        R"("DomainsList":[{"Name":"a\"b.com"}],)"
        R"("Logs":[{"Ethernet":2048,"Protocol":17,"DestMac0":1,"DestMac1":2,"DestMac2":3,)"
        R"("DestMac3":4,"DestMac4":5,"DestMac5":6,"SrcMac0":7,"SrcMac1":8,"SrcMac2":9,)"
        R"("SrcMac3":10,"SrcMac4":11,"SrcMac5":12,"SrcIP":1,"DstIP":2,"SrcPort":3,"DstPort":4,)"
        R"("Direction":1,"MacIndex":11,"IPIndex":12,"PortIndex":13,"PayLoadIndex":14,)"
        R"("DomainIndex":15,"Time":5,"pldHardwareType":16,"pldProtocolType":17,)"
        R"("pldHardwareSize":18,"pldProtocolSize":19,"pldOpcode":20,"pldSrcIp":6,"pldDestIp":7,)"
        R"("pldDestMac0":8,"pldDestMac1":0,"pldDestMac2":0,"pldDestMac3":0,"pldDestMac4":0,)"
        R"("pldDestMac5":0,"pldSrcMac0":0,"pldSrcMac1":0,"pldSrcMac2":0,"pldSrcMac3":0,)"
        R"("pldSrcMac4":0,"pldSrcMac5":9,"pid":10,"path":"C:\\a"}]})";
    EXPECT_EQ(expected, WriteRuleText(rule));
}

// --- Rule-level keys ----------------------------------------------------------

struct ActionCase {
    const char* value;
    int32_t result;
    uint16_t action;
};

TEST(JsonRule, ActionKindAndLowBits) {
    const ActionCase cases[] = {
        {"-1", VEX_E_INVALIDARG, 0},   {"1.5", VEX_E_INVALIDARG, 0},     {"null", VEX_E_INVALIDARG, 0},
        {"\"1\"", VEX_E_INVALIDARG, 0}, {"true", VEX_E_INVALIDARG, 0},   {"4294967296", VEX_E_INVALIDARG, 0},
        {"1e0", VEX_E_INVALIDARG, 0},  {"65538", 0, 2},            {"4294967295", 0, 0xFFFF},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.value);
        vextest::LogCapture log;
        FilterRule rule;
        EXPECT_EQ(c.result, ReadRuleText(BaseRuleObject().Set("Action", c.value).Text(), &rule));
        EXPECT_EQ(c.action, rule.Action);
        const size_t messages = CountNumbered(log.Text(), "action of filter rule is error\n");
        EXPECT_EQ(c.result == 0 ? 0u : 1u, messages);
        // A rule-level failure stops the reading: nothing after Action is read.
        if (c.result != 0) {
            EXPECT_EQ(0, rule.Direction);
        }
    }
}

struct MissingKeyCase {
    const char* key;
    const char* message;
};

// Each rule-level key, missing: its message, VEX_E_INVALIDARG, and the keys
// after it are not read.
TEST(JsonRule, MissingRuleKeyStopsWithItsMessage) {
    const MissingKeyCase cases[] = {
        {"Action", "action of filter rule is error\n"},
        {"Direction", "direction of filter rule error\n"},
        {"Ethernet", "ethernet of filter rule is error\n"},
        {"Protocol", "protocal of filter rule is error\n"},
        {"liFlow", "flow of filter rule is error\n"},
        {"MID", "mid of filter rule is error\n"},
        {"ID", "id of filter rule is error\n"},
        {"Priority", "proiority of filter rule is error\n"},
        {"PerSeconds", "per seconds of filter rule is error\n"},
        {"CntInTime", "count in time filter rule is error\n"},
        {"DnsPort", "dns port field is error\n"},
        {"Macs", "macs field is error\n"},
        {"IPs", "ips fields error\n"},
        {"Ports", "ports fields is error\n"},
        {"Payloads", "payloads fields is error\n"},
        {"DomainsList", "domains list fields is error\n"},
        {"Logs", "logs fields is error\n"},
    };
    for (size_t index = 0; index < std::size(cases); ++index) {
        const MissingKeyCase& c = cases[index];
        SCOPED_TRACE(c.key);
        for (const char* replacement : {"", "{}"}) {  // missing, or of another kind
            vextest::LogCapture log;
            ObjectText object = BaseRuleObject();
            if (*replacement) {
                object.Set(c.key, replacement);
            } else {
                object.Remove(c.key);
            }
            FilterRule rule;
            EXPECT_EQ(VEX_E_INVALIDARG, ReadRuleText(object.Text(), &rule));
            EXPECT_EQ(1u, CountNumbered(log.Text(), c.message));
            // DnsPort, the last scalar, is read only when a list key fails.
            const bool listKey = index >= 11;
            EXPECT_EQ(listKey ? 53 : 0, rule.DnsPort);
        }
    }
}

TEST(JsonRule, NarrowFieldsKeepLowBitsAndWideFlowIsWhole) {
    FilterRule rule;
    const std::string text = BaseRuleObject()
                                 .Set("Direction", "257")
                                 .Set("Ethernet", "65537")
                                 .Set("MID", "511")
                                 .Set("liFlow", "18446744073709551615")
                                 .Set("DnsPort", "131125")
                                 .Text();
    EXPECT_EQ(0, ReadRuleText(text, &rule));
    EXPECT_EQ(1, rule.Direction);
    EXPECT_EQ(1, rule.Ethernet);
    EXPECT_EQ(255, rule.MID);
    EXPECT_EQ(18446744073709551615ull, rule.liFlow);
    EXPECT_EQ(53, rule.DnsPort);

    vextest::LogCapture log;
    FilterRule negative;
    EXPECT_EQ(VEX_E_INVALIDARG, ReadRuleText(BaseRuleObject().Set("liFlow", "-1").Text(), &negative));
    EXPECT_EQ(1u, CountNumbered(log.Text(), "flow of filter rule is error\n"));
}

TEST(JsonRule, FirstMemberOfANameCountsAndOrderDoesNot) {
    FilterRule rule;
    // Keys in reverse order, a duplicate "Action", an unknown key.
    const std::string text =
        R"({"Logs":[],"DomainsList":[],"Payloads":[],"Ports":[],"IPs":[],"Macs":[],"x":1,)"
        R"("DnsPort":5,"CntInTime":4,"PerSeconds":3,"Priority":9,"ID":7,"MID":1,"liFlow":2,)"
        R"("Protocol":6,"Ethernet":8,"Direction":2,"Action":32,"Action":1})";
    EXPECT_EQ(0, ReadRuleText(text, &rule));
    EXPECT_EQ(32, rule.Action);
    EXPECT_EQ(5, rule.DnsPort);
    EXPECT_EQ(2u, rule.liFlow);

    // A null first member counts as missing even if a later one is good.
    vextest::LogCapture log;
    FilterRule nullFirst;
    EXPECT_EQ(VEX_E_INVALIDARG, ReadRuleText(R"({"Action":null,"Action":1})", &nullFirst));
    EXPECT_EQ(1u, CountNumbered(log.Text(), "action of filter rule is error\n"));
}

TEST(JsonRule, ValueThatIsNoObjectFailsAtAction) {
    vextest::LogCapture log;
    FilterRule rule;
    rapidjson::Document document;
    document.Parse("[1,2]");
    EXPECT_EQ(VEX_E_INVALIDARG, vex::FilterRuleFromJson(document, &rule));
    EXPECT_EQ(1u, CountNumbered(log.Text(), "action of filter rule is error\n"));
    EXPECT_EQ(VEX_E_INVALIDARG, vex::FilterRuleFromJson(document, nullptr));
}

TEST(JsonRule, RuleWithoutLogsKeepsTheListsBefore) {
    std::unique_ptr<FilterRule> sample(vextest::SampleRule(2, 2));
    sample->Logs.clear();
    rapidjson::Document written;
    written.Parse(WriteRuleText(*sample).c_str());
    written.RemoveMember("Logs");
    vextest::LogCapture log;
    FilterRule rule;
    EXPECT_EQ(VEX_E_INVALIDARG, vex::FilterRuleFromJson(written, &rule));
    EXPECT_EQ(1u, CountNumbered(log.Text(), "logs fields is error\n"));
    vextest::ExpectSameRule(*sample, rule);
}

// --- Entries ------------------------------------------------------------------

ObjectText MacObject() {
    ObjectText mac;
    for (int i = 0; i < 6; ++i) mac.Set("MacAddress" + std::to_string(i), std::to_string(0xA0 + i));
    mac.Set("Ip", "167772161").Set("Type", "4294967168");
    for (int i = 0; i < 6; ++i) mac.Set("Src" + std::to_string(i), std::to_string(0xB0 + i));
    for (int i = 0; i < 6; ++i) mac.Set("Dest" + std::to_string(i), std::to_string(0xC0 + i));
    return mac;
}

int32_t ReadWithList(const char* list, const std::string& entries, FilterRule* rule) {
    return ReadRuleText(BaseRuleObject().Set(list, "[" + entries + "]").Text(), rule);
}

TEST(JsonRule, MacEntryReadsBothViewsAndSignedType) {
    FilterRule rule;
    ASSERT_EQ(0, ReadWithList("Macs", MacObject().Text(), &rule));
    ASSERT_EQ(1u, rule.Macs.size());
    const vex::MacRecord& r = rule.Macs[0].Record;
    EXPECT_EQ(-128, r.Type);
    EXPECT_EQ(0x0A000001u, r.Ip);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(0xA0 + i, r.MacAddress[i]);
        EXPECT_EQ(0xB0 + i, r.Src[i]);
        EXPECT_EQ(0xC0 + i, r.Dest[i]);
    }
    EXPECT_EQ(vex::MacRuleKey(r), rule.Macs[0].Key);
}

TEST(JsonRule, MacWithoutDest4IsKeptWithTrailingDestZero) {
    vextest::LogCapture log;
    FilterRule rule;
    EXPECT_EQ(VEX_E_INVALIDARG, ReadWithList("Macs", MacObject().Remove("Dest4").Text(), &rule));
    ASSERT_EQ(1u, rule.Macs.size());
    const vex::MacRecord& r = rule.Macs[0].Record;
    EXPECT_EQ(0xC3, r.Dest[3]);
    EXPECT_EQ(0, r.Dest[4]);
    EXPECT_EQ(0, r.Dest[5]);  // present in the object, but after the failing byte
    EXPECT_EQ(0xB5, r.Src[5]);
    EXPECT_EQ(vex::MacRuleKey(r), rule.Macs[0].Key);
    EXPECT_EQ(1u, CountNumbered(log.Text(), "dest mac field is error\n"));
}

TEST(JsonRule, MacWithoutTypeOrIpIsSkipped) {
    const MissingKeyCase cases[] = {{"Type", "type field is error\n"}, {"Ip", "ip field is error\n"}};
    for (const MissingKeyCase& c : cases) {
        SCOPED_TRACE(c.key);
        vextest::LogCapture log;
        FilterRule rule;
        const std::string entries = MacObject().Remove(c.key).Text() + "," + MacObject().Text();
        EXPECT_EQ(VEX_E_INVALIDARG, ReadWithList("Macs", entries, &rule));
        EXPECT_EQ(1u, rule.Macs.size());  // the good second entry
        EXPECT_EQ(1u, CountNumbered(log.Text(), c.message));
        EXPECT_EQ(0u, rule.Ports.size());
    }
}

TEST(JsonRule, MacAddressAndSrcErrorsKeepTheEntry) {
    vextest::LogCapture log;
    FilterRule rule;
    const std::string entry =
        MacObject().Set("MacAddress0", "-1").Set("Src5", "\"x\"").Text();
    EXPECT_EQ(VEX_E_INVALIDARG, ReadWithList("Macs", entry, &rule));
    ASSERT_EQ(1u, rule.Macs.size());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(0, rule.Macs[0].Record.MacAddress[i]);
    EXPECT_EQ(0xB4, rule.Macs[0].Record.Src[4]);
    EXPECT_EQ(0, rule.Macs[0].Record.Src[5]);
    EXPECT_EQ(1u, CountNumbered(log.Text(), "mac address field is error\n"));
    EXPECT_EQ(1u, CountNumbered(log.Text(), "src mac field is error\n"));
}

TEST(JsonRule, DottedTextReader) {
    struct Case {
        const char* text;
        uint32_t number;
    };
    const Case cases[] = {
        {"10.0.0.1", 0x0A000001},     {"167772161", 0x0A000001}, {"10.0.1", 0xFFFFFFFF},
        {"10.0.0.1x", 0xFFFFFFFF},    {"10.0.0.300", 0xFFFFFFFF}, {"", 0},
        {"255.255.255.254", 0xFFFFFFFE}, {"0.0.0.0", 0},           {"10.0.0.1.", 0xFFFFFFFF},
        {" 192.168.1.100", 0xC0A80164}, {"4294967296", 0xFFFFFFFF}, {"1.2.3.4.5", 0xFFFFFFFF},
        {"10x", 10},                  {"256.0.0.1", 0xFFFFFFFF},  {"010.1.2.3", 0x0A010203},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.number, vex::DottedTextToIpv4(c.text)) << '"' << c.text << '"';
    }
    EXPECT_EQ(0xFFFFFFFFu, vex::DottedTextToIpv4(nullptr));
}

TEST(JsonRule, DottedTextWriter) {
    EXPECT_EQ("10.0.0.1", vex::Ipv4ToDottedText(0x0A000001));
    EXPECT_EQ("0.0.0.0", vex::Ipv4ToDottedText(0));
    EXPECT_EQ("255.255.255.255", vex::Ipv4ToDottedText(0xFFFFFFFF));
    EXPECT_EQ("192.168.100.9", vex::Ipv4ToDottedText(0xC0A86409));
    for (uint32_t address : {0x01020304u, 0x7F000001u, 0xC0A86409u, 0xFFFFFFFEu}) {
        EXPECT_EQ(address, vex::DottedTextToIpv4(vex::Ipv4ToDottedText(address).c_str()));
    }
}

TEST(JsonRule, RangeEntryNeedsTexts) {
    vextest::LogCapture log;
    FilterRule rule;
    const std::string entries =
        R"({"ipv4AddrLow":167772161,"ipv4AddrHigh":"10.0.0.9"},)"
        R"({"ipv4AddrLow":"10.0.0.1","ipv4AddrHigh":null},)"
        R"({"ipv4AddrLow":"10.0.0.1","ipv4AddrHigh":"10.0.0.300"})";
    EXPECT_EQ(VEX_E_INVALIDARG, ReadWithList("IPs", entries, &rule));
    ASSERT_EQ(1u, rule.IPs.size());
    EXPECT_EQ(0x0A000001u, rule.IPs[0].ipv4AddrLow);
    EXPECT_EQ(0xFFFFFFFFu, rule.IPs[0].ipv4AddrHigh);
    EXPECT_EQ(vex::IpRangeKey(0x0A000001u, 0xFFFFFFFFu), rule.IPs[0].Key);
    EXPECT_EQ(1u, CountNumbered(log.Text(), "ip address low field is error\n"));
    EXPECT_EQ(1u, CountNumbered(log.Text(), "ip address high field is error\n"));
}

TEST(JsonRule, PortEntrySkippedOnAnyError) {
    const MissingKeyCase cases[] = {
        {"localPortLow", "local port low field is error\n"},
        {"localPortHigh", "local port high field is error\n"},
        {"remotePortLow", "remote port low field is error\n"},
        {"remotePortHigh", "remote port high field is error\n"},
    };
    const ObjectText good{{"localPortLow", "1"},
                          {"localPortHigh", "2"},
                          {"remotePortLow", "3"},
                          {"remotePortHigh", "65536"}};
    for (const MissingKeyCase& c : cases) {
        SCOPED_TRACE(c.key);
        vextest::LogCapture log;
        FilterRule rule;
        ObjectText bad = good;
        bad.Set(c.key, "-5");
        EXPECT_EQ(VEX_E_INVALIDARG, ReadWithList("Ports", bad.Text() + "," + good.Text(), &rule));
        ASSERT_EQ(1u, rule.Ports.size());
        EXPECT_EQ(65536u, rule.Ports[0].remotePortHigh);
        EXPECT_EQ(vex::PortRangeKey(1, 2, 3, 65536), rule.Ports[0].Key);
        EXPECT_EQ(1u, CountNumbered(log.Text(), c.message));
    }
}

ObjectText PayloadObject(const char* size, int bytes) {
    ObjectText payload{{"Offset", "-7"}, {"Depth", "70000"}, {"Ctrl", "-1"}, {"Calc", "2"},
                       {"Size", size}};
    for (int i = 0; i < bytes; ++i) payload.Set("b" + std::to_string(i), std::to_string(0x40 + i));
    return payload;
}

TEST(JsonRule, PayloadSizeAbove16IsTakenAs16) {
    vextest::LogCapture log;
    FilterRule rule;
    EXPECT_EQ(0, ReadWithList("Payloads", PayloadObject("17", 17).Text(), &rule));
    ASSERT_EQ(1u, rule.Payloads.size());
    const vex::PayloadRecord& r = rule.Payloads[0].Record;
    EXPECT_EQ(16, r.Size);
    EXPECT_EQ(-7, r.Offset);
    EXPECT_EQ(static_cast<int16_t>(70000), r.Depth);
    EXPECT_EQ(-1, r.Ctrl);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(0x40 + i, r.Data[i]);
    EXPECT_EQ(0, r.Reserved);
    EXPECT_EQ(vex::PayloadRuleKey(r), rule.Payloads[0].Key);
    EXPECT_EQ(1u, CountNumbered(log.Text(), "payload buffer(size:17) is overflow\n"));

    // Size 17 needs all sixteen pattern keys.
    vextest::LogCapture log2;
    FilterRule missing;
    EXPECT_EQ(VEX_E_INVALIDARG,
              ReadWithList("Payloads", PayloadObject("17", 16).Remove("b15").Text(), &missing));
    ASSERT_EQ(1u, missing.Payloads.size());
    EXPECT_EQ(0, missing.Payloads[0].Record.Data[15]);
    EXPECT_EQ(0x4E, missing.Payloads[0].Record.Data[14]);
    EXPECT_EQ(1u, CountNumbered(log2.Text(), "payload data field is error\n"));
}

TEST(JsonRule, PayloadSize3ReadsThreeBytes) {
    FilterRule rule;
    EXPECT_EQ(0, ReadWithList("Payloads", PayloadObject("3", 16).Text(), &rule));
    ASSERT_EQ(1u, rule.Payloads.size());
    const vex::PayloadRecord& r = rule.Payloads[0].Record;
    EXPECT_EQ(3, r.Size);
    EXPECT_EQ(0x40, r.Data[0]);
    EXPECT_EQ(0x42, r.Data[2]);
    for (int i = 3; i < 16; ++i) EXPECT_EQ(0, r.Data[i]) << i;
}

TEST(JsonRule, PayloadScalarErrorsSkip) {
    const MissingKeyCase cases[] = {
        {"Offset", "offset field is error\n"}, {"Depth", "depth field is error\n"},
        {"Ctrl", "ctrl field is error\n"},     {"Calc", "calc field is error\n"},
        {"Size", "size field is error\n"},
    };
    for (const MissingKeyCase& c : cases) {
        SCOPED_TRACE(c.key);
        vextest::LogCapture log;
        FilterRule rule;
        // An int key above the int range, or a size below 0: another kind.
        const char* bad = std::strcmp(c.key, "Size") == 0 ? "-1" : "2147483648";
        EXPECT_EQ(VEX_E_INVALIDARG,
                  ReadWithList("Payloads", PayloadObject("1", 1).Set(c.key, bad).Text(), &rule));
        EXPECT_TRUE(rule.Payloads.empty());
        EXPECT_EQ(1u, CountNumbered(log.Text(), c.message));
    }
}

TEST(JsonRule, DomainEntries) {
    vextest::LogCapture log;
    FilterRule rule;
    const std::string entries = R"({"Name":"\u00e9x.com"},{"Name":5},{"name":"a"},{"Name":""})";
    EXPECT_EQ(VEX_E_INVALIDARG, ReadWithList("DomainsList", entries, &rule));
    ASSERT_EQ(2u, rule.DomainsList.size());
    EXPECT_EQ(u"\u00e9x.com", rule.DomainsList[0]);
    EXPECT_EQ(u"", rule.DomainsList[1]);
    EXPECT_EQ(2u, CountNumbered(log.Text(), "domain name field is error\n"));
}

TEST(JsonRule, LogEntryPathIsCutTo263Units) {
    std::unique_ptr<FilterRule> sample(vextest::SampleRule(0, 1));
    rapidjson::Document document;
    document.Parse(WriteRuleText(*sample).c_str());
    rapidjson::Value& path = document["Logs"][0]["path"];
    const std::string longPath(300, 'p');
    path.SetString(longPath.c_str(), static_cast<rapidjson::SizeType>(longPath.size()),
                   document.GetAllocator());
    FilterRule rule;
    ASSERT_EQ(0, vex::FilterRuleFromJson(document, &rule));
    ASSERT_EQ(1u, rule.Logs.size());
    EXPECT_EQ(std::u16string(263, u'p'), std::u16string(rule.Logs[0].path));
    EXPECT_EQ(u'\0', rule.Logs[0].path[263]);
}

TEST(JsonRule, LogEntryErrors) {
    std::unique_ptr<FilterRule> sample(vextest::SampleRule(0, 1));
    const std::string written = WriteRuleText(*sample);
    struct Case {
        const char* key;
        const char* value;
        const char* message;
        bool kept;
    };
    const Case cases[] = {
        {"Ethernet", "null", "ethernet field is error\n", false},
        {"DestMac2", "-1", "dest mac field is error\n", true},
        {"SrcMac0", "1.0", "src mac field is error\n", true},
        {"DstPort", "\"1\"", "dst port field is error\n", false},
        {"IPIndex", "[]", "ip index filed is error\n", false},
        {"PortIndex", "{}", "prot index field is error\n", false},
        {"PayLoadIndex", "-2", "payload index is error\n", false},
        {"Time", "-1", "time field is error\n", false},
        {"pldSrcIp", "4294967296", "payload src ip field is error\n", false},
        {"pldDestMac5", "true", "payload dst mac field is error\n", true},
        {"pldSrcMac1", "null", "payload src mac field is error\n", true},
        {"pid", "-1", "pid field error\n", false},
        {"path", "7", "process path field is error\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        rapidjson::Document document;
        document.Parse(written.c_str());
        rapidjson::Document value;
        value.Parse(c.value);
        document["Logs"][0][c.key].CopyFrom(value, document.GetAllocator());
        vextest::LogCapture log;
        FilterRule rule;
        EXPECT_EQ(VEX_E_INVALIDARG, vex::FilterRuleFromJson(document, &rule));
        EXPECT_EQ(1u, CountNumbered(log.Text(), c.message));
        ASSERT_EQ(c.kept ? 1u : 0u, rule.Logs.size());
        if (c.kept) {
            EXPECT_EQ(sample->Logs[0].pid, rule.Logs[0].pid);
        }
    }
}

TEST(JsonRule, LogMacErrorLeavesLaterBytesZero) {
    std::unique_ptr<FilterRule> sample(vextest::SampleRule(0, 1));
    rapidjson::Document document;
    document.Parse(WriteRuleText(*sample).c_str());
    document["Logs"][0].RemoveMember("SrcMac3");
    FilterRule rule;
    EXPECT_EQ(VEX_E_INVALIDARG, vex::FilterRuleFromJson(document, &rule));
    ASSERT_EQ(1u, rule.Logs.size());
    vex::LogRecord expected = sample->Logs[0];
    expected.SrcMac[3] = expected.SrcMac[4] = expected.SrcMac[5] = 0;
    EXPECT_EQ(0, std::memcmp(&expected, &rule.Logs[0], sizeof(expected)));
}

TEST(JsonRule, EntriesThatAreNoObjectsAreSkipped) {
    vextest::LogCapture log;
    FilterRule rule;
    const std::string text = BaseRuleObject()
                                 .Set("Macs", "[1]")
                                 .Set("IPs", "[\"10.0.0.1\"]")
                                 .Set("Ports", "[[]]")
                                 .Set("Payloads", "[null]")
                                 .Set("DomainsList", "[\"a.com\"]")
                                 .Set("Logs", "[false]")
                                 .Text();
    EXPECT_EQ(VEX_E_INVALIDARG, ReadRuleText(text, &rule));
    EXPECT_TRUE(vex::IsFilterRuleEmpty(&rule));
    EXPECT_TRUE(rule.Logs.empty());
    const std::string lines = log.Text();
    for (const char* message : {"ip field is error\n", "ip address low field is error\n",
                                "local port low field is error\n", "offset field is error\n",
                                "domain name field is error\n", "ethernet field is error\n"}) {
        EXPECT_EQ(1u, CountNumbered(lines, message)) << message;
    }
}

}  // namespace
