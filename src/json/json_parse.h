// Parsing JSON texts that others write (module configuration files,
// console policies): iterative, so that nesting cannot exhaust the stack,
// and refused beyond a nesting depth no valid document of ours reaches.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vex::json {

// A file's text without the UTF-8 byte-order mark that editors on Windows
// put at its start.
inline void DropByteOrderMark(std::string* text) {
    if (text->size() >= 3 && (*text)[0] == '\xEF' && (*text)[1] == '\xBB' && (*text)[2] == '\xBF') text->erase(0, 3);
}

// The member of that name (the first one), or null; also null when `object`
// is no object.
inline const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// Arrays and objects nested deeper than this are refused.
constexpr unsigned kMaxNestingDepth = 64;

// Parses a zero-terminated text into `document`; false (and a null
// document) when it is no JSON text or nests deeper than kMaxNestingDepth.
bool ParseBounded(const char* text, rapidjson::Document* document);

// What a rule document may hold before anything is built from it: the
// driver takes at most this many rules, and a rule's list at most 128
// entries (one more shows that a list was too long).
constexpr size_t kMostDocumentRules = 255;
constexpr size_t kMostContainerEntries = 129;

// What ParseRuleDocument left out.
struct RuleDocumentCuts {
    size_t SkippedRules = 0;             // elements of "Rules" after the first kMostDocumentRules
    std::vector<uint32_t> SkippedModules;  // the "MID"s (0-255) of those, ascending, once each
    std::vector<size_t> OversizedRules;  // rules (by index) holding a container above kMostContainerEntries
    size_t SkippedEnvelopeEntries = 0;   // entries outside the rules above kMostContainerEntries
};

// Parses a rule document ({"root":{"NetFilterCtrl":{"Call":{"Rules":[..]}}}})
// in place, iteratively (any nesting), building no
// more than the driver can take: the elements of "Rules" after the first
// kMostDocumentRules (of which only the "MID" is noted) and the entries of
// any other array or object after the first kMostContainerEntries are
// skipped as they are read, so that a
// crafted file costs time in proportion to its size but memory only in
// proportion to what is kept.  A rule that held a container above the bound
// is set to null, so that it is dropped whole, never kept cut.  False (and
// a null document) when the text is no JSON text.
bool ParseRuleDocument(char* text, rapidjson::Document* document, RuleDocumentCuts* cuts);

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
