// Well-formedness tests of the stand-in text converter, which refuses what
// the platform layer's lenient conversion would patch with U+FFFD.
//
// Ill-formed are an unpaired surrogate in UTF-16; in UTF-8 a stray
// continuation byte, a truncated sequence, an overlong form, an encoded
// surrogate (ED A0..BF), a value above U+10FFFF and the bytes C0, C1,
// F5..FF.  Zero units are ordinary text.
#pragma once

#include <cstddef>

namespace vex::hbstandin {

bool IsWellFormedUtf16(const char16_t* text, size_t length);
bool IsWellFormedUtf8(const char* text, size_t length);

// Conversion of well-formed text straight into a caller's destination of
// `capacity` units.  kIllFormed: the source is ill-formed (*needed 0);
// kTooSmall: *needed units are needed; in both cases nothing is written.
// kDone: *needed units written, then a terminating zero when there is room.
enum class Conversion { kDone, kIllFormed, kTooSmall };
Conversion Utf16ToUtf8(const char16_t* text, size_t length, char* destination, size_t capacity, size_t* needed);
Conversion Utf8ToUtf16(const char* text, size_t length, char16_t* destination, size_t capacity, size_t* needed);

}  // namespace vex::hbstandin
