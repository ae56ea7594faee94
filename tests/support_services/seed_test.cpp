// The test seed: VEX_TEST_SEED read whole or refused, and a seed given twice
// drives the same random choices.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <random>
#include <string>
#include <vector>

#include "platform/testplat.h"
#include "test_seed.h"

namespace {

// A text for VEX_TEST_SEED and what ParseSeed must make of it. Where `valid` is false, `seed` is a
// filler that the test does not compare.
struct SeedText {
    const char* text;
    bool valid;
    uint32_t seed;
};

TEST(TestSeed, TakesDecimalDigitsUpTo32BitsAndRefusesAnythingElse) {
    const SeedText cases[] = {
        {"0", true, 0},
        {"7", true, 7},
        {"0012", true, 12},
        {"00000000000042", true, 42},
        {"3141592653", true, 3141592653u},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"99999999999", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"0x10", false, 0},
        {"12a", false, 0},
    };
    for (const SeedText& c : cases) {
        // The preset shows whether a refused text leaves the output alone: after "12a" it must
        // still be 0xDEADBEEF, not the 12 read before the letter.
        uint32_t seed = 0xDEADBEEF;
        EXPECT_EQ(vextest::ParseSeed(c.text, &seed), c.valid) << '"' << c.text << '"';
        EXPECT_EQ(seed, c.valid ? c.seed : 0xDEADBEEF) << '"' << c.text << '"';
    }
}

std::vector<uint32_t> Draws(uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint32_t> out(64);
    // The C++ standard fixes the sequence mt19937 gives for a seed, so these draws can be compared
    // between runs and platforms.
    for (uint32_t& value : out) value = random();
    return out;
}

TEST(TestSeed, TheSameGivenSeedTwiceGivesTheSameSequence) {
    plat::SetEnv("VEX_TEST_SEED", "2718281828");
    const uint32_t first = vextest::TestSeed("first");
    const uint32_t second = vextest::TestSeed("second");
    plat::SetEnv("VEX_TEST_SEED", "2718281829");
    const uint32_t next = vextest::TestSeed("next");
    // Cleared before the checks, so that tests run later in this process do not inherit
    // 2718281829.
    plat::SetEnv("VEX_TEST_SEED", "");
    EXPECT_EQ(first, 2718281828u);
    EXPECT_EQ(second, 2718281828u);
    EXPECT_EQ(Draws(first), Draws(second));
    EXPECT_EQ(next, 2718281829u);
    EXPECT_NE(Draws(next), Draws(first));
}

// Given or fresh, the line names the seed and how to replay it.
TEST(TestSeed, PrintsTheSeedItReturnsInOneFormGivenOrFresh) {
    for (const char* given : {"1234567", ""}) {
        plat::SetEnv("VEX_TEST_SEED", given);
        testing::internal::CaptureStdout();
        const uint32_t seed = vextest::TestSeed("drawn");
        const std::string printed = testing::internal::GetCapturedStdout();
        // A fresh seed cannot be known beforehand, so its value is checked through the printed
        // line alone, built from what was returned.
        if (*given) EXPECT_EQ(seed, 1234567u);
        const std::string n = std::to_string(seed);
        EXPECT_EQ(printed, "drawn: seed " + n + " (VEX_TEST_SEED=" + n + " replays it)\n") << '"' << given << '"';
    }
}

TEST(TestSeed, ASeedThatIsNotOneFailsTheTest) {
    plat::SetEnv("VEX_TEST_SEED", "12a");
    // The macro catches the failure TestSeed records. It passes when exactly one failure comes,
    // non-fatal and holding this text.
    EXPECT_NONFATAL_FAILURE(vextest::TestSeed("refused"), "VEX_TEST_SEED=\"12a\" refused");
    plat::SetEnv("VEX_TEST_SEED", "");
}

}  // namespace
