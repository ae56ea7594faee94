#include "test_seed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "platform/platform.h"

namespace vextest {

bool ParseSeed(const std::string& text, uint32_t* seed) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX) return false;
    }
    *seed = static_cast<uint32_t>(value);
    return true;
}

uint32_t TestSeed(const char* what) {
    const std::string given = plat::GetEnv("VEX_TEST_SEED");
    uint32_t seed = 0;
    if (given.empty() || !ParseSeed(given, &seed)) {
        if (!given.empty())
            ADD_FAILURE() << "VEX_TEST_SEED=\"" << given << "\" refused: not a decimal number from 0 to 4294967295";
        seed = static_cast<uint32_t>(std::random_device{}());
    }
    std::printf("%s: seed %u (VEX_TEST_SEED=%u replays it)\n", what, seed, seed);
    std::fflush(stdout);
    return seed;
}

}  // namespace vextest
