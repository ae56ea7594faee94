// For the test programs of failing allocations: failing_allocations.cpp,
// linked into such a program, replaces the global allocation functions so
// that the allocation a test names fails, and counts the blocks in use.
// The sanitizer runtimes own those functions: these programs are left out
// of the sanitizer builds.
#pragma once

#include <atomic>

namespace vextest {

// Allocations left before the next one fails (that one gives null, or
// std::bad_alloc from a throwing form); negative: none fails.
extern std::atomic<long> gAllocationsLeft;

// Blocks allocated and not freed yet.
long LiveAllocations();

}  // namespace vextest
