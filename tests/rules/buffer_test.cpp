// The rule buffer writer: layout, size protocol and results.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "VEXNfDrvCtrlIO.h"
#include "buffer_diff.h"
#include "rule_buffer_layout.h"
#include "rule_test_util.h"
#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"
#include "rules/rule_bytes.h"
#include "support/test_env.h"

namespace {

using namespace ruletest;
using vex::FilterRule;
using vex::kAnyPort;
using vex::RuleArray;

constexpr uint32_t kEmptyBlock = 136 + 78848;

TEST(RuleBuffer, Sizes) {
    EXPECT_EQ(0u, vex::RuleBufferSize(nullptr));
    RuleArray array;
    vex::InitRuleArray(&array);
    EXPECT_EQ(16u, vex::RuleBufferSize(&array));
    FilterRule* rule = Rule(3);  // invalid rules count too
    rule->Macs.resize(1);
    rule->IPs.resize(2);
    rule->Ports.resize(3);
    rule->Payloads.resize(4);
    rule->DomainsList.resize(5);
    rule->Logs.resize(6);  // logs live in the fixed area
    array.Rules = {rule, Rule()};
    EXPECT_EQ(16u + kEmptyBlock + 28 + 16 + 48 + 96 + 640 + kEmptyBlock, vex::RuleBufferSize(&array));

    // A set whose size does not fit 32 bits asks for the largest size
    // rather than a wrapped, too small one.
    RuleArray huge;
    for (int i = 0; i < 60000; ++i) huge.Rules.push_back(Rule());
    EXPECT_EQ(0xFFFFFFFFu, vex::RuleBufferSize(&huge));

    uint8_t record[136] = {};
    record[VEX_RR_LOG_CAPACITY] = 128;
    EXPECT_EQ(kEmptyBlock, vex::RuleBlockSize(record));
    record[VEX_RR_MAC_COUNT] = 255;
    record[VEX_RR_IP_COUNT] = 255;
    record[VEX_RR_PORT_COUNT] = 255;
    record[VEX_RR_PAYLOAD_COUNT] = 255;
    record[VEX_RR_DOMAIN_COUNT] = 255;
    record[VEX_RR_LOG_CAPACITY] = 255;
    EXPECT_EQ(136u + 255 * (28 + 8 + 16 + 24 + 128 + 616), vex::RuleBlockSize(record));
}

TEST(RuleBuffer, EmptySetIsTheHeader) {
    RuleArray array;
    vex::InitRuleArray(&array);
    std::vector<uint8_t> buffer(32, 0xCC);
    uint32_t needed = 0;
    EXPECT_EQ(0, vex::SerializeFilterRule(&array, buffer.data(), 32, &needed));
    EXPECT_EQ(16u, needed);
    EXPECT_EQ(2u, Field<uint64_t>(buffer.data(), 0));
    EXPECT_EQ(0u, Field<uint64_t>(buffer.data(), 8));
    EXPECT_EQ(0xCC, buffer[16]);  // nothing behind the header
}

TEST(RuleBuffer, SizeProtocol) {
    RuleArray array;
    vex::InitRuleArray(&array);
    array.Rules.push_back(Rule());
    const uint32_t size = 16 + kEmptyBlock;

    // One byte short: nothing written, the needed size stored.
    std::vector<uint8_t> buffer(size, 0xCC);
    uint32_t needed = 0;
    {
        vextest::LogCapture log;
        EXPECT_EQ(VEX_E_BUFFER_TOO_SMALL, vex::SerializeFilterRule(&array, buffer.data(), size - 1, &needed));
        EXPECT_FALSE(log.Contains("<===SerializeFilterRule")) << log.Text();
    }
    EXPECT_EQ(size, needed);
    EXPECT_EQ(std::vector<uint8_t>(size, 0xCC), buffer);
    needed = 0;
    EXPECT_EQ(VEX_E_BUFFER_TOO_SMALL, vex::SerializeFilterRule(&array, nullptr, size, &needed));
    EXPECT_EQ(size, needed);
    EXPECT_EQ(VEX_E_BUFFER_TOO_SMALL, vex::SerializeFilterRule(&array, buffer.data(), 0, nullptr));

    vextest::LogCapture log;
    EXPECT_EQ(0, vex::SerializeFilterRule(&array, buffer.data(), size, nullptr));
    EXPECT_TRUE(log.Contains("<===SerializeFilterRule " + std::to_string(size) + "\n")) << log.Text();
    EXPECT_EQ(1, buffer[16 + VEX_RR_REMAINING]);
    EXPECT_EQ(0u, Field<uint64_t>(buffer.data(), 16 + VEX_RR_NEXT));

    EXPECT_EQ(VEX_E_INVALIDARG, vex::SerializeFilterRule(nullptr, buffer.data(), size, &needed));
    array.Version = 1;
    needed = 77;
    EXPECT_EQ(VEX_E_FAIL, vex::SerializeFilterRule(&array, buffer.data(), size, &needed));
    EXPECT_EQ(77u, needed);
}

TEST(RuleBuffer, RecordFields) {
    RuleArray array;
    vex::InitRuleArray(&array);
    array.Reserved[0] = 5;  // never reaches the buffer
    FilterRule* rule = Rule(32, 3);
    rule->Ethernet = 0x0800;
    rule->Protocol = 0x1106;
    rule->liFlow = 0x0102030405060708ULL;
    rule->MID = 240;
    rule->ID = 0xA1B2C3D4;
    rule->Priority = 0x01020304;
    rule->PerSeconds = 10;
    rule->CntInTime = 20;
    rule->DnsPort = 5353;
    rule->Macs = {Mac(-2, 1, 0x0A000001), Mac(3, 9, 0xC0A80001)};
    // Whatever the caller left in the padding does not reach the driver.
    const vex::MacRecord cleanMac = rule->Macs[1].Record;
    std::memset(rule->Macs[1].Record.Reserved1, 0xAB, 3);
    std::memset(rule->Macs[1].Record.Reserved2, 0xCD, 2);
    rule->IPs = {Ip(0x0A000001, 0x0A0000FF)};
    rule->Ports = {Port(80, 80, 1000, 2000), Port(kAnyPort, kAnyPort, 53, 53),
                   Port(1, 2, 3, 4)};
    rule->Payloads = {Payload(-1, 8, {1, 2, 3}, 3)};
    rule->DomainsList = {u"a.example", u"b.example"};
    array.Rules.push_back(rule);

    int32_t result = -1;
    std::vector<uint8_t> buffer = Serialize(array, &result);
    ASSERT_EQ(0, result);
    const uint32_t lists = 2 * 28 + 8 + 3 * 16 + 24 + 2 * 128;
    ASSERT_EQ(16u + 136 + lists + 78848, buffer.size());
    EXPECT_EQ(0u, Field<uint64_t>(buffer.data(), 8));

    const uint8_t* r = buffer.data() + 16;
    EXPECT_EQ(32, Field<uint16_t>(r, VEX_RR_ACTION));
    EXPECT_EQ(3, r[VEX_RR_DIRECTION]);
    EXPECT_EQ(0x0800, Field<uint16_t>(r, VEX_RR_ETHERNET));
    EXPECT_EQ(0x1106, Field<uint16_t>(r, VEX_RR_PROTOCOL));
    EXPECT_EQ(1, r[VEX_RR_REMAINING]);
    EXPECT_EQ(2, r[VEX_RR_MAC_COUNT]);
    EXPECT_EQ(1, r[VEX_RR_IP_COUNT]);
    EXPECT_EQ(3, r[VEX_RR_PORT_COUNT]);
    EXPECT_EQ(1, r[VEX_RR_PAYLOAD_COUNT]);
    EXPECT_EQ(2, r[VEX_RR_DOMAIN_COUNT]);
    EXPECT_EQ(0, r[VEX_RR_LOG_COUNT]);
    EXPECT_EQ(128, r[VEX_RR_LOG_CAPACITY]);
    EXPECT_EQ(0x0102030405060708ULL, Field<uint64_t>(r, VEX_RR_FLOW));
    EXPECT_EQ(240, r[VEX_RR_MID]);
    EXPECT_EQ(0xA1B2C3D4u, Field<uint32_t>(r, VEX_RR_ID));
    EXPECT_EQ(0x01020304u, Field<uint32_t>(r, VEX_RR_PRIORITY));
    EXPECT_EQ(10, r[VEX_RR_PER_SECONDS]);
    EXPECT_EQ(20, r[VEX_RR_CNT_IN_TIME]);
    EXPECT_EQ(5353, Field<uint16_t>(r, VEX_RR_DNS_PORT));
    // Padding bytes are 0.
    for (size_t off : {11, 18, 19, 20, 21, 22, 23, 33, 39, 49, 55, 65, 71, 81, 87, 98, 103, 121,
                       122, 123}) {
        EXPECT_EQ(0, r[off]) << off;
    }
    EXPECT_EQ(0u, Field<uint64_t>(r, VEX_RR_NEXT));

    // List addresses point into this buffer, each at its list.
    const uint64_t self = vex::rb::AddressField(r);
    EXPECT_EQ(self + 136, Field<uint64_t>(r, VEX_RR_MAC_ADDR));
    EXPECT_EQ(self + 136 + 56, Field<uint64_t>(r, VEX_RR_IP_ADDR));
    EXPECT_EQ(self + 136 + 64, Field<uint64_t>(r, VEX_RR_PORT_ADDR));
    EXPECT_EQ(self + 136 + 112, Field<uint64_t>(r, VEX_RR_PAYLOAD_ADDR));
    EXPECT_EQ(self + 136 + 136, Field<uint64_t>(r, VEX_RR_DOMAIN_ADDR));
    EXPECT_EQ(self + 136 + lists, Field<uint64_t>(r, VEX_RR_LOG_ADDR));

    const uint8_t* p = r + 136;
    EXPECT_EQ(0, std::memcmp(p, &rule->Macs[0].Record, 28));
    EXPECT_EQ(0, std::memcmp(p + 28, &cleanMac, 28));
    for (size_t off : {13, 14, 15, 22, 23}) EXPECT_EQ(0, p[28 + off]) << "MAC byte " << off;
    EXPECT_EQ(-2, static_cast<int8_t>(p[0]));
    EXPECT_EQ(0x0A000001u, Field<uint32_t>(p, 24));
    p += 56;
    EXPECT_EQ(0x0A000001u, Field<uint32_t>(p, 0));
    EXPECT_EQ(0x0A0000FFu, Field<uint32_t>(p, 4));
    p += 8;
    EXPECT_EQ(kAnyPort, Field<uint32_t>(p, 16));
    EXPECT_EQ(53u, Field<uint32_t>(p, 24));
    EXPECT_EQ(4u, Field<uint32_t>(p, 44));
    p += 48;
    EXPECT_EQ(-1, Field<int16_t>(p, 0));
    EXPECT_EQ(8, Field<int16_t>(p, 2));
    EXPECT_EQ(3, p[6]);
    EXPECT_EQ(3, p[9]);
    EXPECT_EQ(0, p[10]);
    p += 24;
    EXPECT_STREQ("a.example", reinterpret_cast<const char*>(p));
    EXPECT_STREQ("b.example", reinterpret_cast<const char*>(p + 128));
    EXPECT_EQ(0, p[127]);
}

TEST(RuleBuffer, AddressFieldsAreSignExtended) {
    const void* high = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x80000010u));
    const uint64_t expected = sizeof(void*) == 4 ? 0xFFFFFFFF80000010ULL : 0x80000010ULL;
    EXPECT_EQ(expected, vex::rb::AddressField(high));
    EXPECT_EQ(0x1000u, vex::rb::AddressField(reinterpret_cast<const void*>(uintptr_t{0x1000})));
}

TEST(RuleBuffer, SecondOfThreeInvalid) {
    RuleArray array;
    vex::InitRuleArray(&array);
    FilterRule* first = Rule();
    first->IPs = {Ip(1, 2)};
    FilterRule* second = Rule(3);
    FilterRule* third = Rule(2, 2);
    third->DomainsList = {u"x"};
    array.Rules = {first, second, third};

    uint32_t needed = 0;
    EXPECT_EQ(VEX_E_BUFFER_TOO_SMALL, vex::SerializeFilterRule(&array, nullptr, 0, &needed));
    const uint32_t firstSize = kEmptyBlock + 8;
    const uint32_t thirdSize = kEmptyBlock + 128;
    EXPECT_EQ(16 + firstSize + thirdSize, needed);
    std::vector<uint8_t> buffer(needed, 0xCC);
    vextest::LogCapture log;
    EXPECT_EQ(1, vex::SerializeFilterRule(&array, buffer.data(), needed, &needed));
    EXPECT_TRUE(log.Contains("invalid action 3 of rule\n")) << log.Text();
    EXPECT_EQ((vex::RuleSequence{first, second, third}), array.Rules);

    const uint8_t* a = buffer.data() + 16;
    const uint8_t* b = a + firstSize;
    EXPECT_EQ(2, a[VEX_RR_REMAINING]);
    EXPECT_EQ(1, b[VEX_RR_REMAINING]);
    EXPECT_EQ(vex::rb::AddressField(b), Field<uint64_t>(a, VEX_RR_NEXT));
    EXPECT_EQ(0u, Field<uint64_t>(b, VEX_RR_NEXT));
    EXPECT_EQ(1, a[VEX_RR_ACTION]);
    EXPECT_EQ(2, b[VEX_RR_ACTION]);
}

TEST(RuleBuffer, WrittenValuesAndNormalisation) {
    RuleArray array;
    vex::InitRuleArray(&array);
    FilterRule* rule = Rule();
    rule->Ports = {Port(100, kAnyPort, 5, 5)};
    vex::PayloadRule payload = Payload(0, 0, {}, 20);
    for (int i = 0; i < 16; ++i) payload.Record.Data[i] = static_cast<uint8_t>(0xA0 + i);
    payload.Record.Reserved = 0x55;
    vex::PayloadRule shortPayload = Payload(0, 0, {}, 2);
    for (int i = 0; i < 16; ++i) shortPayload.Record.Data[i] = 0xEE;  // bytes from Size on are stray
    rule->Payloads = {payload, shortPayload};
    rule->DomainsList = {vex::WString(128, u'd')};
    rule->Logs = {Log(11, 1), Log(22, 2), Log(33, 3)};
    array.Rules.push_back(rule);

    int32_t result = -1;
    std::vector<uint8_t> buffer = Serialize(array, &result);
    ASSERT_EQ(0, result);
    const uint8_t* r = buffer.data() + 16;
    const uint8_t* ports = r + 136;
    EXPECT_EQ(kAnyPort, Field<uint32_t>(ports, 0));
    EXPECT_EQ(kAnyPort, Field<uint32_t>(ports, 4));
    EXPECT_EQ(kAnyPort, rule->Ports[0].localPortLow);  // the caller's rule too

    const uint8_t* p = ports + 16;
    EXPECT_EQ(16, p[6]);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(0xA0 + i, p[7 + i]);
    EXPECT_EQ(0, p[23]);
    p += 24;
    EXPECT_EQ(2, p[6]);
    EXPECT_EQ(0xEE, p[7]);
    EXPECT_EQ(0xEE, p[8]);
    for (int i = 2; i < 16; ++i) EXPECT_EQ(0, p[7 + i]);

    const uint8_t* domain = p + 24;
    EXPECT_EQ(std::string(127, 'd'), std::string(reinterpret_cast<const char*>(domain), 127));
    EXPECT_EQ(0, domain[127]);

    const uint8_t* logs = domain + 128;
    EXPECT_EQ(3, r[VEX_RR_LOG_COUNT]);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(SameLog(rule->Logs[i], Field<vex::LogRecord>(logs, 616 * i)));
    EXPECT_EQ(std::vector<uint8_t>(616 * 125, 0),
              std::vector<uint8_t>(logs + 616 * 3, logs + 616 * 128));
    EXPECT_EQ(buffer.data() + buffer.size(), logs + 616 * 128);
}

std::string Repeat(const std::string& text, size_t times) {
    std::string all;
    for (size_t i = 0; i < times; ++i) all += text;
    return all;
}

vex::WString Repeat(const vex::WString& text, size_t times) {
    vex::WString all;
    for (size_t i = 0; i < times; ++i) all += text;
    return all;
}

struct LongDomainCase {
    const char* what;
    vex::WString name;
    std::string slotText;   // the UTF-8 bytes written before the zero byte
    vex::WString readBack;  // what the reader gives back
};

TEST(RuleBuffer, LongDomainIsCutAfterItsLastWholeCharacter) {
    const std::string e = "\xC3\xA9";            // U+00E9, 2 bytes
    const std::string zhong = "\xE4\xB8\xAD";     // U+4E2D, 3 bytes
    const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes (a surrogate pair)
    const LongDomainCase cases[] = {
        {"2-byte characters, 128 bytes", Repeat(u"\u00e9", 64), Repeat(e, 63), Repeat(u"\u00e9", 63)},
        {"3-byte characters, 129 bytes", Repeat(u"\u4e2d", 43), Repeat(zhong, 42), Repeat(u"\u4e2d", 42)},
        {"odd start, 130 bytes", u"xy" + Repeat(u"\u00e9", 64), "xy" + Repeat(e, 62),
         u"xy" + Repeat(u"\u00e9", 62)},
        {"4-byte characters, 128 bytes", Repeat(u"\U0001F600", 32), Repeat(grin, 31),
         Repeat(u"\U0001F600", 31)},
        {"a character ending at byte 127", vex::WString(125, u'a') + u"\u00e9" + u"b",
         std::string(125, 'a') + e, vex::WString(125, u'a') + u"\u00e9"},
        {"a character across byte 127", vex::WString(126, u'a') + u"\u00e9",
         std::string(126, 'a'), vex::WString(126, u'a')},
        {"127 bytes fit whole", vex::WString(1, u'a') + Repeat(u"\u00e9", 63), "a" + Repeat(e, 63),
         vex::WString(1, u'a') + Repeat(u"\u00e9", 63)},
    };
    for (const LongDomainCase& c : cases) {
        SCOPED_TRACE(c.what);
        RuleArray array;
        vex::InitRuleArray(&array);
        FilterRule* rule = Rule();
        rule->DomainsList = {c.name};
        array.Rules.push_back(rule);
        int32_t result = -1;
        std::vector<uint8_t> buffer = Serialize(array, &result);
        ASSERT_EQ(0, result);
        const uint8_t* slot = buffer.data() + VEX_RB_FIRST_RECORD_END;
        EXPECT_EQ(c.slotText, std::string(reinterpret_cast<const char*>(slot), c.slotText.size()));
        EXPECT_EQ(std::vector<uint8_t>(128 - c.slotText.size(), 0),
                  std::vector<uint8_t>(slot + c.slotText.size(), slot + 128));

        RuleArray out;
        ASSERT_EQ(0, vex::DeserializeFilterRule(buffer.data(), static_cast<uint32_t>(buffer.size()), &out));
        ASSERT_EQ(1u, out.Rules.size());
        ASSERT_EQ(1u, out.Rules[0]->DomainsList.size());
        EXPECT_TRUE(out.Rules[0]->DomainsList[0] == c.readBack);
    }
}

// Names side by side in one rule: each slot holds its own name's bytes and
// zeros only, whatever the name before it left behind (a long name's bytes
// past its cut, a name that ends at a zero unit, one that cannot be
// converted).
TEST(RuleBuffer, EverySlotHoldsItsOwnNameAndZerosOnly) {
    const std::string e = "\xC3\xA9";         // U+00E9
    const std::string zhong = "\xE4\xB8\xAD";  // U+4E2D
    const struct {
        vex::WString name;
        std::string slotText;
    } kNames[] = {
        {Repeat(u"\u4e2d", 43), Repeat(zhong, 42)},  // 129 bytes, cut at 126
        {u"b\u00fccher.de", "b\xC3\xBC" "cher.de"},
        {vex::WString(u"ab\0\u00e9cd", 6), "ab"},    // ends at the zero unit
        {vex::WString{u'x', char16_t{0xD800}, u'y'}, ""},  // a lone surrogate: no name
        {u"example.com", "example.com"},
        {Repeat(u"\u00e9", 64), Repeat(e, 63)},
        {u"\u00e9", e},
        {vex::WString(u"\u4e2d\0", 2), zhong},       // a zero unit last
        {Repeat(u"\u0645\u062b\u0627\u0644.", 25), Repeat("\xD9\x85\xD8\xAB\xD8\xA7\xD9\x84.", 14)},
    };
    RuleArray array;
    vex::InitRuleArray(&array);
    FilterRule* rule = Rule();
    for (const auto& n : kNames) rule->DomainsList.push_back(n.name);
    array.Rules.push_back(rule);
    int32_t result = -1;
    const std::vector<uint8_t> buffer = Serialize(array, &result);
    ASSERT_EQ(0, result);
    const uint8_t* slot = buffer.data() + VEX_RB_FIRST_RECORD_END;
    for (const auto& n : kNames) {
        SCOPED_TRACE(n.slotText);
        std::string expected = n.slotText;
        expected.resize(VEX_DOMAIN_SLOT_SIZE, '\0');
        EXPECT_EQ(expected, std::string(reinterpret_cast<const char*>(slot), VEX_DOMAIN_SLOT_SIZE));
        slot += VEX_DOMAIN_SLOT_SIZE;
    }
}

TEST(RuleBuffer, MoreThan255RulesAreRefused) {
    RuleArray array;
    vex::InitRuleArray(&array);
    for (int i = 0; i < 256; ++i) array.Rules.push_back(Rule());
    array.Rules.push_back(Rule(3));  // dropped by validation first
    std::vector<uint8_t> buffer(64, 0xCC);
    uint32_t needed = 0xDEADBEEF;
    vextest::LogCapture log;
    EXPECT_EQ(VEX_E_INVALIDARG, vex::SerializeFilterRule(&array, buffer.data(), 64, &needed));
    EXPECT_EQ(0xDEADBEEFu, needed);  // no size stored
    EXPECT_EQ(std::vector<uint8_t>(64, 0xCC), buffer);
    EXPECT_TRUE(log.Contains(" too many filter rules:256(>255)\n")) << log.Text();
    EXPECT_EQ(257u, array.Rules.size());

    delete array.Rules.back();
    array.Rules.pop_back();
    delete array.Rules.back();
    array.Rules.pop_back();
    int32_t result = -1;
    buffer = Serialize(array, &result);
    EXPECT_EQ(0, result);
    EXPECT_EQ(255, buffer[16 + VEX_RR_REMAINING]);
    EXPECT_EQ(16u + 255u * kEmptyBlock, buffer.size());
}

// With the unused log slots left unwritten, a block's log slots past its
// records keep the buffer's bytes, and every other byte is a full write's,
// also where validation drops a rule and the blocks behind it move up.
TEST(RuleBuffer, UnusedLogSlotsLeftUnwrittenKeepTheBuffersBytes) {
    const struct {
        const char* what;
        std::vector<size_t> logs;  // each rule's log records
        size_t invalid;            // the rule validation drops (past the end: none)
    } cases[] = {
        {"one rule without logs", {0}, 9},
        {"a full log area beside a few records", {128, 3}, 9},
        {"the second of three dropped", {2, 5, 0}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RuleArray array;
        vex::InitRuleArray(&array);
        for (size_t i = 0; i < c.logs.size(); ++i) {
            FilterRule* rule = Rule(i == c.invalid ? 3 : 1);
            rule->IPs = {Ip(0x0A000000u + static_cast<uint32_t>(i), 0x0A0000FFu)};
            rule->DomainsList = {u"example.com", u"b\u00fccher.de"};
            for (size_t k = 0; k < c.logs[i]; ++k) rule->Logs.push_back(Log(100 + k, static_cast<uint32_t>(k)));
            array.Rules.push_back(rule);
        }
        uint32_t needed = 0;
        vex::SerializeFilterRule(&array, nullptr, 0, &needed);
        std::vector<uint8_t> buffer(needed, 0xA5);
        const int32_t full = vex::SerializeFilterRule(&array, buffer.data(), needed, nullptr);
        const std::vector<uint8_t> expected = buffer;
        std::fill(buffer.begin(), buffer.end(), 0xA5);
        uint32_t neededLeft = 0;
        EXPECT_EQ(full, vex::SerializeFilterRule(&array, buffer.data(), needed, &neededLeft,
                                                 vex::UnusedLogSlots::kLeftUnwritten));
        EXPECT_EQ(needed, neededLeft);

        // The slots past each block's records, from the full write's blocks.
        std::vector<bool> unused(needed, false);
        size_t blocks = 0;
        for (size_t at = VEX_RB_HEADER_SIZE; at < needed; ++blocks) {
            const uint8_t* record = expected.data() + at;
            const size_t end = at + vex::RuleBlockSize(record);
            const size_t from = end - VEX_LOG_AREA_SIZE + VEX_LOG_RECORD_SIZE * record[VEX_RR_LOG_COUNT];
            std::fill(unused.begin() + static_cast<ptrdiff_t>(from), unused.begin() + static_cast<ptrdiff_t>(end),
                      true);
            at = end;
        }
        EXPECT_EQ(c.logs.size() - (c.invalid < c.logs.size() ? 1 : 0), blocks);
        for (size_t i = 0; i < needed; ++i)
            ASSERT_EQ(unused[i] ? 0xA5 : expected[i], buffer[i]) << "byte " << i;
    }
}

}  // namespace

// --- The writer's memo ---------------------------------------------------------

// Random sequences of changes: at every step the write with the memo of the
// buffer gives the bytes of a full write into the same allocation
// (buffer_diff.h).  The fuzz target rules_memo_fuzz runs the same
// steps on any bytes.
TEST(RuleBufferMemo, WritesTheBytesOfAFullWriteThroughRandomChanges) {
    std::mt19937 random(0xB0FFE7);
    int kept = 0, stampsKept = 0;
    for (int sequence = 0; sequence < 12; ++sequence) {
        std::vector<uint8_t> bytes(4000);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        bufferdiff::Bytes in(bytes.data(), bytes.size());
        bufferdiff::Sequence steps;
        for (int step = 0; step < 60 && !in.Empty(); ++step) {
            // Most steps change little, so that the layout stays now and then.
            const uint32_t changes = in.Take() % 3;
            for (uint32_t c = 0; c < changes; ++c) steps.Change(in);
            const std::string differed = steps.WriteAndCompare(in);
            ASSERT_EQ(differed, "") << "sequence " << sequence << ", step " << step;
        }
        kept += steps.LayoutKept();
        stampsKept += steps.StampsKept();
    }
    EXPECT_GT(kept, 50) << "the writes that left zero log slots alone were compared too";
    EXPECT_GT(stampsKept, 100) << "the blocks whose lists the memo left alone were compared too";
}

// The memo holds for its buffer and layout only: a write elsewhere, or of
// another layout, is a full write, and one that fails forgets the memo.
TEST(RuleBufferMemo, HoldsOnlyForItsBufferAndLayout) {
    vex::RuleArray rules;
    vex::InitRuleArray(&rules);
    rules.Rules.push_back(ruletest::Rule());
    rules.Rules.back()->MID = 3;
    rules.Rules.back()->IPs.push_back(ruletest::Ip(0x0A000001, 0x0A0000FF));
    uint32_t needed = 0;
    vex::SerializeFilterRule(&rules, nullptr, 0, &needed);
    std::vector<uint8_t> first(needed), second(needed);
    vex::RuleBufferMemo memo;
    ASSERT_EQ(vex::SerializeFilterRule(&rules, first.data(), needed, &needed, &memo), 0);
    EXPECT_EQ(memo.Buffer, first.data());
    ASSERT_EQ(memo.BlockSizes.size(), 1u);
    EXPECT_EQ(memo.BlockSizes[0] + VEX_RB_HEADER_SIZE, needed);
    EXPECT_EQ(memo.LogCounts, std::vector<uint8_t>{0});

    // What a full write puts into a buffer (the address fields follow it).
    // What a full write puts into a buffer (the address fields follow it);
    // the buffer's own bytes are put back after.
    auto fullWrite = [&](std::vector<uint8_t>& buffer) {
        const std::vector<uint8_t> kept = buffer;
        std::memset(buffer.data(), 0xA5, buffer.size());
        uint32_t size = 0;
        vex::SerializeFilterRule(&rules, buffer.data(), needed, &size);
        std::vector<uint8_t> full = buffer;
        std::memcpy(buffer.data(), kept.data(), kept.size());
        return full;
    };

    // Another buffer with spoilt bytes: written whole.
    std::memset(second.data(), 0xA5, second.size());
    ASSERT_EQ(vex::SerializeFilterRule(&rules, second.data(), needed, &needed, &memo), 0);
    EXPECT_EQ(memo.Buffer, second.data());
    const std::vector<uint8_t> expected = fullWrite(second);
    EXPECT_EQ(second, expected);

    // Too small a buffer: nothing written, the memo forgotten.
    EXPECT_EQ(vex::SerializeFilterRule(&rules, second.data(), needed - 1, &needed, &memo),
              static_cast<int32_t>(VEX_E_BUFFER_TOO_SMALL));
    EXPECT_EQ(memo.Buffer, nullptr);
    // So the next write into the buffer is whole again, spoilt log slots included.
    std::memset(second.data(), 0xA5, second.size());
    ASSERT_EQ(vex::SerializeFilterRule(&rules, second.data(), needed, &needed, &memo), 0);
    EXPECT_EQ(second, expected);
    // With the memo kept, spoilt log slots stay spoilt: the memo is trusted,
    // which is why nothing else may write into a buffer it describes.
    const size_t logArea = needed - VEX_LOG_AREA_SIZE;
    second[logArea + 100] = 0x77;
    ASSERT_EQ(vex::SerializeFilterRule(&rules, second.data(), needed, &needed, &memo), 0);
    EXPECT_EQ(second[logArea + 100], 0x77);
    EXPECT_EQ(vex::SerializeFilterRule(&rules, second.data(), needed, &needed, nullptr), 0);
    EXPECT_EQ(second, expected);
}

// The memo of a zero-filled buffer (a new one from the system): a write of
// any layout leaves every log slot past the records alone, and writes every
// other byte as a full write does; what it leaves describes its own write,
// so the next write of another layout zeroes the slots again.
TEST(RuleBufferMemo, OfAZeroedBufferLeavesTheLogSlotsPastTheRecordsAlone) {
    const struct {
        const char* what;
        std::vector<size_t> logs;  // each rule's log records
    } cases[] = {
        {"one rule without logs", {0}},
        {"records in the first of two", {3, 0}},
        {"a full log area beside a few records", {128, 5, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vex::RuleArray rules;
        vex::InitRuleArray(&rules);
        for (size_t i = 0; i < c.logs.size(); ++i) {
            vex::FilterRule* rule = ruletest::Rule();
            rule->IPs = {ruletest::Ip(0x0A000000u + static_cast<uint32_t>(i), 0x0A0000FFu)};
            rule->DomainsList = {u"example.com"};
            for (size_t k = 0; k < c.logs[i]; ++k)
                rule->Logs.push_back(ruletest::Log(100 + k, static_cast<uint32_t>(k)));
            rules.Rules.push_back(rule);
        }
        // What a full write puts into a buffer (the address fields follow
        // it); the buffer's own bytes are put back after.
        auto fullWrite = [&](std::vector<uint8_t>& buffer) {
            const std::vector<uint8_t> kept = buffer;
            std::memset(buffer.data(), 0xA5, buffer.size());
            EXPECT_EQ(vex::SerializeFilterRule(&rules, buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr), 0);
            std::vector<uint8_t> full = buffer;
            std::memcpy(buffer.data(), kept.data(), kept.size());
            return full;
        };
        uint32_t needed = 0;
        vex::SerializeFilterRule(&rules, nullptr, 0, &needed);

        // A buffer that is really zero: the bytes of a full write.
        std::vector<uint8_t> zero(needed, 0);
        std::vector<uint8_t> expected = fullWrite(zero);
        vex::RuleBufferMemo memo;
        memo.Buffer = zero.data();
        memo.Zeroed = true;
        ASSERT_EQ(vex::SerializeFilterRule(&rules, zero.data(), needed, &needed, &memo), 0);
        EXPECT_EQ(zero, expected);
        EXPECT_EQ(memo.Buffer, zero.data());
        EXPECT_FALSE(memo.Zeroed) << "the buffer holds the set now";

        // Marked bytes under the same memo: those past each block's records
        // keep their mark, so they were never written.
        std::vector<uint8_t> marked(needed, 0xA5);
        expected = fullWrite(marked);
        vex::RuleBufferMemo claimed;
        claimed.Buffer = marked.data();
        claimed.Zeroed = true;
        ASSERT_EQ(vex::SerializeFilterRule(&rules, marked.data(), needed, &needed, &claimed), 0);
        size_t untouched = 0;
        for (size_t at = VEX_RB_HEADER_SIZE; at < needed;) {
            const uint8_t* record = expected.data() + at;
            const size_t end = at + vex::RuleBlockSize(record);
            const size_t from = end - VEX_LOG_AREA_SIZE + VEX_LOG_RECORD_SIZE * record[VEX_RR_LOG_COUNT];
            for (size_t i = at; i < end; ++i) ASSERT_EQ(i >= from ? 0xA5 : expected[i], marked[i]) << "byte " << i;
            untouched += end - from;
            at = end;
        }
        EXPECT_GT(untouched, 0u);

        // Another layout into the marked buffer with the memo the write left:
        // a full write, the marks zeroed.
        rules.Rules.push_back(ruletest::Rule());
        uint32_t larger = 0;
        vex::SerializeFilterRule(&rules, nullptr, 0, &larger);
        marked.resize(larger, 0xA5);
        claimed.Buffer = marked.data();  // the same bytes, wherever resize put them
        const std::vector<uint8_t> full = fullWrite(marked);
        ASSERT_EQ(vex::SerializeFilterRule(&rules, marked.data(), larger, &larger, &claimed), 0);
        EXPECT_EQ(marked, full);
    }
}
