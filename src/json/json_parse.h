// Parsing JSON texts that others write (module configuration files,
// console policies): iterative, so that nesting cannot exhaust the stack,
// and refused beyond a nesting depth no valid document of ours reaches.
#pragma once

#include <rapidjson/document.h>

namespace vex::json {

// Arrays and objects nested deeper than this are refused.
constexpr unsigned kMaxNestingDepth = 64;

// Parses a zero-terminated text into `document`; false (and a null
// document) when it is no JSON text or nests deeper than kMaxNestingDepth.
bool ParseBounded(const char* text, rapidjson::Document* document);

}  // namespace vex::json
