// Cache-bypassing clearing and copying of rule buffer areas (non-temporal
// stores on x86, as wide as the processor has, chosen at run time), with
// plain memset and memcpy elsewhere.
#include "rules/zero_area.h"

#include <cstring>
#include <initializer_list>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define VEX_RB_STREAMING_STORES 1
#endif

namespace vex::rb {

#ifdef VEX_RB_STREAMING_STORES
namespace {

// The bytes from `place` to the first address aligned to `width` (a power
// of two), at most `size`.
size_t HeadBytes(const uint8_t* place, size_t size, size_t width) {
    const size_t head = (width - (reinterpret_cast<uintptr_t>(place) & (width - 1))) & (width - 1);
    return head < size ? head : size;
}

// The bytes before the first aligned store and after the last whole line,
// plainly: a copy from `from`, or zeros when it is null.
void PlainPart(uint8_t* place, const uint8_t* from, size_t size) {
    if (from)
        std::memcpy(place, from, size);
    else
        std::memset(place, 0, size);
}

// Each path stores a line (64 bytes) at a time from the first address
// aligned to its store's width; a copy's source may lie at any alignment.

__attribute__((target("sse2"))) void StreamSse2(uint8_t* place, const uint8_t* from, size_t size) {
    const size_t head = HeadBytes(place, size, 16);
    PlainPart(place, from, head);
    place += head, size -= head;
    if (from) {
        from += head;
        for (; size >= 64; size -= 64, place += 64, from += 64)
            for (size_t at = 0; at < 64; at += 16)
                _mm_stream_si128(reinterpret_cast<__m128i*>(place + at),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at)));
    } else {
        const __m128i zero = _mm_setzero_si128();
        for (; size >= 64; size -= 64, place += 64)
            for (size_t at = 0; at < 64; at += 16) _mm_stream_si128(reinterpret_cast<__m128i*>(place + at), zero);
    }
    PlainPart(place, from, size);
}

__attribute__((target("avx"))) void StreamAvx(uint8_t* place, const uint8_t* from, size_t size) {
    const size_t head = HeadBytes(place, size, 32);
    PlainPart(place, from, head);
    place += head, size -= head;
    if (from) {
        from += head;
        for (; size >= 64; size -= 64, place += 64, from += 64) {
            _mm256_stream_si256(reinterpret_cast<__m256i*>(place),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
            _mm256_stream_si256(reinterpret_cast<__m256i*>(place + 32),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32)));
        }
    } else {
        const __m256i zero = _mm256_setzero_si256();
        for (; size >= 64; size -= 64, place += 64) {
            _mm256_stream_si256(reinterpret_cast<__m256i*>(place), zero);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(place + 32), zero);
        }
    }
    PlainPart(place, from, size);
}

__attribute__((target("avx512f"))) void StreamAvx512(uint8_t* place, const uint8_t* from, size_t size) {
    const size_t head = HeadBytes(place, size, 64);
    PlainPart(place, from, head);
    place += head, size -= head;
    if (from) {
        from += head;
        for (; size >= 64; size -= 64, place += 64, from += 64)
            _mm512_stream_si512(reinterpret_cast<__m512i*>(place), _mm512_loadu_si512(from));
    } else {
        const __m512i zero = _mm512_setzero_si512();
        for (; size >= 64; size -= 64, place += 64) _mm512_stream_si512(reinterpret_cast<__m512i*>(place), zero);
    }
    PlainPart(place, from, size);
}

__attribute__((target("sse2"))) void StreamFence() { _mm_sfence(); }

bool Supports(StorePath path) {
    __builtin_cpu_init();
    switch (path) {
        case StorePath::kPlain:
            return true;
        case StorePath::kSse2:
            return __builtin_cpu_supports("sse2") != 0;
        case StorePath::kAvx:
            return __builtin_cpu_supports("avx") != 0;
        case StorePath::kAvx512:
            return __builtin_cpu_supports("avx512f") != 0;
    }
    return false;
}

StorePath Widest() {
    for (StorePath path : {StorePath::kAvx512, StorePath::kAvx, StorePath::kSse2})
        if (Supports(path)) return path;
    return StorePath::kPlain;
}

const StorePath kWidest = Widest();

// A zeroing (`from` null) or a copy along `path`.
void Stream(StorePath path, uint8_t* place, const uint8_t* from, size_t size) {
    switch (HasStorePath(path) ? path : StorePath::kPlain) {
        case StorePath::kAvx512:
            return StreamAvx512(place, from, size);
        case StorePath::kAvx:
            return StreamAvx(place, from, size);
        case StorePath::kSse2:
            return StreamSse2(place, from, size);
        case StorePath::kPlain:
            break;
    }
    PlainPart(place, from, size);
}

}  // namespace

bool HasStorePath(StorePath path) {
    static const bool has[] = {true, Supports(StorePath::kSse2), Supports(StorePath::kAvx),
                               Supports(StorePath::kAvx512)};
    return has[static_cast<size_t>(path)];
}

void ZeroAreaAlong(StorePath path, uint8_t* place, size_t size) { Stream(path, place, nullptr, size); }

void StreamCopyAlong(StorePath path, uint8_t* place, const uint8_t* from, size_t size) {
    Stream(path, place, from, size);
}

void ZeroArea(uint8_t* place, size_t size) { Stream(kWidest, place, nullptr, size); }

void StreamCopy(uint8_t* place, const uint8_t* from, size_t size) { Stream(kWidest, place, from, size); }

void FinishZeroing() {
    if (kWidest != StorePath::kPlain) StreamFence();
}

#else

bool HasStorePath(StorePath path) { return path == StorePath::kPlain; }
void ZeroAreaAlong(StorePath, uint8_t* place, size_t size) { std::memset(place, 0, size); }
void StreamCopyAlong(StorePath, uint8_t* place, const uint8_t* from, size_t size) { std::memcpy(place, from, size); }
void ZeroArea(uint8_t* place, size_t size) { std::memset(place, 0, size); }
void StreamCopy(uint8_t* place, const uint8_t* from, size_t size) { std::memcpy(place, from, size); }
void FinishZeroing() {}

#endif

}  // namespace vex::rb
