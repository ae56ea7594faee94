/*
 * Routes the program's new and delete through malloc and free, and tracks live and peak bytes
 * while PeakHeap runs a function. The counters are shared by the whole process, so allocations of
 * other threads count too, and PeakHeap calls must not nest or overlap.
 */
#include "heap_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_heapCounting{false};
// Signed, because freeing a block from before the count began can take it below zero.
std::atomic<int64_t> g_heapLive{0};
std::atomic<int64_t> g_heapPeak{0};

void* CountedAllocate(size_t size) {
    // malloc(0) may return null, which operator new would take for a failure.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr || !g_heapCounting.load(std::memory_order_relaxed)) return block;
    const int64_t bytes = static_cast<int64_t>(malloc_usable_size(block));
    const int64_t live = g_heapLive.fetch_add(bytes) + bytes;
    int64_t peak = g_heapPeak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this or another thread has stored a
    // value at least as high.
    while (live > peak && !g_heapPeak.compare_exchange_weak(peak, live)) {
    }
    return block;
}

// Not inlined: the compiler would see free() meet a pointer from new.
__attribute__((noinline)) void CountedFree(void* block) {
    if (block == nullptr) return;
    // The size has to be read before free, and matches what CountedAllocate added for the block.
    if (g_heapCounting.load(std::memory_order_relaxed))
        g_heapLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)));
    std::free(block);
}

}  // namespace

namespace vexbench {

int64_t PeakHeap(const std::function<void()>& fn) {
    g_heapLive.store(0);
    g_heapPeak.store(0);
    g_heapCounting.store(true);
    fn();
    g_heapCounting.store(false);
    return g_heapPeak.load();
}

}  // namespace vexbench

// The other forms of new and delete of the standard library end in these.
void* operator new(size_t size) {
    void* block = CountedAllocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAllocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedAllocate(size); }
void operator delete(void* block) noexcept { CountedFree(block); }
void operator delete[](void* block) noexcept { CountedFree(block); }
void operator delete(void* block, size_t) noexcept { CountedFree(block); }
void operator delete[](void* block, size_t) noexcept { CountedFree(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { CountedFree(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { CountedFree(block); }
