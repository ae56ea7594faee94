/*
 * Both parses run RapidJSON's event reader inside Document::Populate, with a filter between the
 * reader and the document that decides what gets built. Rule documents are parsed in place through
 * RuleDocumentLimit, which leaves out the excess and notes it, and the noted rules are then
 * nulled. Other texts go through DepthLimit, which stops the parse at the first level too deep.
 * The document is nulled before parsing and again on failure, so a caller never finds a half-built
 * tree.
 */
#include "json/json_parse.h"

#include "json/json_limit.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace vex::json {
namespace {

// Passes every event on to the document, refusing to open a level below
// the depth limit.
class DepthLimit {
public:
    explicit DepthLimit(rapidjson::Document& document) : next_(document) {}

    bool Null() { return next_.Null(); }
    bool Bool(bool b) { return next_.Bool(b); }
    bool Int(int i) { return next_.Int(i); }
    bool Uint(unsigned u) { return next_.Uint(u); }
    bool Int64(int64_t i) { return next_.Int64(i); }
    bool Uint64(uint64_t u) { return next_.Uint64(u); }
    bool Double(double d) { return next_.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return next_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) { return next_.String(text, length, copy); }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return next_.Key(text, length, copy); }
    bool StartObject() { return Open() && next_.StartObject(); }
    // Leaving a container gives its level back, so the limit bounds nesting and not the number of
    // containers.
    bool EndObject(rapidjson::SizeType members) {
        --depth_;
        return next_.EndObject(members);
    }
    bool StartArray() { return Open() && next_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth_;
        return next_.EndArray(elements);
    }

private:
    // With a limit of 64 the 64th open container passes and the 65th returns false, which makes
    // the reader stop with an error. No event follows, so tooDeep_ still tells this refusal from a
    // syntax error.
    bool Open() {
        tooDeep_ = ++depth_ > kMaxNestingDepth;
        return !tooDeep_;
    }

    rapidjson::Document& next_;
    unsigned depth_ = 0;
    bool tooDeep_ = false;

public:
    bool TooDeep() const { return tooDeep_; }
};

}  // namespace

// The text must be zero-terminated and writable: strings are decoded inside it and the document
// points into it, so it has to outlive the document.
bool ParseRuleDocument(char* text, rapidjson::Document* document, RuleDocumentCuts* cuts) {
    document->SetNull();
    *cuts = RuleDocumentCuts();
    if (!text) return false;
    bool parsed = false;
    auto generate = [&](rapidjson::Document& target) {
        rapidjson::Reader reader;
        rapidjson::InsituStringStream stream(text);
        RuleDocumentLimit<rapidjson::Document> limit(target, *cuts);
        parsed = !reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag>(stream, limit).IsError();
        return parsed;
    };
    // Populate takes over the built value only when the generator returns true, and does not
    // report the outcome itself, hence the captured flag.
    document->Populate(generate);
    if (!parsed) {
        document->SetNull();
        return false;
    }
    // A rule that was not read whole is dropped whole.
    rapidjson::Value* rules = nullptr;
    if (document->IsObject()) {
        rapidjson::Value* value = document;
        // FindMember yields the first member of a name, the same one RuleDocumentLimit follows, so
        // the noted indexes belong to this array.
        for (const char* key : {"root", "NetFilterCtrl", "Call", "Rules"}) {
            if (!value->IsObject()) return true;
            auto member = value->FindMember(key);
            if (member == value->MemberEnd()) return true;
            value = &member->value;
        }
        rules = value;
    }
    // A third rule with a list of 130 entries was noted as index 2. Nulling it rather than erasing
    // it keeps the later indexes valid.
    if (rules && rules->IsArray())
        for (size_t index : cuts->OversizedRules)
            if (index < rules->Size()) (*rules)[static_cast<rapidjson::SizeType>(index)].SetNull();
    return true;
}

bool ParseBounded(const char* text, rapidjson::Document* document) {
    document->SetNull();
    if (!text) return false;
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return ParseBounded(text, length, document, nullptr);
}

// Unlike the in-place parse, this one leaves the text unchanged and copies the strings into the
// document.
bool ParseBounded(const char* text, size_t length, rapidjson::Document* document, ParseFailure* failure) {
    document->SetNull();
    if (!text) return false;
    bool parsed = false;
    rapidjson::ParseResult result;
    bool tooDeep = false;
    auto generate = [&](rapidjson::Document& target) {
        rapidjson::Reader reader;
        rapidjson::MemoryStream stream(text, length);
        DepthLimit limit(target);
        result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, limit);
        tooDeep = limit.TooDeep();
        parsed = !result.IsError();
        return parsed;
    };
    document->Populate(generate);
    // The reader takes a zero byte for the end of the text: one within the
    // length would hide what follows it.
    const auto* zero = static_cast<const char*>(parsed ? std::memchr(text, 0, length) : nullptr);
    if (parsed && !zero) return true;
    document->SetNull();
    if (failure) {
        failure->offset = zero ? static_cast<size_t>(zero - text) : result.Offset();
        failure->line = 1;
        failure->column = 1;
        for (size_t i = 0; i < failure->offset && i < length; ++i) {
            if (text[i] == '\n') {
                ++failure->line;
                failure->column = 1;
            } else {
                ++failure->column;
            }
        }
        // The depth case comes before RapidJSON's message, which would only say that parsing was
        // terminated.
        failure->message = zero      ? std::string("a zero byte inside the text")
                           : tooDeep ? "arrays and objects nested deeper than " + std::to_string(kMaxNestingDepth) +
                                         " levels"
                                   : rapidjson::GetParseError_En(result.Code());
    }
    return false;
}

}  // namespace vex::json
