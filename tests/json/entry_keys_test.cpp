// The reader's key builders give exactly the key texts of the rule model.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

#include "json/entry_keys.h"
#include "rule_samples.h"
#include "rules/rules.h"

namespace {

// Feeds the same numbers and records to the rule model's key functions and to the JSON reader's,
// and expects equal texts. The table serves both tests and holds values around changes of digit
// count in decimal and hexadecimal, and the limits of signed and unsigned 32-bit numbers.
const uint32_t kNumbers[] = {0,          1,          9,          10,          0xF,
                             0x10,       255,        65535,      65536,       0x7FFFFFFF,
                             0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0x0A000001,
                             0x00ABCDEF, 123456789};

TEST(EntryKeys, NumbersMatchTheModelKeys) {
    for (uint32_t a : kNumbers) {
        for (uint32_t b : kNumbers) {
            EXPECT_EQ(vex::IpRangeKey(a, b), vex::json::RangeKeyText(a, b)) << a << " " << b;
            // The remote pair is given in reverse, so unequal numbers also give a range whose low
            // end is above its high one.
            EXPECT_EQ(vex::PortRangeKey(a, b, b, a), vex::json::PortKeyText(a, b, b, a))
                << a << " " << b;
        }
    }
}

TEST(EntryKeys, RecordsMatchTheModelKeys) {
    for (uint32_t seed = 0; seed < 300; ++seed) {
        vex::MacRecord mac = vextest::SampleMac(seed).Record;
        mac.Ip = kNumbers[seed % std::size(kNumbers)];
        EXPECT_EQ(vex::MacRuleKey(mac), vex::json::MacKeyText(mac)) << seed;

        vex::PayloadRecord payload = vextest::SamplePayload(seed).Record;
        // The casts wrap: seed 33 gives 32901, stored as -32635, and for Depth seed 99 gives
        // -32769, stored as 32767.
        payload.Offset = static_cast<int16_t>(seed * 997);  // both signs, all widths
        payload.Depth = static_cast<int16_t>(-static_cast<int>(seed) * 331);
        payload.Ctrl = static_cast<int8_t>(seed * 13);
        payload.Calc = static_cast<int8_t>(seed);
        payload.Size = static_cast<uint8_t>(seed);
        EXPECT_EQ(vex::PayloadRuleKey(payload), vex::json::PayloadKeyText(payload)) << seed;
    }
    vex::PayloadRecord extreme{};
    extreme.Offset = INT16_MIN;
    extreme.Depth = INT16_MAX;
    extreme.Ctrl = INT8_MIN;
    extreme.Calc = INT8_MAX;
    extreme.Size = 255;
    EXPECT_EQ(vex::PayloadRuleKey(extreme), vex::json::PayloadKeyText(extreme));
}

}  // namespace
