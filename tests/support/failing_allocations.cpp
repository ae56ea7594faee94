#include "failing_allocations.h"

#include <cstdlib>
#include <new>

namespace vextest {

std::atomic<long> gAllocationsLeft{-1};

namespace {

std::atomic<long> gLive{0};

void* Allocate(std::size_t size) {
    if (gAllocationsLeft.load() >= 0 && gAllocationsLeft.fetch_sub(1) == 0) return nullptr;
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block) ++gLive;
    return block;
}

void Release(void* block) {
    if (block == nullptr) return;
    --gLive;
    std::free(block);
}

}  // namespace

long LiveAllocations() { return gLive.load(); }

}  // namespace vextest

// The replacements below pair malloc with free throughout.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (void* p = vextest::Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return vextest::Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return vextest::Allocate(size); }
void operator delete(void* p) noexcept { vextest::Release(p); }
void operator delete[](void* p) noexcept { vextest::Release(p); }
void operator delete(void* p, std::size_t) noexcept { vextest::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { vextest::Release(p); }
