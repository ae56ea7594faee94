// Cache-bypassing clearing and copying of rule buffer areas (SSE2 non-temporal stores on
// x86), with plain memset elsewhere or on a processor without SSE2.
#include "rules/zero_area.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#define VEX_RB_STREAMING_STORES 1
#endif

namespace vex::rb {

#ifdef VEX_RB_STREAMING_STORES
namespace {

bool HaveStreamingStores() {
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse2") != 0;
    }();
    return have;
}

__attribute__((target("sse2"))) void StreamZero(uint8_t* place, size_t size) {
    for (; size && (reinterpret_cast<uintptr_t>(place) & 15); --size) *place++ = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; size >= 64; size -= 64, place += 64) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(place), zero);
        _mm_stream_si128(reinterpret_cast<__m128i*>(place + 16), zero);
        _mm_stream_si128(reinterpret_cast<__m128i*>(place + 32), zero);
        _mm_stream_si128(reinterpret_cast<__m128i*>(place + 48), zero);
    }
    std::memset(place, 0, size);
}

__attribute__((target("sse2"))) void StreamCopyAligned(uint8_t* place, const uint8_t* from, size_t size) {
    for (; size && (reinterpret_cast<uintptr_t>(place) & 15); --size) *place++ = *from++;
    for (; size >= 64; size -= 64, place += 64, from += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(place), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(place + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(place + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(place + 48), d);
    }
    std::memcpy(place, from, size);
}

__attribute__((target("sse2"))) void StreamFence() { _mm_sfence(); }

}  // namespace
#endif

void ZeroArea(uint8_t* place, size_t size) {
#ifdef VEX_RB_STREAMING_STORES
    if (HaveStreamingStores()) {
        StreamZero(place, size);
        return;
    }
#endif
    std::memset(place, 0, size);
}

void StreamCopy(uint8_t* place, const uint8_t* from, size_t size) {
#ifdef VEX_RB_STREAMING_STORES
    if (HaveStreamingStores()) {
        StreamCopyAligned(place, from, size);
        return;
    }
#endif
    std::memcpy(place, from, size);
}

void FinishZeroing() {
#ifdef VEX_RB_STREAMING_STORES
    if (HaveStreamingStores()) StreamFence();
#endif
}

}  // namespace vex::rb
