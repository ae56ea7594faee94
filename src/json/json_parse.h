// Parsing JSON texts that others write (module configuration files,
// console policies): iterative, so that nesting cannot exhaust the stack,
// and refused beyond a nesting depth no valid document of ours reaches.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <string>

namespace vex::json {

// Arrays and objects nested deeper than this are refused.
constexpr unsigned kMaxNestingDepth = 64;

// Parses a zero-terminated text into `document`; false (and a null
// document) when it is no JSON text or nests deeper than kMaxNestingDepth.
bool ParseBounded(const char* text, rapidjson::Document* document);

// Why a text did not parse: the offset of the fault (bytes from the start),
// its line and column (from 1; the column counts bytes) and RapidJSON's
// message, or the nesting limit's own.
struct ParseFailure {
    size_t offset = 0;
    size_t line = 0;
    size_t column = 0;
    std::string message;
};

// The same parse of `length` bytes (no terminating zero needed); on failure
// `failure`, when given, says where and why.
bool ParseBounded(const char* text, size_t length, rapidjson::Document* document, ParseFailure* failure);

}  // namespace vex::json
