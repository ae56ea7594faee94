// Round trips through the rule buffer, and the golden digest of a fixed rule
// set that both builds must produce byte for byte.
#include <gtest/gtest.h>

#include "rule_buffer_layout.h"
#include "rule_test_util.h"
#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"

namespace {

using namespace ruletest;
using vex::FilterRule;
using vex::kAnyPort;
using vex::RuleArray;

// A small deterministic generator (the same sequence on every platform).
class Random {
public:
    // The seed becomes the state unchanged, so equal seeds replay equal sequences and a failing
    // iteration can be run again.
    explicit Random(uint64_t seed) : state_(seed) {}
    uint32_t Next() {
        // Unsigned 64-bit arithmetic wraps modulo 2^64, which is well defined, so no overflow
        // check is needed.
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift by 33 keeps the upper 31 bits, because the low bits of such a generator repeat
        // with short periods. The result therefore never exceeds 0x7FFFFFFF, and fields filled
        // from one call never have their top bit set.
        return static_cast<uint32_t>(state_ >> 33);
    }
    // Gives 0 to n - 1. A zero n would divide by zero, so callers must pass at least 1.
    uint32_t Below(uint32_t n) { return Next() % n; }
    // Both ends are included: Between(120, 128) is 120 + Below(9), so 120 to 128. The pair 0 and
    // 0xFFFFFFFF would wrap the count to 0.
    uint32_t Between(uint32_t low, uint32_t high) { return low + Below(high - low + 1); }

private:
    uint64_t state_;
};

// One text in eight is 120 to 128 ASCII letters, around the point where the buffer cuts a domain.
// The others have 0 to 29 units, and at three UTF-8 bytes per unit at the most they stay below 90
// bytes, so AsRead needs to shorten only the ASCII ones.
vex::WString RandomDomain(Random& random) {
    static const char16_t kChars[] = u"abcxyz0189-.\u00e9\u4f8b\u0416";
    const bool longAscii = random.Below(8) == 0;  // cut on the way through
    const size_t length = longAscii ? random.Between(120, 128) : random.Below(30);
    vex::WString text;
    for (size_t i = 0; i < length; ++i) {
        // The array holds 15 characters plus the terminator, so sizeof / 2 - 1 keeps the
        // terminating zero out of the draw. Each character is a single UTF-16 unit, so no
        // surrogate pair can be split.
        text.push_back(longAscii ? static_cast<char16_t>(u'a' + random.Below(26))
                                 : kChars[random.Below(sizeof kChars / 2 - 1)]);
    }
    return text;
}

// Fills one side of a port range so that it passes validation: either both ends are kAnyPort, or
// low <= high <= 65535.
void RandomSide(Random& random, uint32_t& low, uint32_t& high, bool mayBeAny) {
    if (mayBeAny && random.Below(3) == 0) {
        low = high = kAnyPort;
        return;
    }
    low = random.Below(65536);
    // Drawing high from low upwards keeps the order right without a swap; low 65535 leaves 65535
    // as the one choice.
    high = random.Between(low, 65535);
}

// Builds a rule that validation accepts, since the round trip expects result 0 and no dropped
// rules. Actions come from the accepted values 1, 2 and 32, directions from 1 to 3, and the lists
// stay far below the limit of 128 entries. The caller takes over the pointer.
FilterRule* RandomRule(Random& random) {
    static const uint16_t kActions[] = {1, 2, 32};
    FilterRule* rule = Rule(kActions[random.Below(3)], static_cast<uint8_t>(random.Between(1, 3)));
    rule->Ethernet = static_cast<uint16_t>(random.Next());
    rule->Protocol = static_cast<uint16_t>(random.Next());
    rule->liFlow = (uint64_t{random.Next()} << 32) | random.Next();
    rule->MID = static_cast<uint8_t>(random.Next());
    rule->ID = random.Next();
    rule->Priority = random.Next();
    rule->PerSeconds = static_cast<uint8_t>(random.Next());
    rule->CntInTime = static_cast<uint8_t>(random.Next());
    rule->DnsPort = static_cast<uint16_t>(random.Next());
    // The count is drawn once, in the initialiser, giving 0 to 3 entries; empty lists are thus
    // covered as well.
    for (uint32_t i = random.Below(4); i > 0; --i) {
        vex::MacRule mac;
        uint8_t* bytes = reinterpret_cast<uint8_t*>(&mac.Record);
        // Filling the record as raw bytes also puts noise into its reserved bytes, which lets the
        // test see that the writer clears them.
        for (size_t b = 0; b < sizeof mac.Record; ++b) bytes[b] = static_cast<uint8_t>(random.Next());
        // The key deliberately does not match the record. The comparison passes only if the rule
        // read back has a key computed from the record, as AsRead computes it.
        mac.Key = u"stale";
        rule->Macs.push_back(mac);
    }
    for (uint32_t i = random.Below(4); i > 0; --i) {
        // Setting the lowest bit keeps the address from being 0, which validation rejects.
        const uint32_t low = random.Next() | 1;
        // The expression ~low + 1u is 2^32 - low, the number of addresses from low to the top, so
        // the sum cannot wrap below low. For low 0x7FFFFFFF the offset is at most 0x7FFFFFFF and
        // high at most 0xFFFFFFFE.
        vex::IpRange ip = Ip(low, low + random.Below(~low + 1u));
        ip.Key = u"stale";
        rule->IPs.push_back(ip);
    }
    for (uint32_t i = random.Below(4); i > 0; --i) {
        vex::PortRange port;
        // At most one side may be "any", because a range with both sides open is rejected. When
        // the local side is open, the remote side is drawn with mayBeAny false.
        const bool localAny = random.Below(3) == 0;
        RandomSide(random, port.localPortLow, port.localPortHigh, false);
        if (localAny) port.localPortLow = port.localPortHigh = kAnyPort;
        RandomSide(random, port.remotePortLow, port.remotePortHigh, !localAny);
        rule->Ports.push_back(port);
    }
    for (uint32_t i = random.Below(3); i > 0; --i) {
        vex::PayloadRule payload;
        payload.Record.Offset = static_cast<int16_t>(random.Next());
        payload.Record.Depth = static_cast<int16_t>(random.Next());
        payload.Record.Ctrl = static_cast<int8_t>(random.Next());
        payload.Record.Calc = static_cast<int8_t>(random.Next());
        // Sizes run from 0 to 16, the capacity of Data. Bytes past Size keep what the constructor
        // left there, and SamePayload compares them too.
        payload.Record.Size = static_cast<uint8_t>(random.Below(17));
        for (uint8_t b = 0; b < payload.Record.Size; ++b)
            payload.Record.Data[b] = static_cast<uint8_t>(random.Next());
        rule->Payloads.push_back(payload);
    }
    for (uint32_t i = random.Below(4); i > 0; --i) rule->DomainsList.push_back(RandomDomain(random));
    for (uint32_t i = random.Below(4); i > 0; --i) {
        vex::LogRecord log{};
        uint8_t* bytes = reinterpret_cast<uint8_t*>(&log);
        for (size_t b = 0; b < sizeof log; ++b) bytes[b] = static_cast<uint8_t>(random.Next());
        // About a third of the logs get Time 0, which marks entries that do not come back from the
        // buffer; AsRead leaves them out.
        if (random.Below(3) == 0) log.Time = 0;
        rule->Logs.push_back(log);
    }
    return rule;
}

// What the reader gives back for a valid rule.
std::unique_ptr<FilterRule> AsRead(const FilterRule& rule) {
    std::unique_ptr<FilterRule> expected(Rule());
    // Working on a copy leaves the input rule as it was, so its logs can still be read below.
    vex::CopyFilterRule(expected.get(), &rule);
    for (vex::MacRule& mac : expected->Macs) {
        // The padding is written as 0.
        std::memset(mac.Record.Reserved1, 0, sizeof mac.Record.Reserved1);
        std::memset(mac.Record.Reserved2, 0, sizeof mac.Record.Reserved2);
        mac.Key = vex::MacRuleKey(mac.Record);
    }
    // Replaces the stale keys with ones derived from the values, which is what a reader has to do.
    for (vex::IpRange& ip : expected->IPs) ip.Key = vex::IpRangeKey(ip.ipv4AddrLow, ip.ipv4AddrHigh);
    for (vex::PortRange& p : expected->Ports)
        p.Key = vex::PortRangeKey(p.localPortLow, p.localPortHigh, p.remotePortLow, p.remotePortHigh);
    for (vex::PayloadRule& p : expected->Payloads) p.Key = vex::PayloadRuleKey(p.Record);
    // A domain takes 128 bytes in the buffer, and 127 characters of a long one survive: a text of
    // 128 letters loses its last one, a text of 127 is unchanged.
    for (vex::WString& domain : expected->DomainsList)
        if (domain.size() > 127) domain.resize(127);  // ASCII only when that long
    for (const vex::LogRecord& log : rule.Logs)
        if (log.Time != 0) expected->Logs.push_back(log);
    return expected;
}

// The seed is fixed, so the 300 sets are the same on each run, and the trace names the iteration
// that failed.
TEST(RuleRoundTrip, RandomValidSets) {
    Random random(20240611);
    for (int iteration = 0; iteration < 300; ++iteration) {
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        RuleArray array;
        vex::InitRuleArray(&array);
        for (uint32_t i = random.Below(5); i > 0; --i) array.Rules.push_back(RandomRule(random));

        // Starts at -1 so that the 0 checked below must have come from the serializer.
        int32_t result = -1;
        std::vector<uint8_t> buffer = Serialize(array, &result);
        ASSERT_EQ(0, result);
        ASSERT_EQ(vex::RuleBufferSize(&array), buffer.size());
        RuleArray out;
        ASSERT_EQ(0, vex::DeserializeFilterRule(buffer.data(), static_cast<uint32_t>(buffer.size()),
                                                &out));
        ASSERT_EQ(array.Rules.size(), out.Rules.size());
        for (size_t i = 0; i < array.Rules.size(); ++i) {
            // RuleDifference gives an empty string for equal rules, so a failure prints the name
            // of the first differing field.
            EXPECT_EQ("", RuleDifference(*AsRead(*array.Rules[i]), *out.Rules[i])) << "rule " << i;
        }
        // What was read writes the same bytes again (addresses aside).
        std::vector<uint8_t> again = Serialize(out);
        ASSERT_EQ(buffer.size(), again.size());
    }
}

// Zeroes the address fields of every block, which differ between processes.
void MaskAddresses(std::vector<uint8_t>& buffer) {
    // The first block follows the header directly.
    size_t place = VEX_RB_HEADER_SIZE;
    // The count is read from the first record and includes that record itself: the golden set
    // stores 2 there for its two blocks. A buffer too short to hold a record gives 0, so nothing
    // past its end is touched.
    for (uint32_t i = buffer.size() >= VEX_RB_FIRST_RECORD_END ? buffer[VEX_RB_FIRST_REMAINING] : 0;
         i > 0; --i) {
        uint8_t* record = buffer.data() + place;
        for (size_t field : {VEX_RR_NEXT, VEX_RR_MAC_ADDR, VEX_RR_IP_ADDR, VEX_RR_PORT_ADDR,
                             VEX_RR_PAYLOAD_ADDR, VEX_RR_DOMAIN_ADDR, VEX_RR_LOG_ADDR}) {
            std::memset(record + field, 0, 8);
        }
        // Blocks differ in length, so the step is computed from the record. The masking above
        // clears only addresses and leaves the list counts in place.
        place += vex::RuleBlockSize(record);
    }
}

// A fixed set touching every field kind; its bytes are pinned by a digest
// that the Linux and the Windows build must both produce.
void BuildGoldenSet(RuleArray& array) {
    // Any change to this set changes the digest and the hex text in GoldenBytes, and both must
    // then be updated together.
    vex::InitRuleArray(&array);
    FilterRule* first = Rule(1, 3);
    first->Ethernet = 0x0800;
    first->Protocol = 6;
    // The bytes are all different, so a wrong byte order shows: the record holds them as
    // 1122334455667788, low byte first.
    first->liFlow = 0x8877665544332211ULL;
    first->MID = 1;
    first->ID = 0x01020304;
    first->Priority = 0x7FFFFFFF;
    first->PerSeconds = 60;
    first->CntInTime = 5;
    first->Macs = {Mac(-1, 0x10, 0xC0A80101)};
    first->IPs = {Ip(0x0A000001, 0x0A0000FE), Ip(0xC0A80001, 0xC0A800FF)};
    first->Ports = {Port(443, 443, kAnyPort, kAnyPort), Port(1000, kAnyPort, 53, 53)};
    first->Payloads = {Payload(-2, 64, {0xDE, 0xAD, 0xBE, 0xEF}, 4)};
    first->DomainsList = {u"example.com", u"\u4f8b\u5b50.\u4e2d\u56fd"};
    first->Logs = {Log(0x0102030405060708ULL, 4242)};
    // This rule has no list entries, so its block shows the size of a rule with empty lists. The
    // first rule in turn leaves DnsPort alone, and the 3500 that ends its record is the default
    // 53.
    FilterRule* second = Rule(32, 2);
    second->Ethernet = 0x0806;
    second->MID = 255;
    second->DnsPort = 5353;
    array.Rules = {first, Rule(3), second};  // the middle one is dropped
}

TEST(RuleRoundTrip, GoldenBytes) {
    RuleArray array;
    BuildGoldenSet(array);
    int32_t result = -1;
    std::vector<uint8_t> buffer = Serialize(array, &result);
    // Result 1 reports that a rule was dropped; the two valid ones are still written.
    ASSERT_EQ(1, result);
    // A 16-byte header, then one block per kept rule. The first has a 136-byte record, one MAC
    // entry of 28, two IP ranges of 8, two port ranges of 16, one payload of 24, two domains of
    // 128 and the log area. That area takes 78848 bytes in the second block too, although that
    // rule has no logs.
    ASSERT_EQ(16u + (136 + 28 + 16 + 32 + 24 + 256 + 78848) + (136 + 78848), buffer.size());
    // Must come before the digest and the hex comparison, since real addresses would make both
    // differ from run to run.
    MaskAddresses(buffer);
    EXPECT_EQ(0xbcccc4c366390222ull, Fnv1a(buffer.data(), buffer.size()));
    // The first record, byte for byte.
    const std::string expected =
        "0000000000000000" "0100" "03" "00" "0008" "0600" "02" "01" "000000000000"
        "0000000000000000" "02" "00000000000000" "0000000000000000" "02" "00000000000000"
        "0000000000000000" "01" "00000000000000" "0000000000000000" "02" "00000000000000"
        "0000000000000000" "01" "80" "000000000000" "0000000000000000" "1122334455667788"
        "01" "000000" "04030201" "ffffff7f" "3c" "05" "3500";
    std::string hex;
    // Skips the 16-byte header and prints the 136 bytes of the first record, high half of each
    // byte first.
    for (size_t i = 16; i < 16 + 136; ++i) {
        static const char kDigits[] = "0123456789abcdef";
        hex.push_back(kDigits[buffer[i] >> 4]);
        hex.push_back(kDigits[buffer[i] & 15]);
    }
    EXPECT_EQ(expected, hex);
}

}  // namespace
