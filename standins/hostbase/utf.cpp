#include "utf.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#include <tmmintrin.h>
#define VEX_UTF_SHUFFLES 1
#include <immintrin.h>
#define VEX_UTF_COMPRESS 1
// The instruction sets of the compressing path, chosen at run time like
// SSSE3; the i686 build has it too (GCC realigns the stack of a function
// that keeps 64-byte vectors there).
#define VEX_UTF_COMPRESS_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi2,popcnt"
#endif

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the converter's word stores assume a little-endian host"
#endif

namespace vex::hbstandin {
namespace {

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Length of the well-formed UTF-8 sequence at s, or 0.
size_t SequenceLength(const unsigned char* s, size_t left) {
    const unsigned char lead = s[0];
    if (lead < 0x80) return 1;
    size_t length;
    char32_t c, minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, c = lead & 0x07;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((s[k] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (s[k] & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

bool IsWellFormedUtf16(const char16_t* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (IsHigh(text[i]) && i + 1 < length && IsLow(text[i + 1]))
            ++i;
        else if (IsHigh(text[i]) || IsLow(text[i]))
            return false;
    }
    return true;
}

bool IsWellFormedUtf8(const char* text, size_t length) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < length;) {
        const size_t used = SequenceLength(s + i, length - i);
        if (used == 0) return false;
        i += used;
    }
    return true;
}

// Units of UTF-8 for UTF-16 text; false when there is a surrogate in it.
// No branch per unit, so the compiler makes it a vector loop.
bool CountWithoutSurrogates(const char16_t* text, size_t length, size_t* units) {
    size_t count = length;
    unsigned surrogates = 0;
    for (size_t i = 0; i < length; ++i) {
        const char16_t u = text[i];
        count += static_cast<size_t>(u >= 0x80) + static_cast<size_t>(u >= 0x800);
        surrogates |= static_cast<unsigned>((u & 0xF800) == 0xD800);
    }
    *units = count;
    return surrogates == 0;
}

namespace {

// The UTF-8 bytes of a unit that is not a surrogate, the first in the low
// byte, and how many there are; chosen without a branch.
inline uint32_t EncodeBmp(uint32_t u, size_t* count) {
    const uint32_t two = (0xC0 | (u >> 6)) | ((0x80 | (u & 0x3F)) << 8);
    const uint32_t three = (0xE0 | (u >> 12)) | ((0x80 | ((u >> 6) & 0x3F)) << 8) | ((0x80 | (u & 0x3F)) << 16);
    const uint32_t atLeast2 = 0u - static_cast<uint32_t>(u >= 0x80);   // all ones or zero
    const uint32_t atLeast3 = 0u - static_cast<uint32_t>(u >= 0x800);
    *count = 1 + (atLeast2 & 1) + (atLeast3 & 1);
    return (u & ~atLeast2) | (two & atLeast2 & ~atLeast3) | (three & atLeast3);
}

// Writes the UTF-8 of `length` units, one unit or a surrogate pair at a
// time; `out` has room for all of it.
unsigned char* WriteEach(const char16_t* text, size_t length, unsigned char* out) {
    for (size_t i = 0; i < length; ++i) {
        const char32_t u = text[i];
        if (u < 0x80) {
            *out++ = static_cast<unsigned char>(u);
        } else if (u < 0x800) {
            *out++ = static_cast<unsigned char>(0xC0 | (u >> 6));
            *out++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            const char32_t c = 0x10000 + ((u - 0xD800) << 10) + (text[++i] - 0xDC00);
            *out++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *out++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            *out++ = static_cast<unsigned char>(0xE0 | (u >> 12));
            *out++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

#ifdef VEX_UTF_SHUFFLES
// The UTF-8 bytes of four units that are not surrogates, one unit to a
// 32-bit lane (the first byte lowest), and which units take at least two
// and three bytes (lanes of all ones).
__attribute__((target("sse2"), always_inline)) inline void EncodeFour(__m128i u, __m128i& bytes, __m128i& atLeast2,
                                                                     __m128i& atLeast3) {
    const __m128i low6 = _mm_and_si128(u, _mm_set1_epi32(0x3F));
    const __m128i mid6 = _mm_and_si128(_mm_srli_epi32(u, 6), _mm_set1_epi32(0x3F));
    const __m128i two =
        _mm_or_si128(_mm_or_si128(_mm_srli_epi32(u, 6), _mm_slli_epi32(low6, 8)), _mm_set1_epi32(0x80C0));
    const __m128i three = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(u, 12), _mm_slli_epi32(mid6, 8)),
                                       _mm_or_si128(_mm_slli_epi32(low6, 16), _mm_set1_epi32(0x8080E0)));
    atLeast2 = _mm_cmpgt_epi32(u, _mm_set1_epi32(0x7F));
    atLeast3 = _mm_cmpgt_epi32(u, _mm_set1_epi32(0x7FF));
    bytes = _mm_or_si128(
        _mm_or_si128(_mm_andnot_si128(atLeast2, u), _mm_andnot_si128(atLeast3, _mm_and_si128(two, atLeast2))),
        _mm_and_si128(three, atLeast3));
}

// Byte shuffles that pack the lanes of EncodeFour into one run of bytes,
// by the 8-bit index (lanes of at least two bytes) | (lanes of three) << 4,
// and the length of the run.
struct Packing {
    uint8_t shuffle[256][16];
    uint8_t length[256];
};

constexpr Packing MakePacking() {
    Packing packing{};
    for (int index = 0; index < 256; ++index) {
        int at = 0;
        for (int lane = 0; lane < 4; ++lane) {
            const int count = 1 + ((index >> lane) & 1) + ((index >> (lane + 4)) & 1);
            for (int k = 0; k < count; ++k) packing.shuffle[index][at++] = static_cast<uint8_t>(4 * lane + k);
        }
        packing.length[index] = static_cast<uint8_t>(at);
        for (; at < 16; ++at) packing.shuffle[index][at] = 0x80;  // a zero byte
    }
    return packing;
}

alignas(16) constexpr Packing kPacking = MakePacking();

// Byte shuffles that move a vector's bytes down by k (the 16 at
// kShiftDown + k), zeros shifted in.
alignas(16) constexpr unsigned char kShiftDown[32] = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// Copies n <= 24 bytes with a few overlapping fixed-size moves.
inline void CopyShort(unsigned char* to, const unsigned char* from, size_t n) {
    if (n >= 8) {
        uint64_t a, b, c;
        std::memcpy(&a, from, 8);
        std::memcpy(&b, from + n - 8, 8);
        if (n > 16) {
            std::memcpy(&c, from + 8, 8);
            std::memcpy(to + 8, &c, 8);
        }
        std::memcpy(to, &a, 8);
        std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + n - 4, 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + n - 4, &b, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// The whole text, eight units at a time: eight ASCII units as one 8-byte
// store; else each four units' bytes packed by one shuffle and stored as 16
// bytes (the bytes past their own are written over by the next store).
// Where the stores would run past the text (its last units), the packed
// bytes go to a small buffer and only the text's own are copied out; the
// last units, fewer than eight, are padded with zero units, whose bytes
// come after theirs and are left out.
__attribute__((target("ssse3"))) void WriteByShuffles(const char16_t* text, size_t length, unsigned char* out,
                                                      const unsigned char* end) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i nonAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
    for (size_t i = 0; i < length;) {
        const size_t take = length - i < 8 ? length - i : 8;
        __m128i units8;
        if (take == 8) {
            units8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        } else if (length >= 8) {
            // The last eight units of the text, moved down over the ones
            // done already, zeros shifted in.
            units8 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + length - 8)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShiftDown + 16 - 2 * take)));
        } else {
            alignas(16) unsigned char padded[16] = {};
            CopyShort(padded, reinterpret_cast<const unsigned char*>(text + i), 2 * take);
            units8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded));
        }
        alignas(16) unsigned char spill[32];
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units8, nonAscii), zero)) == 0xFFFF) {
            const __m128i bytes = _mm_packus_epi16(units8, units8);
            if (take == 8 && end - out >= 8) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
            } else {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(spill), bytes);
                CopyShort(out, spill, take);
            }
            out += take;
            i += take;
            continue;
        }
        __m128i bytesLow, twoLow, threeLow, bytesHigh, twoHigh, threeHigh;
        EncodeFour(_mm_unpacklo_epi16(units8, zero), bytesLow, twoLow, threeLow);
        EncodeFour(_mm_unpackhi_epi16(units8, zero), bytesHigh, twoHigh, threeHigh);
        const int low = _mm_movemask_ps(_mm_castsi128_ps(twoLow)) | (_mm_movemask_ps(_mm_castsi128_ps(threeLow)) << 4);
        const int high =
            _mm_movemask_ps(_mm_castsi128_ps(twoHigh)) | (_mm_movemask_ps(_mm_castsi128_ps(threeHigh)) << 4);
        const size_t first = kPacking.length[low];
        const size_t bytes = first + kPacking.length[high] - (8 - take);  // the padding's bytes left out
        const __m128i packedLow =
            _mm_shuffle_epi8(bytesLow, _mm_load_si128(reinterpret_cast<const __m128i*>(kPacking.shuffle[low])));
        const __m128i packedHigh =
            _mm_shuffle_epi8(bytesHigh, _mm_load_si128(reinterpret_cast<const __m128i*>(kPacking.shuffle[high])));
        if (static_cast<size_t>(end - out) >= first + 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packedLow);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + first), packedHigh);
        } else {
            // Each half read back from its own store (a load across two
            // stores waits for both to reach the cache).
            _mm_storeu_si128(reinterpret_cast<__m128i*>(spill), packedLow);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(spill + 16), packedHigh);
            const size_t fromLow = first < bytes ? first : bytes;  // the padding's bytes come last
            CopyShort(out, spill, fromLow);
            CopyShort(out + fromLow, spill + 16, bytes - fromLow);
        }
        out += bytes;
        i += take;
    }
}

// Masks of the last k of eight 16-bit lanes: the 16 bytes at kLastLanes + 2k.
constexpr unsigned char kLastLanes[32] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// CountWithoutSurrogates eight units at a time: per lane, minus one for a
// unit below 0x80 and one for a unit below 0x800 from three each.
__attribute__((target("sse2"))) bool CountByVectors(const char16_t* text, size_t length, size_t* units) {
    const __m128i below80 = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i below800 = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
    const __m128i zero = _mm_setzero_si128();
    size_t count = 3 * length;
    __m128i surrogates = zero;
    size_t i = 0;
    while (i + 8 <= length) {
        // At most 2 x 8192 from each 16-bit lane, so they do not overflow.
        __m128i less = zero;
        for (size_t round = 0; round < 8192 && i + 8 <= length; ++round, i += 8) {
            const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
            const __m128i high5 = _mm_and_si128(u, below800);
            less = _mm_add_epi16(less, _mm_cmpeq_epi16(_mm_and_si128(u, below80), zero));
            less = _mm_add_epi16(less, _mm_cmpeq_epi16(high5, zero));
            surrogates = _mm_or_si128(surrogates, _mm_cmpeq_epi16(high5, surrogate));
        }
        __m128i sum = _mm_madd_epi16(less, _mm_set1_epi16(1));  // four 32-bit sums, each <= 0
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
        count -= static_cast<size_t>(-_mm_cvtsi128_si32(sum));
    }
    unsigned rest = 0;
    if (i < length && length >= 8) {
        // The last units: the text's last eight, those counted already
        // masked off.
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + length - 8));
        const __m128i fresh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastLanes + 2 * (length - i)));
        const __m128i high5 = _mm_and_si128(u, below800);
        __m128i less = _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(u, below80), zero), fresh);
        less = _mm_add_epi16(less, _mm_and_si128(_mm_cmpeq_epi16(high5, zero), fresh));
        surrogates = _mm_or_si128(surrogates, _mm_and_si128(_mm_cmpeq_epi16(high5, surrogate), fresh));
        __m128i sum = _mm_madd_epi16(less, _mm_set1_epi16(1));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
        count -= static_cast<size_t>(-_mm_cvtsi128_si32(sum));
        i = length;
    }
    for (; i < length; ++i) {
        const char16_t u = text[i];
        count -= static_cast<size_t>(u < 0x80) + static_cast<size_t>(u < 0x800);
        rest |= static_cast<unsigned>((u & 0xF800) == 0xD800);
    }
    *units = count;
    return _mm_movemask_epi8(surrogates) == 0 && rest == 0;
}

bool HaveShuffles() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}

const bool kHaveShuffles = HaveShuffles();
#endif

#ifdef VEX_UTF_COMPRESS
// GCC 12 takes the undefined vectors inside its AVX-512 shift and widening
// intrinsics for uninitialised ones.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The low n bits, n <= 64.
inline uint64_t LowBits(size_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// CountWithoutSurrogates 32 units at a time; the last ones by a masked
// load, whose lanes past the text read as zero units and count nothing.
__attribute__((target(VEX_UTF_COMPRESS_TARGET))) bool CountByMasks(const char16_t* text, size_t length,
                                                                    size_t* units) {
    const __m512i at80 = _mm512_set1_epi16(0x80);
    const __m512i at800 = _mm512_set1_epi16(0x800);
    const __m512i high5 = _mm512_set1_epi16(static_cast<short>(0xF800));
    const __m512i surrogate = _mm512_set1_epi16(static_cast<short>(0xD800));
    size_t count = length;
    uint32_t surrogates = 0;
    for (size_t i = 0; i < length; i += 32) {
        const size_t take = length - i < 32 ? length - i : 32;
        const __m512i u = _mm512_maskz_loadu_epi16(_cvtu32_mask32(static_cast<uint32_t>(LowBits(take))), text + i);
        count += static_cast<size_t>(__builtin_popcount(_cvtmask32_u32(_mm512_cmpge_epu16_mask(u, at80))));
        count += static_cast<size_t>(__builtin_popcount(_cvtmask32_u32(_mm512_cmpge_epu16_mask(u, at800))));
        surrogates |= _cvtmask32_u32(_mm512_cmpeq_epi16_mask(_mm512_and_si512(u, high5), surrogate));
    }
    *units = count;
    return surrogates == 0;
}

// The UTF-8 of sixteen units that are not surrogates, `take` of them part
// of the text (the lanes past them zero units): each unit's bytes in a
// 32-bit lane (as EncodeFour), those that belong to the text chosen by a
// mask (the first of each of its units, and the others that are not zero:
// no second or third byte of a sequence is), packed to the low end by one
// byte compression; *count of them.
__attribute__((target(VEX_UTF_COMPRESS_TARGET), always_inline)) inline __m512i
EncodeSixteen(__m256i units, size_t take, size_t* count) {
    const __m512i six = _mm512_set1_epi32(0x3F);
    const __m512i u = _mm512_cvtepu16_epi32(units);
    const __m512i low6 = _mm512_and_si512(u, six);
    const __m512i mid6 = _mm512_and_si512(_mm512_srli_epi32(u, 6), six);
    const __m512i two = _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(u, 6), _mm512_slli_epi32(low6, 8)),
                                        _mm512_set1_epi32(0x80C0));
    const __m512i three = _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(u, 12), _mm512_slli_epi32(mid6, 8)),
                                          _mm512_or_si512(_mm512_slli_epi32(low6, 16), _mm512_set1_epi32(0x8080E0)));
    const __mmask16 atLeast2 = _mm512_cmpge_epu32_mask(u, _mm512_set1_epi32(0x80));
    const __mmask16 atLeast3 = _mm512_cmpge_epu32_mask(u, _mm512_set1_epi32(0x800));
    const __m512i bytes = _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(u, atLeast2, two), atLeast3, three);
    const uint64_t keep =
        _cvtmask64_u64(_mm512_test_epi8_mask(bytes, bytes)) | (UINT64_C(0x1111111111111111) & LowBits(4 * take));
    *count = static_cast<size_t>(__builtin_popcountll(keep));
    return _mm512_maskz_compress_epi8(_cvtu64_mask64(keep), bytes);
}

// Stores the low n bytes of `bytes` at out, nothing past them.
__attribute__((target(VEX_UTF_COMPRESS_TARGET), always_inline)) inline void StoreFirst(unsigned char* out,
                                                                                       __m512i bytes, size_t n) {
    _mm512_mask_storeu_epi8(out, _cvtu64_mask64(LowBits(n)), bytes);
}

// The whole text, sixteen units at a time (EncodeSixteen), each run of
// bytes stored under a mask of its length; the last units come in by a
// masked load.
__attribute__((target(VEX_UTF_COMPRESS_TARGET))) void WriteByCompression(const char16_t* text, size_t length,
                                                                          unsigned char* out) {
    for (size_t i = 0; i < length; i += 16) {
        const size_t take = length - i < 16 ? length - i : 16;
        size_t count;
        const __m512i packed = EncodeSixteen(
            _mm256_maskz_loadu_epi16(_cvtu32_mask16(static_cast<uint32_t>(LowBits(take))), text + i), take, &count);
        StoreFirst(out, packed, count);
        out += count;
    }
}

// A text of at most 32 units from one masked load: checked, counted and
// written from the registers, both halves worked out whatever the length
// (no branch on it).  False when it holds a surrogate, and nothing done.
__attribute__((target(VEX_UTF_COMPRESS_TARGET))) bool ConvertShortByCompression(const char16_t* text, size_t length,
                                                                                 char* destination,
                                                                                 size_t capacity, size_t* needed,
                                                                                 Conversion* done) {
    const __m512i units =
        _mm512_maskz_loadu_epi16(_cvtu32_mask32(static_cast<uint32_t>(LowBits(length))), text);
    if (_cvtmask32_u32(_mm512_cmpeq_epi16_mask(_mm512_and_si512(units, _mm512_set1_epi16(static_cast<short>(0xF800))),
                                               _mm512_set1_epi16(static_cast<short>(0xD800)))) != 0)
        return false;
    size_t first, second;
    const __m512i low = EncodeSixteen(_mm512_castsi512_si256(units), length < 16 ? length : 16, &first);
    const __m512i high = EncodeSixteen(_mm512_extracti64x4_epi64(units, 1), length > 16 ? length - 16 : 0, &second);
    const size_t total = first + second;
    *needed = total;
    if (capacity < total) {
        *done = Conversion::kTooSmall;
        return true;
    }
    auto* out = reinterpret_cast<unsigned char*>(destination);
    StoreFirst(out, low, first);
    StoreFirst(out + first, high, second);
    if (capacity > total) destination[total] = 0;
    *done = Conversion::kDone;
    return true;
}

bool HaveCompression() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2") &&
           __builtin_cpu_supports("popcnt");
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

const bool kHaveCompression = HaveCompression();
#endif

// Writes the UTF-8 of text without surrogates into exactly `units` bytes
// at `out`, along `path`.  With AVX-512 VBMI2 all of it by compression
// (WriteByCompression), with SSSE3 by shuffles (WriteByShuffles); else, while four bytes of room are left,
// a unit's bytes go out as one 4-byte store (the bytes past its own are
// written over by the units after it, all inside the text), and four ASCII
// units as one; with SSE2 the bytes of eight units are worked out at once
// first.  The last few units go out one byte at a time, so nothing past
// the text is touched.
void WriteWithoutSurrogates(const char16_t* text, size_t length, unsigned char* out, size_t units, Utf8Path path) {
    if (path == Utf8Path::kEach) {
        WriteEach(text, length, out);
        return;
    }
    unsigned char* const end = out + units;
    size_t i = 0;
#ifdef VEX_UTF_COMPRESS
    if (path == Utf8Path::kCompress) {
        WriteByCompression(text, length, out);
        return;
    }
#endif
#ifdef VEX_UTF_SHUFFLES
    if (path == Utf8Path::kShuffles) {
        WriteByShuffles(text, length, out, end);
        return;
    }
#endif
#ifdef __SSE2__
    // Eight units at a time: in vector registers, each unit's bytes and
    // their number (in the top byte, written over by the next unit), then
    // one 4-byte store per unit, while the last store of the eight stays
    // inside the text.
    const __m128i zero = _mm_setzero_si128();
    while (path != Utf8Path::kWords && i + 8 <= length) {
        const __m128i units8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        __m128i halves[2] = {_mm_unpacklo_epi16(units8, zero), _mm_unpackhi_epi16(units8, zero)};
        __m128i counts = zero;
        for (__m128i& u : halves) {
            __m128i bytes, atLeast2, atLeast3;
            EncodeFour(u, bytes, atLeast2, atLeast3);
            const __m128i count = _mm_sub_epi32(_mm_sub_epi32(_mm_set1_epi32(1), atLeast2), atLeast3);
            counts = _mm_add_epi32(counts, count);
            u = _mm_or_si128(bytes, _mm_slli_epi32(count, 24));
        }
        counts = _mm_add_epi32(counts, _mm_shuffle_epi32(counts, 0x4E));
        counts = _mm_add_epi32(counts, _mm_shuffle_epi32(counts, 0xB1));
        const size_t total = static_cast<uint32_t>(_mm_cvtsi128_si32(counts));
        if (static_cast<size_t>(end - out) < total + 3) break;
        for (__m128i lanes : halves) {
            for (int k = 0; k < 4; ++k) {
                const uint32_t lane = static_cast<uint32_t>(_mm_cvtsi128_si32(lanes));
                std::memcpy(out, &lane, sizeof lane);
                out += lane >> 24;
                lanes = _mm_srli_si128(lanes, 4);
            }
        }
        i += 8;
    }
#endif
    while (i < length && end - out >= 4) {
        if (i + 4 <= length) {
            uint64_t four;
            std::memcpy(&four, text + i, sizeof four);
            if ((four & 0xFF80FF80FF80FF80u) == 0) {
                const uint32_t bytes = static_cast<uint32_t>((four & 0xFF) | ((four >> 8) & 0xFF00) |
                                                             ((four >> 16) & 0xFF0000) | ((four >> 24) & 0xFF000000));
                std::memcpy(out, &bytes, sizeof bytes);
                out += 4;
                i += 4;
                continue;
            }
        }
        size_t count;
        const uint32_t bytes = EncodeBmp(text[i++], &count);
        std::memcpy(out, &bytes, sizeof bytes);
        out += count;
    }
    WriteEach(text + i, length - i, out);
}

}  // namespace

bool HasUtf8Path(Utf8Path path) {
    switch (path) {
        case Utf8Path::kEach:
        case Utf8Path::kWords:
            return true;
        case Utf8Path::kSse2:
#ifdef __SSE2__
            return true;
#else
            return false;
#endif
        case Utf8Path::kShuffles:
#ifdef VEX_UTF_SHUFFLES
            return kHaveShuffles;
#else
            return false;
#endif
        case Utf8Path::kCompress:
#ifdef VEX_UTF_COMPRESS
            return kHaveCompression;
#else
            return false;
#endif
    }
    return false;
}

Conversion Utf16ToUtf8(const char16_t* text, size_t length, char* destination, size_t capacity, size_t* needed) {
#if defined(VEX_UTF_COMPRESS)
    const Utf8Path best = kHaveCompression ? Utf8Path::kCompress
                          : kHaveShuffles  ? Utf8Path::kShuffles
                                           : Utf8Path::kSse2;
#elif defined(VEX_UTF_SHUFFLES)
    const Utf8Path best = kHaveShuffles ? Utf8Path::kShuffles : Utf8Path::kSse2;
#else
    const Utf8Path best = Utf8Path::kSse2;
#endif
    return Utf16ToUtf8Along(best, text, length, destination, capacity, needed);
}

// Two passes over the source: the first checks it and counts the units
// (names are short, so the second finds them in the cache), the second
// writes them; nothing is written unless all of it fits.  Along the
// compressing path a text of at most 32 units (most names) takes one pass
// from one load instead.
Conversion Utf16ToUtf8Along(Utf8Path path, const char16_t* text, size_t length, char* destination, size_t capacity,
                            size_t* needed) {
    if (!HasUtf8Path(path)) path = Utf8Path::kWords;
#ifdef VEX_UTF_COMPRESS
    Conversion done;
    if (path == Utf8Path::kCompress && length <= 32 &&
        ConvertShortByCompression(text, length, destination, capacity, needed, &done))
        return done;
#endif
    size_t units = 0;
#if defined(VEX_UTF_COMPRESS)
    const bool plain = path == Utf8Path::kCompress   ? CountByMasks(text, length, &units)
                       : path == Utf8Path::kShuffles ? CountByVectors(text, length, &units)
                                                     : CountWithoutSurrogates(text, length, &units);
#elif defined(VEX_UTF_SHUFFLES)
    const bool plain = path == Utf8Path::kShuffles ? CountByVectors(text, length, &units)
                                                   : CountWithoutSurrogates(text, length, &units);
#else
    const bool plain = CountWithoutSurrogates(text, length, &units);
#endif
    if (!plain) {
        // Surrogates: each must be part of a pair, of 4 units.
        units = 0;
        for (size_t i = 0; i < length; ++i) {
            const char16_t u = text[i];
            if (u < 0x80) {
                units += 1;
            } else if (u < 0x800) {
                units += 2;
            } else if (IsHigh(u) && i + 1 < length && IsLow(text[i + 1])) {
                units += 4;
                ++i;
            } else if (IsHigh(u) || IsLow(u)) {
                *needed = 0;
                return Conversion::kIllFormed;
            } else {
                units += 3;
            }
        }
    }
    *needed = units;
    if (capacity < units) return Conversion::kTooSmall;
    auto* out = reinterpret_cast<unsigned char*>(destination);
    if (plain)
        WriteWithoutSurrogates(text, length, out, units, path);
    else
        WriteEach(text, length, out);
    if (capacity > units) destination[units] = 0;
    return Conversion::kDone;
}

Conversion Utf8ToUtf16(const char* text, size_t length, char16_t* destination, size_t capacity, size_t* needed) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t units = 0;
    for (size_t i = 0; i < length;) {
        if (s[i] < 0x80) {
            ++units;
            ++i;
            continue;
        }
        const size_t used = SequenceLength(s + i, length - i);
        if (used == 0) {
            *needed = 0;
            return Conversion::kIllFormed;
        }
        units += used == 4 ? 2 : 1;
        i += used;
    }
    *needed = units;
    if (capacity < units) return Conversion::kTooSmall;
    char16_t* out = destination;
    for (size_t i = 0; i < length;) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            *out++ = lead;
            ++i;
        } else if (lead < 0xE0) {
            *out++ = static_cast<char16_t>(((lead & 0x1F) << 6) | (s[i + 1] & 0x3F));
            i += 2;
        } else if (lead < 0xF0) {
            *out++ = static_cast<char16_t>(((lead & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
            i += 3;
        } else {
            const char32_t c = ((lead & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                               (s[i + 3] & 0x3F);
            *out++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            *out++ = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            i += 4;
        }
    }
    if (capacity > units) destination[units] = 0;
    return Conversion::kDone;
}

}  // namespace vex::hbstandin
