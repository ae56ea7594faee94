// The rule buffer readers: DeserializeFilterRule and CleanRulesData.
#include <gtest/gtest.h>

#include "VEXNfDrvCtrlIO.h"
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

// Size of a block whose rule has no list entries: the 136-byte record and the log area, 128 slots
// of 616 bytes (78848). List entries lie between the two and add to it. The first block starts at
// offset 16 of the buffer, behind the header.
constexpr uint32_t kEmptyBlock = 136 + 78848;

// Copies the bytes, so the offset need not be aligned for T. Nothing checks the range: offset plus
// the size of T must lie within the buffer. Name T where the width of the field matters, since a
// plain 4 would write the four bytes of an int over a two-byte field.
template <typename T>
void Put(uint8_t* base, size_t offset, T value) {
    std::memcpy(base + offset, &value, sizeof value);
}

std::vector<uint8_t> SerializeRules(std::vector<FilterRule*> rules) {
    RuleArray array;
    vex::InitRuleArray(&array);
    array.Rules = std::move(rules);
    // Starts at -1 so that a result that was not set fails the check below. That check is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    int32_t result = -1;
    std::vector<uint8_t> buffer = Serialize(array, &result);
    EXPECT_EQ(0, result);
    return buffer;
}

// The buffer is not const because reading writes the list addresses into it. The size is passed
// apart from the vector so that a test can announce fewer bytes than there are.
int32_t Read(std::vector<uint8_t>& buffer, RuleArray& out, size_t size) {
    return vex::DeserializeFilterRule(buffer.data(), static_cast<uint32_t>(size), &out);
}

// The smallest input is the 16-byte header. Null pointers and size 0 are refused without the
// message that a size of 15 brings, hence the two separate captures.
TEST(RuleReader, RefusedArguments) {
    std::vector<uint8_t> buffer(16, 0);
    RuleArray out;
    {
        vextest::LogCapture log;
        EXPECT_EQ(VEX_E_INVALIDARG, vex::DeserializeFilterRule(nullptr, 16, &out));
        EXPECT_EQ(VEX_E_INVALIDARG, vex::DeserializeFilterRule(buffer.data(), 0, &out));
        EXPECT_EQ(VEX_E_INVALIDARG, vex::DeserializeFilterRule(buffer.data(), 16, nullptr));
        EXPECT_FALSE(log.Contains("DeserializeFilterRule\n")) << log.Text();
    }
    vextest::LogCapture log;
    EXPECT_EQ(VEX_E_INVALIDARG, vex::DeserializeFilterRule(buffer.data(), 15, &out));
    EXPECT_TRUE(log.Contains("DeserializeFilterRule\n")) << log.Text();
    // The header of the output is set even when there is no block to read: the 9 turns into 2, and
    // 16 zero bytes are a valid buffer without rules.
    out.Version = 9;
    EXPECT_EQ(0, vex::DeserializeFilterRule(buffer.data(), 16, &out));
    EXPECT_EQ(2u, out.Version);
    EXPECT_TRUE(out.Rules.empty());
}

TEST(RuleReader, ShortBufferHasNoBlock) {
    // The remaining count says 1, but the first record does not fit.
    std::vector<uint8_t> buffer = SerializeRules({Rule()});
    RuleArray out;
    // 151 is one byte less than header and first record together (16 + 136). What does not fit is
    // passed over with result 0 and is not an error.
    EXPECT_EQ(0, Read(buffer, out, 151));
    EXPECT_TRUE(out.Rules.empty());
    EXPECT_EQ(0, Read(buffer, out, buffer.size() - 1));  // record fits, block does not
    EXPECT_TRUE(out.Rules.empty());
}

// The fields get values that differ from the defaults where that tells something, such as DNS port
// 0 instead of 53. The keys are replaced by texts the reader cannot produce, which shows that they
// are rebuilt from the records.
TEST(RuleReader, ReadsEveryFieldAndRebuildsKeys) {
    FilterRule* rule = Rule(2, 3);
    rule->Ethernet = 0x0806;
    rule->Protocol = 17;
    rule->liFlow = 0xFEDCBA9876543210ULL;
    rule->MID = 7;
    rule->ID = 1234;
    rule->Priority = 99;
    rule->PerSeconds = 3;
    rule->CntInTime = 4;
    rule->DnsPort = 0;
    rule->Macs = {Mac(-1, 1, 0x0A000001)};
    rule->Macs[0].Key = u"old key";
    rule->IPs = {Ip(0x0A000001, 0x0A000002)};
    rule->Ports = {Port(80, 80, kAnyPort, kAnyPort)};
    rule->Ports[0].Key = u"80-80;65536-65536";
    rule->Payloads = {Payload(-5, 7, {0xAB, 0x01}, 2)};
    // The empty name in the middle must keep its place in the list, and the last one shows that
    // text outside ASCII survives the way through the buffer.
    rule->DomainsList = {u"example.com", u"", u"\u4f8b\u5b50.cn"};
    rule->Logs = {Log(5, 1), Log(0, 2), Log(6, 3)};
    std::unique_ptr<FilterRule> expected(Rule());
    // The expected rule is copied before the source goes into SerializeRules. CopyFilterRule
    // leaves out the logs and takes the old keys along, so both are set by hand further down.
    vex::CopyFilterRule(expected.get(), rule);
    std::vector<uint8_t> buffer = SerializeRules({rule});

    RuleArray out;
    ASSERT_EQ(0, Read(buffer, out, buffer.size()));
    ASSERT_EQ(1u, out.Rules.size());
    expected->Macs[0].Key = u"01:02:03:04:05:06-11:12:13:14:15:16-21:22:23:24:25:26-0a000001";
    // The key went in with a semicolon and comes back with a colon, since the reader builds it in
    // the form of PortRangeKey.
    expected->Ports[0].Key = u"80-80:65536-65536";
    expected->Logs = {Log(5, 1), Log(6, 3)};  // the empty slot is gone
    EXPECT_EQ("", RuleDifference(*expected, *out.Rules[0]));
}

// The lines of a log text without their time stamps ("YYYY-MM-DD HH:MM:SS.mmm ").
std::string Untimed(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // A line of 24 characters or fewer has nothing behind a stamp and is kept whole. The last
        // line gets a line end even if the text had none, which is harmless as both logs pass
        // through here.
        out += (line.size() > 24 ? line.substr(24) : line) + "\n";
        start = end + 1;
    }
    return out;
}

// Rules read without list keys (for writing them out again) are the rules
// read with keys, but for the keys: the same result, messages, rules, log
// records, and the same bytes when written.  Cases: every list filled, the
// private ARP rule, a block validation drops, a buffer cut short.
TEST(RuleReader, WithoutKeysReadsTheSameRulesButTheKeys) {
    // Makes a new rule at each call, since the arrays below must not hold the same pointer twice.
    auto full = [] {
        FilterRule* rule = Rule(2, 2);
        rule->Macs = {Mac(1, 1, 0x0A000001), Mac(2, 9, 0)};
        rule->IPs = {Ip(0x0A000001, 0x0A0000FF)};
        rule->Ports = {Port(80, 90, kAnyPort, kAnyPort), Port(1, 2, 3, 4)};
        rule->Payloads = {Payload(-5, 7, {0xAB, 0x01}, 2)};
        rule->DomainsList = {u"example.com", u"\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444"};
        rule->Logs = {Log(5, 1)};
        return rule;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t cut;  // bytes left out at the end
    };
    std::vector<Case> cases;
    cases.push_back({"every list", SerializeRules({full(), Rule(1, 3)}), 0});
    {
        // A block asking for the private ARP rule (both then dropped).
        std::vector<uint8_t> bytes = SerializeRules({full(), full()});
        // The action of the first block becomes 4. The second block stays valid, so a rule is left
        // to compare after the two drops.
        Put<uint16_t>(bytes.data(), 16 + VEX_RR_ACTION, 4);
        cases.push_back({"the private ARP rule", bytes, 0});
    }
    {
        std::vector<uint8_t> bytes = SerializeRules({full(), Rule(2, 1)});
        bytes[16 + VEX_RR_DIRECTION] = 9;  // the first block is dropped by validation
        cases.push_back({"a block validation drops", bytes, 0});
    }
    // 100 bytes less than the full size cut into the second block, so the first rule alone is
    // read.
    cases.push_back({"cut short", SerializeRules({full(), full()}), 100});
    for (Case& c : cases) {
        // Each read gets its own copy of the bytes, because the first read would change the
        // addresses the second one starts from.
        std::vector<uint8_t> keyed = c.bytes, bare = c.bytes;
        const uint32_t size = static_cast<uint32_t>(c.bytes.size() - c.cut);
        RuleArray withKeys, withoutKeys;
        bool wholeKeyed = false, wholeBare = false;
        std::string keyedLog, bareLog;
        int32_t keyedResult, bareResult;
        {
            vextest::LogCapture log;
            keyedResult = vex::DeserializeFilterRule(keyed.data(), size, &withKeys, &wholeKeyed);
            keyedLog = Untimed(log.Text());
        }
        {
            vextest::LogCapture log;
            bareResult = vex::DeserializeFilterRule(bare.data(), size, &withoutKeys, &wholeBare, vex::ListKeys::kLeftOut);
            bareLog = Untimed(log.Text());
        }
        EXPECT_EQ(keyedResult, bareResult) << c.what;
        EXPECT_EQ(wholeKeyed, wholeBare) << c.what;
        EXPECT_EQ(keyedLog, bareLog) << c.what;
        // Guards against two empty logs passing as equal.
        EXPECT_NE(keyedLog.find("DeserializeFilterRule"), std::string::npos) << keyedLog;
        ASSERT_EQ(withKeys.Rules.size(), withoutKeys.Rules.size()) << c.what;
        EXPECT_FALSE(withKeys.Rules.empty()) << c.what;
        for (size_t i = 0; i < withKeys.Rules.size(); ++i) {
            FilterRule& rule = *withKeys.Rules[i];
            for (const vex::MacRule& mac : withoutKeys.Rules[i]->Macs) EXPECT_TRUE(mac.Key.empty());
            for (const vex::IpRange& ip : withoutKeys.Rules[i]->IPs) EXPECT_TRUE(ip.Key.empty());
            for (const vex::PortRange& port : withoutKeys.Rules[i]->Ports) EXPECT_TRUE(port.Key.empty());
            for (const vex::PayloadRule& payload : withoutKeys.Rules[i]->Payloads) EXPECT_TRUE(payload.Key.empty());
            // Without this check the test would also pass if neither read built keys.
            if (!rule.Macs.empty()) {
                EXPECT_FALSE(rule.Macs[0].Key.empty()) << "keys are built otherwise";
            }
            // With the keys cleared on this side too, RuleDifference compares all the rest.
            for (vex::MacRule& mac : rule.Macs) mac.Key.clear();
            for (vex::IpRange& ip : rule.IPs) ip.Key.clear();
            for (vex::PortRange& port : rule.Ports) port.Key.clear();
            for (vex::PayloadRule& payload : rule.Payloads) payload.Key.clear();
            EXPECT_EQ("", RuleDifference(rule, *withoutKeys.Rules[i])) << c.what << ", rule " << i;
        }
        // Written into one buffer, one after the other.
        int32_t writtenKeyed = -1, writtenBare = -1;
        // This first write gives the result to compare with and the size needed for `place`.
        const std::vector<uint8_t> a = Serialize(withKeys, &writtenKeyed);
        std::vector<uint8_t> place(a.size());
        uint32_t needed = 0;
        // A block has fields for the addresses of its lists, so using one place for both writes
        // keeps the position of the buffer out of the comparison.
        ASSERT_GE(vex::SerializeFilterRule(&withKeys, place.data(), static_cast<uint32_t>(place.size()), &needed), 0);
        const std::vector<uint8_t> keyedBytes = place;
        // The first write started from zeros. A byte that the second write left out would still be
        // 0xA5 and show up as a difference.
        std::fill(place.begin(), place.end(), 0xA5);
        writtenBare = vex::SerializeFilterRule(&withoutKeys, place.data(), static_cast<uint32_t>(place.size()), &needed);
        EXPECT_EQ(writtenKeyed, writtenBare) << c.what;
        EXPECT_TRUE(keyedBytes == place) << c.what;
    }
}

TEST(RuleReader, StoredAddressesAreIgnoredAndRewritten) {
    FilterRule* rule = Rule();
    rule->Macs = {Mac(0, 1, 1)};
    rule->IPs = {Ip(1, 2), Ip(3, 4)};
    rule->DomainsList = {u"a"};
    std::vector<uint8_t> good = SerializeRules({rule, Rule(2, 2)});
    std::vector<uint8_t> garbage = good;
    // The second offset is the end of the first block: an empty block plus one MAC entry (28), two
    // IP ranges of 8 bytes (16) and one domain slot (128).
    for (size_t block : {size_t{16}, size_t{16 + kEmptyBlock + 28 + 16 + 128}}) {
        for (size_t field : {VEX_RR_NEXT, VEX_RR_MAC_ADDR, VEX_RR_IP_ADDR, VEX_RR_PORT_ADDR,
                             VEX_RR_PAYLOAD_ADDR, VEX_RR_DOMAIN_ADDR, VEX_RR_LOG_ADDR}) {
            Put<uint64_t>(garbage.data(), block + field, 0xDEADBEEFCAFEF00DULL);
        }
    }
    RuleArray fromGood, fromGarbage;
    ASSERT_EQ(0, Read(good, fromGood, good.size()));
    ASSERT_EQ(0, Read(garbage, fromGarbage, garbage.size()));
    ASSERT_EQ(2u, fromGarbage.Rules.size());
    // Equal rules despite the garbage mean that the reader finds lists and blocks from counts and
    // sizes. The stored next address plays no part in it.
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ("", RuleDifference(*fromGood.Rules[i], *fromGarbage.Rules[i]));

    // The list addresses now point at the lists in this buffer; the next
    // field is left as it was.
    const uint8_t* r = garbage.data() + 16;
    const uint64_t self = vex::rb::AddressField(r);
    // The lists follow the record without gaps: MACs at 136, IPs at 136 + 28 = 164, ports at 164 +
    // 16 = 180. Ports and payloads are empty, so payloads and domains have the same address 180,
    // and the logs start at 180 + 128 = 308.
    EXPECT_EQ(self + 136, Field<uint64_t>(r, VEX_RR_MAC_ADDR));
    EXPECT_EQ(self + 164, Field<uint64_t>(r, VEX_RR_IP_ADDR));
    EXPECT_EQ(self + 180, Field<uint64_t>(r, VEX_RR_PORT_ADDR));
    EXPECT_EQ(self + 180, Field<uint64_t>(r, VEX_RR_PAYLOAD_ADDR));
    EXPECT_EQ(self + 180, Field<uint64_t>(r, VEX_RR_DOMAIN_ADDR));
    EXPECT_EQ(self + 308, Field<uint64_t>(r, VEX_RR_LOG_ADDR));
    EXPECT_EQ(0xDEADBEEFCAFEF00DULL, Field<uint64_t>(r, VEX_RR_NEXT));
}

// The expected number is the count modulo the capacity, taken before empty slots are dropped.
struct LogSlotCase {
    uint8_t count;
    uint8_t capacity;
    size_t expected;
};

// A count equal to the capacity leaves no slot to read, and 130 of 128 leaves 2. Capacity 0 must
// give no logs and not a division by zero.
TEST(RuleReader, LogSlotsByCountModCapacity) {
    const LogSlotCase cases[] = {
        {3, 128, 3}, {128, 128, 0}, {130, 128, 2}, {5, 0, 0}, {100, 255, 100}, {0, 128, 0},
    };
    for (const LogSlotCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " of " + std::to_string(c.capacity));
        // A block with room for `capacity` slots, every slot stamped.
        std::vector<uint8_t> buffer(16 + 136 + 616 * size_t{c.capacity}, 0);
        // The buffer is built by hand because count and capacity are to be chosen freely. Action 1
        // and direction 1 get the block through validation, and a remaining count of 1 makes it
        // the one block to read.
        Put<uint64_t>(buffer.data(), 0, 2);
        uint8_t* r = buffer.data() + 16;
        Put<uint16_t>(r, VEX_RR_ACTION, 1);
        r[VEX_RR_DIRECTION] = 1;
        r[VEX_RR_REMAINING] = 1;
        r[VEX_RR_LOG_COUNT] = c.count;
        r[VEX_RR_LOG_CAPACITY] = c.capacity;
        for (size_t i = 0; i < c.capacity; ++i) {
            // The time tells the slot: slot i carries 1000 + i, so the checks below can see which
            // slots were read.
            Put<uint64_t>(r, 136 + 616 * i + VEX_LOG_RECORD_TIME, 1000 + i);
        }
        // Time 0 marks a slot as empty. The capacity is tested first because with 0 or 1 slots
        // there is no slot 1, and the write would go past the buffer.
        if (c.capacity > 1) Put<uint64_t>(r, 136 + 616 + VEX_LOG_RECORD_TIME, 0);  // slot 1 empty
        RuleArray out;
        ASSERT_EQ(0, Read(buffer, out, buffer.size()));
        ASSERT_EQ(1u, out.Rules.size());
        // The emptied slot 1 counts only if the reader gets that far. For 3 of 128 it reads slots
        // 0 to 2 and keeps two logs, with times 1000 and 1002, so later logs move up.
        const size_t dropped = c.expected > 1 ? 1 : 0;
        ASSERT_EQ(c.expected - dropped, out.Rules[0]->Logs.size());
        if (c.expected > 0) {
            EXPECT_EQ(1000u, out.Rules[0]->Logs[0].Time);
        }
        if (c.expected > 2) {
            EXPECT_EQ(1002u, out.Rules[0]->Logs[1].Time);
        }
    }
}

TEST(RuleReader, DomainSlotWithoutZeroByte) {
    std::vector<uint8_t> buffer = SerializeRules({[] {
        FilterRule* rule = Rule();
        rule->DomainsList = {u"a"};
        return rule;
    }()});
    // The domain is the only list entry, so its slot follows the record directly. All 128 bytes
    // are filled, zero byte included, and the reader has to stop at the end of the slot by itself.
    std::memset(buffer.data() + 16 + 136, 'z', 128);
    RuleArray out;
    // 128 characters pass validation.
    ASSERT_EQ(0, Read(buffer, out, buffer.size()));
    ASSERT_EQ(1u, out.Rules.size());
    EXPECT_EQ(vex::WString(128, u'z'), out.Rules[0]->DomainsList[0]);
}

TEST(RuleReader, StopsAtTheFirstBlockThatDoesNotFit) {
    FilterRule* second = Rule(2, 2);
    second->IPs = {Ip(9, 9)};
    std::vector<uint8_t> buffer = SerializeRules({Rule(), second, Rule()});
    RuleArray out;
    // The size covers the header, the first two blocks with the 8 bytes of the second one's IP
    // range, and 100 bytes more. That is less than the 136-byte record of a third block, so
    // reading ends after two rules with result 0.
    EXPECT_EQ(0, Read(buffer, out, 16 + 2 * kEmptyBlock + 8 + 100));
    ASSERT_EQ(2u, out.Rules.size());
    EXPECT_EQ(2u, out.Rules[1]->Action);

    // A remaining count larger than the blocks present.
    buffer[32] = 255;
    // Byte 32 is the remaining count of the first block. It is an upper limit: with 255 announced,
    // reading still ends with the third block, where the buffer ends.
    RuleArray all;
    EXPECT_EQ(0, Read(buffer, all, buffer.size()));
    EXPECT_EQ(3u, all.Rules.size());
    // A remaining count of 0 reads nothing.
    buffer[32] = 0;
    RuleArray none;
    EXPECT_EQ(0, Read(buffer, none, buffer.size()));
    EXPECT_TRUE(none.Rules.empty());
}

// One bad block does not spoil the others: its rule is left out, the valid one is kept, and result
// 1 tells the caller that something was dropped.
TEST(RuleReader, InvalidBlocksAreDroppedWithResultOne) {
    std::vector<uint8_t> buffer = SerializeRules({Rule(), Rule(2, 2)});
    // Turn the second block's direction into an invalid one.
    buffer[16 + kEmptyBlock + VEX_RR_DIRECTION] = 7;
    RuleArray out;
    vextest::LogCapture log;
    EXPECT_EQ(1, Read(buffer, out, buffer.size()));
    EXPECT_EQ(1u, out.Rules.size());
    EXPECT_TRUE(log.Contains("invalid direction 7 of rule\n")) << log.Text();
}

// Action 4 in a block makes the reader add the private ARP rule, whose action is 16. Validation
// comes after that and accepts neither 4 nor 16, so both go and the rule with action 2 is left.
// The order of the two messages is checked as well.
TEST(RuleReader, PrivateArpRuleIsAddedThenRejected) {
    std::vector<uint8_t> buffer = SerializeRules({Rule(1, 1), Rule(2, 2)});
    Put<uint16_t>(buffer.data(), 16 + VEX_RR_ACTION, 4);  // asks for the private ARP rule
    RuleArray out;
    vextest::LogCapture log;
    EXPECT_EQ(1, Read(buffer, out, buffer.size()));
    ASSERT_EQ(1u, out.Rules.size());
    EXPECT_EQ(2u, out.Rules[0]->Action);
    const size_t four = log.Find("invalid action 4 of rule\n");
    EXPECT_NE(std::string::npos, four) << log.Text();
    EXPECT_NE(std::string::npos, log.Find("invalid action 16 of rule\n", four)) << log.Text();
}

// --- CleanRulesData ---------------------------------------------------------------

std::vector<uint8_t> BlocksWithMids(const std::vector<uint8_t>& mids) {
    std::vector<FilterRule*> rules;
    for (size_t i = 0; i < mids.size(); ++i) {
        FilterRule* rule = Rule();
        rule->MID = mids[i];
        rule->ID = static_cast<uint32_t>(100 + i);
        rule->IPs.assign(i + 1, Ip(1, 1));  // blocks of different sizes
        rules.push_back(rule);
    }
    return SerializeRules(rules);
}

// The blocks of the wanted module are moved together in place and the rest is dropped. The
// remaining counts are written anew, 2 and 1 here, since the reader relies on them.
TEST(CleanRules, KeepsTheModulesBlocks) {
    std::vector<uint8_t> buffer = BlocksWithMids({1, 7, 1});
    const uint32_t size = static_cast<uint32_t>(buffer.size());
    uint32_t newSize = 0xFFFF;
    ASSERT_EQ(0, vex::CleanRulesData(buffer.data(), size, 1, &newSize));
    // The kept blocks have one and three IP ranges, 78992 and 79008 bytes, so the new size with
    // the header is 158016. The third block now starts where the second one was.
    const uint32_t first = kEmptyBlock + 8, third = kEmptyBlock + 24;
    EXPECT_EQ(16 + first + third, newSize);
    const uint8_t* a = buffer.data() + 16;
    const uint8_t* b = a + first;
    EXPECT_EQ(2, a[VEX_RR_REMAINING]);
    EXPECT_EQ(1, b[VEX_RR_REMAINING]);
    EXPECT_EQ(100u, Field<uint32_t>(a, VEX_RR_ID));
    EXPECT_EQ(102u, Field<uint32_t>(b, VEX_RR_ID));

    // Reading the result back shows that the moved block is whole, with its three IP ranges.
    RuleArray out;
    ASSERT_EQ(0, vex::DeserializeFilterRule(buffer.data(), newSize, &out));
    ASSERT_EQ(2u, out.Rules.size());
    EXPECT_EQ(3u, out.Rules[1]->IPs.size());

    // The call above changed its buffer, so each further module id starts from a new one. No block
    // belongs to module 9, which is a success that leaves the bare header of 16 bytes.
    std::vector<uint8_t> again = BlocksWithMids({1, 7, 1});
    newSize = 0xFFFF;
    ASSERT_EQ(0, vex::CleanRulesData(again.data(), size, 9, &newSize));
    EXPECT_EQ(16u, newSize);
    std::vector<uint8_t> sevens = BlocksWithMids({1, 7, 1});
    ASSERT_EQ(0, vex::CleanRulesData(sevens.data(), size, 7, &newSize));
    // The middle block has two IP ranges (16 bytes) and moves to the front, where its remaining
    // count at byte 32 becomes 1.
    EXPECT_EQ(16 + kEmptyBlock + 16, newSize);
    EXPECT_EQ(1, sevens[32]);
    EXPECT_EQ(101u, Field<uint32_t>(sevens.data() + 16, VEX_RR_ID));
}

TEST(CleanRules, RefusedArgumentsAndOverruns) {
    std::vector<uint8_t> buffer = BlocksWithMids({1, 1});
    const uint32_t size = static_cast<uint32_t>(buffer.size());
    // The 5 shows that a refused call sets the new size to 0, so a caller that ignores the result
    // does not go on with an old size.
    uint32_t newSize = 5;
    EXPECT_EQ(VEX_E_INVALIDARG, vex::CleanRulesData(buffer.data(), size, 1, nullptr));
    EXPECT_EQ(VEX_E_INVALIDARG, vex::CleanRulesData(nullptr, size, 1, &newSize));
    EXPECT_EQ(0u, newSize);
    // These are the values just outside 1 to 255.
    for (uint32_t module : {0u, 256u}) {
        newSize = 5;
        EXPECT_EQ(VEX_E_INVALIDARG, vex::CleanRulesData(buffer.data(), size, module, &newSize));
        EXPECT_EQ(0u, newSize);
    }
    EXPECT_EQ(VEX_E_INVALIDARG, vex::CleanRulesData(buffer.data(), 0, 1, &newSize));
    EXPECT_EQ(VEX_E_INVALIDARG, vex::CleanRulesData(buffer.data(), 15, 1, &newSize));
    // 151 bytes hold the header but not a whole first record. That counts as no blocks and
    // succeeds, while 15 bytes, less than a header, are refused.
    EXPECT_EQ(0, vex::CleanRulesData(buffer.data(), 151, 1, &newSize));  // no first record
    EXPECT_EQ(16u, newSize);

    // The second block runs past the given size.
    newSize = 5;
    // One byte less makes the whole call fail, although the first block is complete.
    // DeserializeFilterRule is more lenient here: it keeps the blocks that fit and returns 0.
    EXPECT_EQ(VEX_E_INVALIDARG, vex::CleanRulesData(buffer.data(), size - 1, 1, &newSize));
    EXPECT_EQ(0u, newSize);
    // More blocks announced than present.
    buffer = BlocksWithMids({1, 1});
    // Two blocks are present but the first announces three, so the walk would go past the end. The
    // call is refused, yet it has already written into the buffer, as the check of the second
    // block's count shows.
    buffer[32] = 3;
    EXPECT_EQ(VEX_E_INVALIDARG, vex::CleanRulesData(buffer.data(), size, 1, &newSize));
    EXPECT_EQ(0u, newSize);
    // The second pass still numbers the blocks it walks, from the count of 3.
    EXPECT_EQ(2, buffer[16 + kEmptyBlock + 8 + VEX_RR_REMAINING]);
    // A remaining count of 0.
    buffer[32] = 0;
    // With nothing announced the blocks behind the header do not matter, and the header alone
    // remains.
    EXPECT_EQ(0, vex::CleanRulesData(buffer.data(), size, 1, &newSize));
    EXPECT_EQ(16u, newSize);
}

}  // namespace
