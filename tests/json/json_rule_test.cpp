// The JSON object of one rule: round trip, exact output, and the reader's
// handling of wrong, missing and odd values.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>

#include <rapidjson/pointer.h>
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

// A value the writer or the reader loses or alters shows up as a difference between the two rules.
// A mistake both share would cancel out here, which is why WritesKeysInOrderCompactAndSignWidened
// also pins the text itself.
TEST(JsonRule, RoundTripKeepsEveryField) {
    std::unique_ptr<FilterRule> rule(vextest::SampleRule(3, 5));
    const std::string text = WriteRuleText(*rule);
    FilterRule back;
    // Stops here on a failed read, since comparing a rule that was not read whole would only bury
    // the first cause.
    ASSERT_EQ(0, ReadRuleText(text, &back));
    vextest::ExpectSameRule(*rule, back);
}

// The text holds no Key members, so the reader has to compute them from the values. The writer,
// for its part, brings an oversized payload and an unterminated path within bounds and logs both,
// so that the reader, which refuses such values, accepts the text.
TEST(JsonRule, RoundTripRebuildsKeysCapsPayloadSizeAndCutsPath) {
    std::unique_ptr<FilterRule> rule(vextest::SampleRule(1, 2));
    // Neither this stale key nor the empty one below may survive: the expected rule further down
    // keeps the keys SampleRule gave it.
    rule->Macs[0].Key = u"stale";
    rule->IPs[1].Key = u"";
    rule->Payloads[0].Record.Size = 17;  // more than the 16 pattern bytes
    for (unsigned i = 0; i < 16; ++i) rule->Payloads[0].Record.Data[i] = static_cast<uint8_t>(i + 1);
    // Fills the whole array, so the writer can't look for a terminator and has to stop by count.
    for (char16_t& unit : rule->Logs[1].path) unit = u'\u00e9';  // no terminating zero

    vextest::LogCapture log;
    const std::string text = WriteRuleText(*rule);
    EXPECT_EQ(1u, vextest::CountPlain(log.Text(), "payload buffer size is overflow:17\n"));
    // One U+00E9 is two bytes in UTF-8. The cut counts UTF-16 units, not bytes, so the 263 units
    // kept show up in the log as 526 bytes.
    const std::string cut = "\xc3\xa9";
    std::string cutPath;
    for (int i = 0; i < 263; ++i) cutPath += cut;
    EXPECT_EQ(1u, CountNumbered(log.Text(), "log process path " + cutPath + " is too long\n"));

    FilterRule back;
    ASSERT_EQ(0, ReadRuleText(text, &back));

    // A second sample made with the same arguments stands for the unaltered rule; only what the
    // writer is meant to change is then applied to it. This relies on SampleRule giving equal
    // content for equal arguments.
    std::unique_ptr<FilterRule> expected(vextest::SampleRule(1, 2));
    expected->Payloads[0].Record = rule->Payloads[0].Record;
    expected->Payloads[0].Record.Size = 16;
    // Computed after Size is set to 16, because the reader sees only the capped record and derives
    // its key from that.
    expected->Payloads[0].Key = vex::PayloadRuleKey(expected->Payloads[0].Record);
    for (int i = 0; i < 263; ++i) expected->Logs[1].path[i] = u'\u00e9';
    // Index 263 holds the terminator, which leaves 263 units for the text.
    expected->Logs[1].path[263] = u'\0';
    vextest::ExpectSameRule(*expected, back);
}

// Compares the whole text byte for byte, so key order, the absence of spaces and the form of each
// number are all fixed here. A member added to the writer or moved within it needs the same change
// in the expected text.
TEST(JsonRule, WritesKeysInOrderCompactAndSignWidened) {
    FilterRule rule;
    rule.Action = 1;
    rule.Direction = 3;
    rule.Ethernet = 2054;
    rule.Protocol = 2048;
    // The largest 64-bit value. A detour through a double would round it and show up as different
    // digits.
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
    // A MAC entry's Ip is written as a plain number, here 3232235777, while the ends of an IP
    // range are written as dotted text.
    mac.Record.Ip = 0xC0A80101;
    // Type is widened to 32 bits with its sign and written unsigned, so -1 becomes 4294967295. The
    // payload's Offset, Depth and Ctrl below keep their minus sign instead.
    mac.Record.Type = -1;
    rule.Macs.push_back(mac);
    vex::IpRange range;
    range.ipv4AddrLow = 0x0A000001;
    range.ipv4AddrHigh = 0x0A0000FF;
    rule.IPs.push_back(range);
    vex::PortRange port;
    port.localPortLow = 80;
    port.localPortHigh = 81;
    // The low end lies above the high end, and 65536 is beyond 16 bits: the writer puts out both
    // as they are, without ordering or cutting them.
    port.remotePortLow = 65536;
    port.remotePortHigh = 65535;
    rule.Ports.push_back(port);
    vex::PayloadRule payload;
    payload.Record.Offset = -1;
    payload.Record.Depth = -2;
    payload.Record.Ctrl = -3;
    payload.Record.Calc = 4;
    // Size decides how many b members are written: with 2 these are b0 and b1, and b1 appears as 0
    // although it is never set here.
    payload.Record.Size = 2;
    payload.Record.Data[0] = 255;
    payload.Record.Data[2] = 9;  // beyond Size: not written
    rule.Payloads.push_back(payload);
    // The quote inside the name has to come out escaped, as does the backslash in the log path
    // below.
    rule.DomainsList.push_back(u"a\"b.com");
    // The braces zero the record, so the bytes of pldDestMac and pldSrcMac that are not set below
    // are written as 0.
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
    // Five units: the four of C:\a and the terminator.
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


struct MissingKeyCase {
    const char* key;
    const char* message;
};



// Members are looked up by name, so their order carries no meaning and the unknown "x" is passed
// over. Of the two "Action" members the earlier one counts, which gives 32 and not 1.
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
    // The message is what proves the point. Had the reader gone on to the second "Action", the
    // call would still fail, because "Direction" is missing as well, but without this line in the
    // log.
    EXPECT_EQ(1u, CountNumbered(log.Text(), "action of filter rule is error\n"));
}

// A value that is no object is reported with the message for the first key, action, so the log
// alone does not tell it from a missing "Action". NoObjectIsNoRule shows how JsonRuleProblem tells
// them apart.
TEST(JsonRule, ValueThatIsNoObjectFailsAtAction) {
    vextest::LogCapture log;
    FilterRule rule;
    vex::json::Document document;
    document.Parse("[1,2]");
    EXPECT_EQ(VEX_E_INVALIDARG, vex::FilterRuleFromJson(document, &rule));
    EXPECT_EQ(1u, CountNumbered(log.Text(), "action of filter rule is error\n"));
    // A null rule pointer gives the same error code. The call comes after the log count, so
    // anything it logs does not disturb that count.
    EXPECT_EQ(VEX_E_INVALIDARG, vex::FilterRuleFromJson(document, nullptr));
}


// --- Entries ------------------------------------------------------------------

ObjectText MacObject() {
    // The three addresses start at 0xA0, 0xB0 and 0xC0, so no byte value occurs twice and a byte
    // read into the wrong place shows.
    ObjectText mac;
    for (int i = 0; i < 6; ++i) mac.Set("MacAddress" + std::to_string(i), std::to_string(0xA0 + i));
    // 167772161 is 0x0A000001, that is 10.0.0.1. 4294967168 is 2^32 - 128, the widened form in
    // which the writer puts out a Type of -128.
    mac.Set("Ip", "167772161").Set("Type", "4294967168");
    for (int i = 0; i < 6; ++i) mac.Set("Src" + std::to_string(i), std::to_string(0xB0 + i));
    for (int i = 0; i < 6; ++i) mac.Set("Dest" + std::to_string(i), std::to_string(0xC0 + i));
    return mac;
}

// Reads the base rule with one list replaced. `entries` is the JSON text between the brackets, so
// an empty string gives an empty list and several entries need their own commas. Returns the
// reader's result code.
int32_t ReadWithList(const char* list, const std::string& entries, FilterRule* rule) {
    return ReadRuleText(BaseRuleObject().Set(list, "[" + entries + "]").Text(), rule);
}

TEST(JsonRule, MacEntryReadsBothViewsAndSignedType) {
    FilterRule rule;
    ASSERT_EQ(0, ReadWithList("Macs", MacObject().Text(), &rule));
    ASSERT_EQ(1u, rule.Macs.size());
    const vex::MacRecord& r = rule.Macs[0].Record;
    // The low byte of 4294967168 is 0x80, which is -128 as a signed 8-bit value.
    EXPECT_EQ(-128, r.Type);
    EXPECT_EQ(0x0A000001u, r.Ip);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(0xA0 + i, r.MacAddress[i]);
        EXPECT_EQ(0xB0 + i, r.Src[i]);
        EXPECT_EQ(0xC0 + i, r.Dest[i]);
    }
    // The entry's text has no key; the reader works it out from the record with the same function.
    EXPECT_EQ(vex::MacRuleKey(r), rule.Macs[0].Key);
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
    // Null counts as unreadable, unlike the empty text, which gives 0.
    EXPECT_EQ(0xFFFFFFFFu, vex::DottedTextToIpv4(nullptr));
}

// The highest byte of the number comes first in the text.
TEST(JsonRule, DottedTextWriter) {
    EXPECT_EQ("10.0.0.1", vex::Ipv4ToDottedText(0x0A000001));
    EXPECT_EQ("0.0.0.0", vex::Ipv4ToDottedText(0));
    EXPECT_EQ("255.255.255.255", vex::Ipv4ToDottedText(0xFFFFFFFF));
    EXPECT_EQ("192.168.100.9", vex::Ipv4ToDottedText(0xC0A86409));
    // 0xFFFFFFFF is not in this list: the reader also returns it on failure, so getting it back
    // would show nothing.
    for (uint32_t address : {0x01020304u, 0x7F000001u, 0xC0A86409u, 0xFFFFFFFEu}) {
        EXPECT_EQ(address, vex::DottedTextToIpv4(vex::Ipv4ToDottedText(address).c_str()));
    }
}



// `size` is JSON text and `bytes` the number of b members, set independently, so a payload can
// carry more bytes than its Size claims. Byte i holds 0x40 + i.
ObjectText PayloadObject(const char* size, int bytes) {
    ObjectText payload{{"Offset", "-7"}, {"Depth", "7000"}, {"Ctrl", "-1"}, {"Calc", "2"},
                       {"Size", size}};
    for (int i = 0; i < bytes; ++i) payload.Set("b" + std::to_string(i), std::to_string(0x40 + i));
    return payload;
}


// Size rules over the members present: b0 to b2 are read, giving 0x40 to 0x42, while b3 to b15 are
// in the text but ignored and leave zeros behind.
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







// --- Whole or dropped -----------------------------------------------------------

// A rule with one entry in every list, as the writer writes it; each case
// changes one value (null: removes it) and the rule must be refused, naming
// the field and the value, with the field's own message in the log.
TEST(JsonRule, AValueOfTheWrongKindOrBeyondItsFieldRefusesTheRule) {
    // `field` must match the reported path exactly, such as Macs[0].Dest4. `reason` need only
    // occur within the reported reason, so some cases give just the range. `message` must be in
    // the log exactly once.
    struct Case {
        const char* pointer;  // JSON pointer into the rule object
        const char* value;    // JSON text; "" removes the member
        const char* field;
        const char* reason;
        const char* message;
    };
    // Many of these numbers would turn into believable ones if cut to the width of their field:
    // 65538 to 2, 257 to 1, 4294967296 to 0 and 131125 to 53. The reader must refuse them instead
    // of storing a different rule. A number with a fraction or exponent is refused even when its
    // value is whole (1.0, 1e0), and null is reported as missing, just like a removed member. Port
    // ends go up to 65536, DnsPort only to 65535.
    const Case cases[] = {
        {"/Action", "-1", "Action", "-1 is not a number from 0 to 65535", "action of filter rule is error\n"},
        {"/Action", "1.5", "Action", "1.5 is not a number", "action of filter rule is error\n"},
        {"/Action", "\"1\"", "Action", "\"1\" is not a number", "action of filter rule is error\n"},
        {"/Action", "true", "Action", "true is not a number", "action of filter rule is error\n"},
        {"/Action", "65538", "Action", "65538 is not a number from 0 to 65535", "action of filter rule is error\n"},
        {"/Action", "1e0", "Action", "is not a number", "action of filter rule is error\n"},
        {"/Action", "null", "Action", "missing", "action of filter rule is error\n"},
        {"/Direction", "257", "Direction", "257 is not a number from 0 to 255", "direction of filter rule error\n"},
        {"/Ethernet", "65537", "Ethernet", "from 0 to 65535", "ethernet of filter rule is error\n"},
        {"/Protocol", "\"tcp\"", "Protocol", "\"tcp\" is not a number from 0 to 65535",
         "protocal of filter rule is error\n"},
        {"/liFlow", "-1", "liFlow", "-1 is not a number", "flow of filter rule is error\n"},
        {"/MID", "511", "MID", "511 is not a number from 0 to 255", "mid of filter rule is error\n"},
        {"/ID", "4294967296", "ID", "from 0 to 4294967295", "id of filter rule is error\n"},
        {"/DnsPort", "131125", "DnsPort", "from 0 to 65535", "dns port field is error\n"},
        {"/Macs", "{}", "Macs", "an object is not an array", "macs field is error\n"},
        {"/IPs", "", "IPs", "missing", "ips fields error\n"},
        {"/Ports", "", "Ports", "missing", "ports fields is error\n"},
        {"/Payloads", "", "Payloads", "missing", "payloads fields is error\n"},
        {"/DomainsList", "", "DomainsList", "missing", "domains list fields is error\n"},
        {"/Logs", "7", "Logs", "7 is not an array", "logs fields is error\n"},
        {"/Macs/0/Dest4", "", "Macs[0].Dest4", "missing", "dest mac field is error\n"},
        {"/Macs/0/MacAddress0", "-1", "Macs[0].MacAddress0", "-1 is not a number from 0 to 255",
         "mac address field is error\n"},
        {"/Macs/0/Src5", "\"x\"", "Macs[0].Src5", "\"x\" is not a number", "src mac field is error\n"},
        {"/Macs/0/Type", "", "Macs[0].Type", "missing", "type field is error\n"},
        {"/Macs/0/Type", "256", "Macs[0].Type", "256 is not a number from 0 to 255", "type field is error\n"},
        {"/Macs/0/Ip", "-1", "Macs[0].Ip", "-1 is not a number", "ip field is error\n"},
        {"/IPs/0/ipv4AddrLow", "\"10.1.2.300\"", "IPs[0].ipv4AddrLow", "10.1.2.300 is not an address",
         "ip address low field is error\n"},
        {"/IPs/0/ipv4AddrLow", "167772161", "IPs[0].ipv4AddrLow", "167772161 is not a text",
         "ip address low field is error\n"},
        {"/IPs/0/ipv4AddrHigh", "", "IPs[0].ipv4AddrHigh", "missing", "ip address high field is error\n"},
        {"/IPs/0/ipv4AddrHigh", "\"10.0.1\"", "IPs[0].ipv4AddrHigh", "10.0.1 is not an address",
         "ip address high field is error\n"},
        {"/IPs/0/ipv4AddrHigh", "\"\"", "IPs[0].ipv4AddrHigh", " is not an address",
         "ip address high field is error\n"},
        {"/Ports/0/remotePortLow", "-1", "Ports[0].remotePortLow", "-1 is not a number from 0 to 65536",
         "remote port low field is error\n"},
        {"/Ports/0/remotePortLow", "\"22\"", "Ports[0].remotePortLow", "\"22\" is not a number",
         "remote port low field is error\n"},
        {"/Ports/0/remotePortHigh", "70000", "Ports[0].remotePortHigh", "70000 is not a number from 0 to 65536",
         "remote port high field is error\n"},
        {"/Ports/0/localPortLow", "", "Ports[0].localPortLow", "missing", "local port low field is error\n"},
        {"/Payloads/0/Size", "17", "Payloads[0].Size", "17 is not a number from 0 to 16", "size field is error\n"},
        {"/Payloads/0/Offset", "40000", "Payloads[0].Offset", "from -32768 to 32767", "offset field is error\n"},
        {"/Payloads/0/Depth", "2147483648", "Payloads[0].Depth", "is not a number", "depth field is error\n"},
        {"/Payloads/0/Ctrl", "128", "Payloads[0].Ctrl", "from -128 to 127", "ctrl field is error\n"},
        {"/Payloads/0/Calc", "", "Payloads[0].Calc", "missing", "calc field is error\n"},
        {"/Payloads/0/b0", "256", "Payloads[0].b0", "256 is not a number from 0 to 255",
         "payload data field is error\n"},
        {"/DomainsList/0/Name", "5", "DomainsList[0].Name", "5 is not a text", "domain name field is error\n"},
        {"/DomainsList/0", "\"a.com\"", "DomainsList[0]", "\"a.com\" is not an object", "domains list fields is error\n"},
        {"/Logs/0/Ethernet", "null", "Logs[0].Ethernet", "missing", "ethernet field is error\n"},
        {"/Logs/0/DestMac2", "-1", "Logs[0].DestMac2", "-1 is not a number", "dest mac field is error\n"},
        {"/Logs/0/SrcMac0", "1.0", "Logs[0].SrcMac0", "1.0 is not a number", "src mac field is error\n"},
        {"/Logs/0/Direction", "256", "Logs[0].Direction", "from 0 to 255", "direction field is error\n"},
        {"/Logs/0/Protocol", "65536", "Logs[0].Protocol", "from 0 to 65535", "protocol field is error\n"},
        {"/Logs/0/IPIndex", "[]", "Logs[0].IPIndex", "an array is not a number", "ip index filed is error\n"},
        {"/Logs/0/Time", "-1", "Logs[0].Time", "-1 is not a number", "time field is error\n"},
        {"/Logs/0/pldSrcIp", "4294967296", "Logs[0].pldSrcIp", "from 0 to 4294967295",
         "payload src ip field is error\n"},
        {"/Logs/0/pldSrcMac1", "", "Logs[0].pldSrcMac1", "missing", "payload src mac field is error\n"},
        {"/Logs/0/pid", "-1", "Logs[0].pid", "-1 is not a number", "pid field error\n"},
        {"/Logs/0/path", "7", "Logs[0].path", "7 is not a text", "process path field is error\n"},
    };
    std::unique_ptr<FilterRule> sample(vextest::SampleRule(1, 1));
    // The pointers above go to entry 0 of the lists, so each list needs at least one entry; a
    // single empty one stops the test here.
    ASSERT_FALSE(sample->Macs.empty() || sample->IPs.empty() || sample->Ports.empty() || sample->Payloads.empty() ||
                 sample->DomainsList.empty() || sample->Logs.empty());
    const std::string written = WriteRuleText(*sample);
    {
        FilterRule whole;
        ASSERT_EQ(0, ReadRuleText(written, &whole));  // the fixture itself reads whole
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pointer) + " = " + c.value);
        vex::json::Document document;
        // Parsed anew for each case, so that the change made by one case does not carry over into
        // the next.
        document.Parse(written.c_str());
        const rapidjson::GenericPointer<vex::json::Value> pointer(c.pointer);
        // Setting through a pointer creates members that do not exist yet. Without this check a
        // misspelt pointer would add an unknown member instead of changing the intended one.
        ASSERT_NE(nullptr, pointer.Get(document));
        // Only a C string of length zero removes the member. The case written as two quotes is an
        // empty JSON text and goes through the other branch.
        if (*c.value == '\0') {
            ASSERT_TRUE(pointer.Erase(document));
        } else {
            vex::json::Document value;
            value.Parse(c.value);
            // Stops on a table value that is not JSON, so the refusal below comes from the value's
            // kind or range.
            ASSERT_FALSE(value.HasParseError());
            pointer.Set(document, value);
        }
        // Opened only after the document is ready, so it holds just what this one read logs.
        vextest::LogCapture log;
        FilterRule rule;
        vex::JsonRuleProblem problem;
        EXPECT_EQ(VEX_E_INVALIDARG, vex::FilterRuleFromJson(document, &rule, &problem));
        EXPECT_EQ(c.field, problem.field);
        EXPECT_NE(std::string::npos, problem.reason.find(c.reason)) << problem.reason;
        // Exactly one such line: the refusal is logged under the field's own message and not
        // repeated.
        EXPECT_EQ(1u, CountNumbered(log.Text(), c.message)) << log.Text();
    }
}

// A missing key refuses the rule only where its absence would widen what
// the rule matches; the others read as 0 (empty), as in a new rule.
TEST(JsonRule, AMissingKeyRefusesTheRuleOnlyWhereItWouldWidenIt) {
    struct Case {
        const char* key;
        bool required;
    };
    const Case cases[] = {
        {"Action", true},   {"Direction", true}, {"Ethernet", true},   {"Protocol", true}, {"liFlow", false},
        {"MID", false},     {"ID", false},       {"Priority", false},  {"PerSeconds", false},
        {"CntInTime", false}, {"DnsPort", false}, {"Macs", true},      {"IPs", true},      {"Ports", true},
        {"Payloads", true}, {"DomainsList", true}, {"Logs", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        vextest::LogCapture log;
        FilterRule rule;
        vex::JsonRuleProblem problem;
        vex::json::Document document;
        // The base rule without this one key; everything else stays good, so the result depends on
        // that key alone.
        document.Parse(BaseRuleObject().Remove(c.key).Text().c_str());
        const int32_t result = vex::FilterRuleFromJson(document, &rule, &problem);
        if (c.required) {
            EXPECT_EQ(VEX_E_INVALIDARG, result);
            EXPECT_EQ(c.key, problem.field);
            EXPECT_EQ("missing", problem.reason);
            // Text() joins the field and the reason with a colon and a space, for example "Macs:
            // missing".
            EXPECT_EQ(c.key + std::string(": missing"), problem.Text());
        } else {
            EXPECT_EQ(0, result) << problem.Text();
            // Leaving out an optional key is no fault, so nothing at all may be logged for it.
            EXPECT_EQ("", log.Text());
        }
    }
    // The optional ones read as 0 and the rest of the rule is read.
    FilterRule rule;
    // Here all the optional keys, Logs among them, are missing at once, not one at a time as in
    // the loop.
    EXPECT_EQ(0, ReadRuleText(R"({"Action":1,"Direction":2,"Ethernet":2048,"Protocol":6,"Macs":[],)"
                              R"("IPs":[{"ipv4AddrLow":"10.0.0.1","ipv4AddrHigh":"10.0.0.9"}],"Ports":[],)"
                              R"("Payloads":[],"DomainsList":[]})",
                              &rule));
    EXPECT_EQ(0u, rule.ID);
    EXPECT_EQ(0, rule.DnsPort);
    ASSERT_EQ(1u, rule.IPs.size());
    EXPECT_EQ(0x0A000009u, rule.IPs[0].ipv4AddrHigh);
}

TEST(JsonRule, NoObjectIsNoRule) {
    for (const char* text : {"[1,2]", "1", "\"rule\"", "null"}) {
        SCOPED_TRACE(text);
        vextest::LogCapture log;
        vex::json::Document document;
        document.Parse(text);
        FilterRule rule;
        vex::JsonRuleProblem problem;
        EXPECT_EQ(VEX_E_INVALIDARG, vex::FilterRuleFromJson(document, &rule, &problem));
        // The field stays empty because there is no member to name; the reason tells this apart
        // from a rule that lacks "Action", which logs the same message.
        EXPECT_EQ("", problem.field);
        EXPECT_NE(std::string::npos, problem.reason.find("is not a rule object")) << problem.reason;
        EXPECT_EQ(1u, CountNumbered(log.Text(), "action of filter rule is error\n"));
    }
}

// What the writer writes reads back whole, at the limits of every field.
TEST(JsonRule, WrittenValuesAtTheirLimitsReadBackWhole) {
    // Starts from a sample and moves fields to the ends of their ranges. The writer may not put
    // out anything the reader refuses, so a limit changed on one side has to change on the other
    // too.
    std::unique_ptr<FilterRule> rule(vextest::SampleRule(2, 2));
    rule->Action = 0xFFFF;
    rule->Direction = 0xFF;
    rule->Ethernet = 0xFFFF;
    rule->Protocol = 0xFFFF;
    rule->liFlow = 0xFFFFFFFFFFFFFFFFull;
    rule->ID = 0xFFFFFFFFu;
    rule->DnsPort = 0xFFFF;
    rule->Macs[0].Record.Type = -128;  // written as 4294967168
    rule->Macs[1].Record.Type = 127;
    rule->IPs[0].ipv4AddrLow = 0;
    rule->IPs[0].ipv4AddrHigh = 0xFFFFFFFFu;
    // 65536, one more than the highest port number, is the largest value the reader takes for a
    // port end.
    rule->Ports[0].remotePortLow = 65536;
    rule->Ports[0].remotePortHigh = 65536;
    rule->Payloads[0].Record.Size = 16;
    rule->Payloads[0].Record.Offset = -32768;
    rule->Payloads[0].Record.Ctrl = -128;
    for (auto& byte : rule->Payloads[0].Record.Data) byte = 0xFF;
    // The longest path that fits. It takes 526 bytes in UTF-8, which shows that the limit of 263
    // counts units and not bytes.
    std::u16string path(263, u'\u00e9');
    // The extra unit copies the terminator, so nothing of the sample's former path remains behind
    // the new one.
    std::memcpy(rule->Logs[0].path, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    // The sample's keys belong to the values it had before the changes above. The reader computes
    // keys from what it reads, so they are rebuilt here with the same functions; otherwise the
    // comparison would fail on the keys alone.
    for (FilterRule* r : {rule.get()}) {
        for (vex::MacRule& mac : r->Macs) mac.Key = vex::MacRuleKey(mac.Record);
        for (vex::IpRange& range : r->IPs) range.Key = vex::IpRangeKey(range.ipv4AddrLow, range.ipv4AddrHigh);
        for (vex::PortRange& port : r->Ports)
            port.Key = vex::PortRangeKey(port.localPortLow, port.localPortHigh, port.remotePortLow, port.remotePortHigh);
        for (vex::PayloadRule& payload : r->Payloads) payload.Key = vex::PayloadRuleKey(payload.Record);
    }
    FilterRule back;
    vex::JsonRuleProblem problem;
    vex::json::Document document;
    document.Parse(WriteRuleText(*rule).c_str());
    ASSERT_EQ(0, vex::FilterRuleFromJson(document, &back, &problem)) << problem.Text();
    vextest::ExpectSameRule(*rule, back);

    // A type's own bit pattern (128-255) is taken too; a path of 264 units is not.
    FilterRule pattern;
    ASSERT_EQ(0, ReadWithList("Macs", MacObject().Set("Type", "200").Text(), &pattern));
    // 200 fits in a byte but not in a signed one and is taken as its bit pattern: 200 - 256 = -56.
    // So a negative Type can be given in this form as well as in the widened one.
    EXPECT_EQ(static_cast<int8_t>(200), pattern.Macs[0].Record.Type);
    // Changes the document that has just been read whole, so the path is the only possible cause
    // of the refusal below.
    vex::json::Value& written = document["Logs"][0]["path"];
    const std::string tooLong(264, 'p');
    // Given an allocator, SetString copies the characters into the document.
    written.SetString(tooLong.c_str(), static_cast<rapidjson::SizeType>(tooLong.size()), document.GetAllocator());
    FilterRule cut;
    EXPECT_EQ(VEX_E_INVALIDARG, vex::FilterRuleFromJson(document, &cut, &problem));
    EXPECT_EQ("Logs[0].path", problem.field);
    // One unit more than fits beside the terminator. The reader refuses such a path, whereas the
    // writer cuts it and logs that.
    EXPECT_EQ("a path of 264 units is longer than 263", problem.reason);
}

TEST(JsonRule, StrictAddressText) {
    struct Case {
        const char* text;
        bool address;
        uint32_t number;
    };
    // The empty text, the leading space and "10x", which the lenient reader takes, are refused
    // here. Leading zeros are still read as decimal, but only within three digits: "010" is 10 and
    // "0004" is refused. A number without dots must fit in 32 bits, so 4294967295 is the last one
    // taken.
    const Case cases[] = {
        {"10.0.0.1", true, 0x0A000001},     {"167772161", true, 0x0A000001},  {"255.255.255.255", true, 0xFFFFFFFF},
        {"4294967295", true, 0xFFFFFFFF},   {"0.0.0.0", true, 0},             {"010.1.2.3", true, 0x0A010203},
        {"10.0.1", false, 0},               {"10.0.0.1x", false, 0},          {"10.0.0.300", false, 0},
        {"", false, 0},                     {"10.0.0.1.", false, 0},          {" 192.168.1.100", false, 0},
        {"4294967296", false, 0},           {"1.2.3.4.5", false, 0},          {"10x", false, 0},
        {"10..0.1", false, 0},              {"-1", false, 0},                 {"99999999999", false, 0},
        {"1.2.3.0004", false, 0},
    };
    for (const Case& c : cases) {
        // No case expects this number, so a call that reports success without storing an address
        // fails the comparison below.
        uint32_t address = 0x12345678;
        EXPECT_EQ(c.address, vex::Ipv4FromText(c.text, &address)) << '"' << c.text << '"';
        // What `address` holds after a refusal is not checked, so callers can't count on it.
        if (c.address) {
            EXPECT_EQ(c.number, address) << c.text;
        }
    }
    uint32_t address = 0;
    EXPECT_FALSE(vex::Ipv4FromText(nullptr, &address));
}

}  // namespace
