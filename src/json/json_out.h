// The two outputs the rule writer writes through: RapidJSON's writer (for
// callers that hold one) and a compact text written straight into one
// buffer (RulesToJsonText).  Both produce the same bytes for the same calls;
// the writer code is shared through templates (json_rule.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <rapidjson/internal/itoa.h>

#include "json/json_fields.h"
#include "json/json_rules.h"

namespace vex::json {

// UTF-16 to UTF-8 through the host's converter into a buffer kept between
// calls: the text up to its first zero, empty when it cannot be converted.
class Utf8Scratch {
public:
    const char* Convert(const char16_t* text, size_t units, size_t* length);

private:
    std::string buffer_;
};

// RapidJSON's compact writer.
class WriterOut {
public:
    explicit WriterOut(JsonWriter& writer) : writer_(writer) {}

    void Key(const KeyName& key) { writer_.Key(key.text, key.length); }
    void StartObject() { writer_.StartObject(); }
    void EndObject() { writer_.EndObject(); }
    void StartArray() { writer_.StartArray(); }
    void EndArray() { writer_.EndArray(); }
    void Uint(uint32_t value) { writer_.Uint(value); }
    void Int(int32_t value) { writer_.Int(value); }
    void Uint64(uint64_t value) { writer_.Uint64(value); }
    void String(const char* text, size_t length) {
        writer_.String(text, static_cast<rapidjson::SizeType>(length));
    }
    const char* Utf8(const char16_t* text, size_t units, size_t* length) {
        return scratch_.Convert(text, units, length);
    }

private:
    JsonWriter& writer_;
    Utf8Scratch scratch_;
};

// Compact JSON text appended to a string, escaped as RapidJSON's writer
// escapes it (control characters, '"' and '\\'; other bytes as they are).
class TextOut {
public:
    // Writes at the end of `text`; `expected` bytes are made room for first.
    TextOut(std::string* text, size_t expected) : text_(*text), size_(text->size()) {
        text_.resize(size_ + expected);
    }
    // Cuts the text to what was written.
    void Finish() { text_.resize(size_); }

    void Key(const KeyName& key) {
        char* p = Room(key.length + 4);
        if (comma_) *p++ = ',';
        *p++ = '"';
        std::memcpy(p, key.text, key.length);
        p += key.length;
        *p++ = '"';
        *p++ = ':';
        Done(p, false);
    }
    void StartObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void StartArray() { Open('['); }
    void EndArray() { Close(']'); }
    void Uint(uint32_t value) {
        char* p = Prefix(11);
        Done(rapidjson::internal::u32toa(value, p), true);
    }
    void Int(int32_t value) {
        char* p = Prefix(12);
        Done(rapidjson::internal::i32toa(value, p), true);
    }
    void Uint64(uint64_t value) {
        char* p = Prefix(21);
        Done(rapidjson::internal::u64toa(value, p), true);
    }
    void String(const char* text, size_t length);
    const char* Utf8(const char16_t* text, size_t units, size_t* length) {
        return scratch_.Convert(text, units, length);
    }

private:
    char* Room(size_t bytes) {
        if (text_.size() - size_ < bytes) Grow(bytes);
        return &text_[size_];
    }
    void Grow(size_t bytes);
    char* Prefix(size_t bytes) {
        char* p = Room(bytes + 1);
        if (comma_) *p++ = ',';
        return p;
    }
    void Done(char* end, bool comma) {
        size_ = static_cast<size_t>(end - &text_[0]);
        comma_ = comma;
    }
    void Open(char bracket) {
        char* p = Prefix(1);
        *p++ = bracket;
        Done(p, false);
    }
    void Close(char bracket) {
        char* p = Room(1);
        *p++ = bracket;
        Done(p, true);
    }

    std::string& text_;
    size_t size_;
    bool comma_ = false;  // a value or a closed container precedes: the next entry needs a comma
    Utf8Scratch scratch_;
};

// The rule object writer over either output (json_rule.cpp instantiates
// both): 0, or 0x80004005 after an exception, the rule's open containers
// closed.
template <class Out>
int32_t WriteRuleObject(Out& out, const FilterRule& rule);

// Bytes a rule's JSON text takes about, to make room once.
size_t ExpectedRuleText(const FilterRule& rule);

}  // namespace vex::json
