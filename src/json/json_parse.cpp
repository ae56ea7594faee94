#include "json/json_parse.h"

#include "json/json_limit.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstring>
#include <new>
#include <string>

namespace vex::json {
namespace {

// Passes every event on to the document, refusing to open a level below
// the depth limit, or to take an entry of a root array after the first
// `mostRootEntries`.
class Bounds {
public:
    Bounds(Document& document, size_t mostRootEntries) : next_(document), mostRootEntries_(mostRootEntries) {}

    bool Null() { return Take() && next_.Null(); }
    bool Bool(bool b) { return Take() && next_.Bool(b); }
    bool Int(int i) { return Take() && next_.Int(i); }
    bool Uint(unsigned u) { return Take() && next_.Uint(u); }
    bool Int64(int64_t i) { return Take() && next_.Int64(i); }
    bool Uint64(uint64_t u) { return Take() && next_.Uint64(u); }
    bool Double(double d) { return Take() && next_.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return Take() && next_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return Take() && next_.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return next_.Key(text, length, copy); }
    bool StartObject() { return Take() && Open(false) && next_.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        --depth_;
        return next_.EndObject(members);
    }
    bool StartArray() { return Take() && Open(true) && next_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth_;
        return next_.EndArray(elements);
    }

    ParseFailure::Kind Refused() const { return refused_; }

private:
    // A value takes its place in the container it is in.
    bool Take() {
        if (depth_ != 1 || !rootArray_ || ++rootEntries_ <= mostRootEntries_) return true;
        refused_ = ParseFailure::Kind::kTooManyEntries;
        return false;
    }
    bool Open(bool array) {
        if (depth_ == 0) rootArray_ = array;
        if (++depth_ <= kMaxNestingDepth) return true;
        refused_ = ParseFailure::Kind::kTooDeep;
        return false;
    }

    Document& next_;
    const size_t mostRootEntries_;
    unsigned depth_ = 0;
    bool rootArray_ = false;
    size_t rootEntries_ = 0;
    ParseFailure::Kind refused_ = ParseFailure::Kind::kNoJson;
};

// What stopped a parse of `text` (the first `length` bytes are looked at
// for the line and column): RapidJSON's `result`, or the bound `kind`
// refused.
void Describe(const char* text, size_t length, const rapidjson::ParseResult& result, ParseFailure::Kind kind,
              size_t mostRootEntries, ParseFailure* failure) {
    failure->kind = kind;
    // The reader refuses a level before it takes the bracket that opens it:
    // the parse has read that bracket, and stops right after it.
    failure->offset = result.Offset() + (kind == ParseFailure::Kind::kTooDeep ? 1 : 0);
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
    switch (kind) {
        case ParseFailure::Kind::kNoJson:
            failure->message = rapidjson::GetParseError_En(result.Code());
            break;
        case ParseFailure::Kind::kTooDeep:
            failure->message = "arrays and objects nested deeper than " + std::to_string(kMaxNestingDepth) + " levels";
            break;
        case ParseFailure::Kind::kTooManyEntries:
            failure->message = "an array of more than " + std::to_string(mostRootEntries) + " entries";
            break;
        case ParseFailure::Kind::kNoMemory:
            failure->message = "not enough memory for its document";
            break;
    }
}

}  // namespace

bool ParseRuleDocument(char* text, Document* document, RuleDocumentCuts* cuts, ParseFailure* failure) {
    document->SetNull();
    *cuts = RuleDocumentCuts();
    if (!text) return false;
    bool parsed = false;
    bool tooDeep = false;
    rapidjson::ParseResult result;
    auto generate = [&](Document& target) {
        Reader reader;
        rapidjson::InsituStringStream stream(text);
        RuleDocumentLimit limit(target, *cuts);
        result = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag>(stream, limit);
        tooDeep = limit.TooDeep();
        parsed = !result.IsError();
        return parsed;
    };
    document->Populate(generate);
    if (!parsed) {
        document->SetNull();
        document->GetAllocator().Clear();
        // In place, the text before the fault holds the strings decoded:
        // the line and column are not counted on it.
        if (failure) {
            Describe(text, 0, result, tooDeep ? ParseFailure::Kind::kTooDeep : ParseFailure::Kind::kNoJson, 0,
                     failure);
            failure->line = failure->column = 0;
        }
        return false;
    }
    // A rule that was not read whole is dropped whole.
    Value* rules = nullptr;
    if (document->IsObject()) {
        Value* value = document;
        for (const char* key : {"root", "NetFilterCtrl", "Call", "Rules"}) {
            if (!value->IsObject()) return true;
            auto member = value->FindMember(key);
            if (member == value->MemberEnd()) return true;
            value = &member->value;
        }
        rules = value;
    }
    if (rules && rules->IsArray())
        for (size_t index : cuts->OversizedRules)
            if (index < rules->Size()) (*rules)[static_cast<rapidjson::SizeType>(index)].SetNull();
    return true;
}

bool ParseBounded(const char* text, size_t length, Document* document, ParseFailure* failure,
                  size_t mostRootEntries) {
    document->SetNull();
    if (!text) return false;
    bool parsed = false;
    rapidjson::ParseResult result;
    ParseFailure::Kind kind = ParseFailure::Kind::kNoJson;
    auto generate = [&](Document& target) {
        Reader reader;
        rapidjson::MemoryStream stream(text, length);
        Bounds bounds(target, mostRootEntries);
        result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, bounds);
        kind = bounds.Refused();
        parsed = !result.IsError();
        return parsed;
    };
    try {
        document->Populate(generate);
    } catch (const std::bad_alloc&) {
        kind = ParseFailure::Kind::kNoMemory;
        parsed = false;
    }
    // The reader takes a zero byte for the end of the text: one within the
    // length would hide what follows it.
    const auto* zero = static_cast<const char*>(parsed ? std::memchr(text, 0, length) : nullptr);
    if (parsed && !zero) return true;
    // What was built goes at once, before the failure is put into words.
    document->SetNull();
    document->GetAllocator().Clear();
    if (zero) {
        result.Set(rapidjson::kParseErrorDocumentRootNotSingular, static_cast<size_t>(zero - text));
        kind = ParseFailure::Kind::kNoJson;
    }
    if (failure) {
        Describe(text, length, result, kind, mostRootEntries, failure);
        if (zero) failure->message = "a zero byte inside the text";
    }
    return false;
}

}  // namespace vex::json
