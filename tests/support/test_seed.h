// The seed of a test's random choices (kill moments, calls picked by
// threads): VEX_TEST_SEED when set, so that a run that failed elsewhere can
// be replayed with the seed its output names; a fresh one otherwise.
#pragma once

#include <cstdint>
#include <string>

namespace vextest {

// A seed as VEX_TEST_SEED gives it: decimal digits only, 0 to 4294967295.
// False for anything else (a sign, spaces, hex, a larger number, nothing).
bool ParseSeed(const std::string& text, uint32_t* seed);

// The seed for `what`, printed at once in one form whether it was given or
// fresh ("<what>: seed N (VEX_TEST_SEED=N replays it)"; flushed, since a
// watchdog may end the program).  A VEX_TEST_SEED that is not a seed fails
// the calling test with the reason, and a fresh seed is taken instead.
uint32_t TestSeed(const char* what);

}  // namespace vextest
