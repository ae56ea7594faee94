// Parsing JSON texts that others write (module configuration files,
// console policies, rule documents): iterative, so that nesting cannot
// exhaust the stack, refused beyond a nesting depth no valid document of
// ours reaches, and into documents whose memory runs out cleanly.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace vex::json {

// RapidJSON's memory.  RapidJSON goes on with the null pointer of an
// allocation that failed: its stack's growth, and the values its pool hands
// out, are written through it.  These allocations throw std::bad_alloc
// instead, before anything is changed, so that the parse ends there with
// nothing written; the callers below catch it.
class CheckedAllocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(size_t size) { return size == 0 ? nullptr : ::operator new(size); }
    void* Realloc(void* block, size_t size, size_t newSize) {
        if (newSize == 0) {
            Free(block);
            return nullptr;
        }
        if (block != nullptr && newSize <= size) return block;
        void* grown = ::operator new(newSize);
        if (block != nullptr) {
            std::memcpy(grown, block, size);
            Free(block);
        }
        return grown;
    }
    static void Free(void* block) { ::operator delete(block); }
};

// The document and value types of every parse of outside text, and the
// reader that parses into them.
using Allocator = rapidjson::MemoryPoolAllocator<CheckedAllocator>;
using Value = rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, CheckedAllocator>;
using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CheckedAllocator>;

// A file's text without the UTF-8 byte-order mark that editors on Windows
// put at its start.
inline void DropByteOrderMark(std::string* text) {
    if (text->size() >= 3 && (*text)[0] == '\xEF' && (*text)[1] == '\xBB' && (*text)[2] == '\xBF') text->erase(0, 3);
}

// The member of that name (the first one), or null; also null when `object`
// is no object.
inline const Value* Member(const Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// Arrays and objects nested deeper than this are refused.
constexpr unsigned kMaxNestingDepth = 64;

// Why a text did not parse: the offset of the fault (bytes from the start),
// its line and column (from 1; the column counts bytes) and RapidJSON's
// message, or the bounds' own.
struct ParseFailure {
    enum class Kind {
        kNoJson,          // not a JSON text (a zero byte in it included)
        kTooDeep,         // nested deeper than kMaxNestingDepth
        kTooManyEntries,  // a root array of more entries than allowed
        kNoMemory,        // the document needed more memory than there was
    };
    Kind kind = Kind::kNoJson;
    size_t offset = 0;
    size_t line = 0;
    size_t column = 0;
    std::string message;
};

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
// in place, iteratively, building no
// more than the driver can take: the elements of "Rules" after the first
// kMostDocumentRules (of which only the "MID" is noted) and the entries of
// any other array or object after the first kMostContainerEntries are
// skipped as they are read, so that a
// crafted file costs time in proportion to its size but memory only in
// proportion to what is kept; nesting deeper than kMaxNestingDepth stops
// the parse at the first level past it.  A rule that held a container above
// the bound is set to null, so that it is dropped whole, never kept cut.
// False (and a null document) when the text is no JSON text or nests too
// deep; `failure`, when given, then says why and at which offset (line and
// column 0: the text was changed in place).  Throws std::bad_alloc when
// memory runs out (the document is then null).
bool ParseRuleDocument(char* text, Document* document, RuleDocumentCuts* cuts, ParseFailure* failure = nullptr);

// Parses `length` bytes (no terminating zero needed) into `document`;
// false (and a null document) when they are no JSON text, nest deeper than
// kMaxNestingDepth (the parse stops right after the bracket that opens the
// first level past it), hold a root array of more than `mostRootEntries`
// entries (it stops at the entry after them) or need more memory than there
// is; `failure`, when given, then says where and why.
bool ParseBounded(const char* text, size_t length, Document* document, ParseFailure* failure,
                  size_t mostRootEntries = std::numeric_limits<size_t>::max());

}  // namespace vex::json
