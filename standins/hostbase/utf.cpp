#include "utf.h"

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

// Two passes over the source: the first checks it and counts the units,
// the second writes them; nothing is written unless all of it fits.
Conversion Utf16ToUtf8(const char16_t* text, size_t length, char* destination, size_t capacity, size_t* needed) {
    size_t units = 0;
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
    *needed = units;
    if (capacity < units) return Conversion::kTooSmall;
    auto* out = reinterpret_cast<unsigned char*>(destination);
    for (size_t i = 0; i < length; ++i) {
        const char32_t u = text[i];
        if (u < 0x80) {
            *out++ = static_cast<unsigned char>(u);
        } else if (u < 0x800) {
            *out++ = static_cast<unsigned char>(0xC0 | (u >> 6));
            *out++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
        } else if (u >= 0xD800 && u <= 0xDFFF) {  // a high surrogate: the pair checked above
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
