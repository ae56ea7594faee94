// Little-endian field access at byte offsets of a rule buffer.  The buffer
// is never cast to a structure: each field is copied in or out with memcpy
// of a fixed-width integer, so alignment and compiler padding play no part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#define VEX_RB_STREAMING_STORES 1
#endif

#include "rules/rule_buffer_layout.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the rule buffer code assumes a little-endian host"
#endif

namespace vex::rb {

template <typename T>
inline T Load(const uint8_t* base, uint32_t offset) {
    T value;
    std::memcpy(&value, base + offset, sizeof(T));
    return value;
}

template <typename T>
inline void Store(uint8_t* base, uint32_t offset, T value) {
    std::memcpy(base + offset, &value, sizeof(T));
}

#ifdef VEX_RB_STREAMING_STORES
inline bool HaveStreamingStores() {
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse2") != 0;
    }();
    return have;
}

__attribute__((target("sse2"))) inline void StreamZero(uint8_t* place, size_t size) {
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

__attribute__((target("sse2"))) inline void StreamFence() { _mm_sfence(); }
#endif

// Zeroes a large area of the buffer (the unused log slots: most of every
// block).  Where the processor has them, stores that bypass the cache do it:
// the area is not read again by the writer, and ordinary stores would first
// fetch every line from memory.  FinishZeroing orders these stores before
// the buffer is handed on.
inline void ZeroArea(uint8_t* place, size_t size) {
#ifdef VEX_RB_STREAMING_STORES
    if (HaveStreamingStores()) {
        StreamZero(place, size);
        return;
    }
#endif
    std::memset(place, 0, size);
}

inline void FinishZeroing() {
#ifdef VEX_RB_STREAMING_STORES
    if (HaveStreamingStores()) StreamFence();
#endif
}

// The 64-bit form of an address in this process: a 32-bit pointer is
// sign-extended (0x80000000 becomes 0xFFFFFFFF80000000).
inline uint64_t AddressField(const void* place) {
    return static_cast<uint64_t>(static_cast<int64_t>(reinterpret_cast<intptr_t>(place)));
}

// Block size from the counts and the log capacity of a RuleRecord, in 64
// bits so that a sum of blocks never wraps.
inline uint64_t BlockSize64(const uint8_t* record) {
    return uint64_t{VEX_RR_SIZE} + uint64_t{VEX_MAC_RECORD_SIZE} * record[VEX_RR_MAC_COUNT] +
           uint64_t{VEX_IP_RECORD_SIZE} * record[VEX_RR_IP_COUNT] +
           uint64_t{VEX_PORT_RECORD_SIZE} * record[VEX_RR_PORT_COUNT] +
           uint64_t{VEX_PAYLOAD_RECORD_SIZE} * record[VEX_RR_PAYLOAD_COUNT] +
           uint64_t{VEX_DOMAIN_SLOT_SIZE} * record[VEX_RR_DOMAIN_COUNT] +
           uint64_t{VEX_LOG_RECORD_SIZE} * record[VEX_RR_LOG_CAPACITY];
}

}  // namespace vex::rb
