// Heap figures of a benchmark program: heap_count.cpp, linked into it,
// replaces operator new and delete.  While PeakHeap runs a call, every
// block they allocate or free adds to or takes from the bytes in use, and
// the most in use is kept; otherwise they are malloc and free, so that
// timed runs carry no counting.  Memory taken from malloc itself is not
// counted.
#pragma once

#include <cstdint>
#include <functional>

namespace vexbench {

// The most bytes in use at once while `fn` ran, above what was in use before.
int64_t PeakHeap(const std::function<void()>& fn);

}  // namespace vexbench
