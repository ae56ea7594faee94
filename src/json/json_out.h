// The rule writer's output: compact JSON text written straight into one
// buffer, in the bytes RapidJSON's writer would write for the same calls.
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

// Writes the rule object: 0, or 0x80004005 after an exception, the rule's
// open containers closed.
int32_t WriteRuleObject(TextOut& out, const FilterRule& rule);

// Bytes a rule's JSON text takes about, to make room once.
size_t ExpectedRuleText(const FilterRule& rule);

}  // namespace vex::json
