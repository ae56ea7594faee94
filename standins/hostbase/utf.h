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

}  // namespace vex::hbstandin
