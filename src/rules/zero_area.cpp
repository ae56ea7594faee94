// Cache-bypassing clearing and copying of rule buffer areas (non-temporal
// stores on x86, as wide as the processor has, chosen at run time), with
// plain memset and memcpy elsewhere.
#include "rules/zero_area.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define VEX_RB_STREAMING_STORES 1
#endif

namespace vex::rb {

#ifdef VEX_RB_STREAMING_STORES
namespace {

// The bytes before the first line (64-byte aligned address) and after the
// last whole one, plainly: a copy from `from`, or zeros when it is null.
void PlainPart(uint8_t* place, const uint8_t* from, size_t size) {
    if (from)
        std::memcpy(place, from, size);
    else
        std::memset(place, 0, size);
}

// A clearing's source: the same 64 zeros for every line.
alignas(64) constexpr uint8_t kZeroLine[64] = {};

// Each path stores `lines` whole lines at `place` (64-byte aligned) from
// `from`, which moves on by `step` bytes a line (0: the same line again) and
// may lie at any alignment.

__attribute__((target("sse2"))) void LinesSse2(uint8_t* place, const uint8_t* from, size_t step, size_t lines) {
    for (; lines; --lines, place += 64, from += step)
        for (size_t at = 0; at < 64; at += 16)
            _mm_stream_si128(reinterpret_cast<__m128i*>(place + at),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at)));
}

__attribute__((target("avx"))) void LinesAvx(uint8_t* place, const uint8_t* from, size_t step, size_t lines) {
    for (; lines; --lines, place += 64, from += step)
        for (size_t at = 0; at < 64; at += 32)
            _mm256_stream_si256(reinterpret_cast<__m256i*>(place + at),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + at)));
}

__attribute__((target("avx512f"))) void LinesAvx512(uint8_t* place, const uint8_t* from, size_t step,
                                                    size_t lines) {
    for (; lines; --lines, place += 64, from += step)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(place), _mm512_loadu_si512(from));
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

// A clearing (`from` null) or a copy along `path`, which the processor has:
// the whole lines between a plain head and tail by the path's stores.
void Stream(StorePath path, uint8_t* place, const uint8_t* from, size_t size) {
    if (path == StorePath::kPlain) return PlainPart(place, from, size);
    const size_t head = std::min<size_t>(size, (64 - (reinterpret_cast<uintptr_t>(place) & 63)) & 63);
    PlainPart(place, from, head);
    place += head, size -= head;
    if (from) from += head;
    const size_t lines = size / 64;
    const uint8_t* const source = from ? from : kZeroLine;
    const size_t step = from ? 64 : 0;
    if (path == StorePath::kAvx512)
        LinesAvx512(place, source, step, lines);
    else if (path == StorePath::kAvx)
        LinesAvx(place, source, step, lines);
    else
        LinesSse2(place, source, step, lines);
    place += 64 * lines, size -= 64 * lines;
    if (from) from += 64 * lines;
    PlainPart(place, from, size);
}

StorePath Widest() {
    for (StorePath path : {StorePath::kAvx512, StorePath::kAvx, StorePath::kSse2})
        if (HasStorePath(path)) return path;
    return StorePath::kPlain;
}

// Until it is set (a clearing made while static objects are built), plain.
const StorePath kWidest = Widest();

}  // namespace

bool HasStorePath(StorePath path) {
    static const bool has[] = {true, Supports(StorePath::kSse2), Supports(StorePath::kAvx),
                               Supports(StorePath::kAvx512)};
    return has[static_cast<size_t>(path)];
}

void ZeroAreaAlong(StorePath path, uint8_t* place, size_t size) {
    Stream(HasStorePath(path) ? path : StorePath::kPlain, place, nullptr, size);
}

void StreamCopyAlong(StorePath path, uint8_t* place, const uint8_t* from, size_t size) {
    Stream(HasStorePath(path) ? path : StorePath::kPlain, place, from, size);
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
