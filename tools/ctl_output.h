// vexnfctl: output for people and programs: standard output line by line,
// remarks on standard error, result codes with their meaning, times, and
// the text conversions.
#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>

// printf-style checks of the messages (MinGW builds use the C99 printf).
#if defined(__clang__)
#define CTL_PRINTF __attribute__((format(printf, 1, 2)))
#else
#define CTL_PRINTF __attribute__((format(gnu_printf, 1, 2)))
#endif

namespace ctl {

// Standard output, flushed after every call (watchers and scripts read it
// line by line).
void Print(const char* format, ...) CTL_PRINTF;
// An error or a remark for the operator, on standard error, "vexnfctl: "
// first.
void Tell(const char* format, ...) CTL_PRINTF;

// With --json: a command that ends with a failure having printed nothing
// on standard output prints one object with the problems it told
// instead, so that a program reading the output always gets an object:
// {"exit": 2, "problem": LAST, "problems": [ALL]}.  Note() records a
// problem told by someone else (the command line's parser).
void JsonErrors(bool on);
void Note(const std::string& problem);
void EndWithJsonErrors(int exitCode);

// "0x80070057 (invalid argument)": a result code with its meaning.
std::string ResultText(int32_t result);

// How many rules of a file pass: "all 3 rules pass", "its one rule
// passes", "2 of 4 rules pass", "1 of 4 rules passes", "none of its 3 rules
// passes", "the file holds no rules".
std::string PassCount(size_t passing, size_t total);
// What --partial would do with them: "--partial VERB the 2 that pass",
// "--partial VERB the one that passes"; empty when none passes.
std::string PartialHint(size_t passing, const char* verb);

// Local time, "YYYY-MM-DD HH:MM:SS.mmm" (with a "T" for JSON).
std::string Now(bool json);

// One JSON object on one line of standard output (--json): the members in
// the order they are added, printed by Print().  Values of other shapes
// (arrays, nested objects) go through Writer() between Key() calls.
class JsonLine {
public:
    JsonLine() { writer_.StartObject(); }
    JsonLine& Key(const char* key) {
        writer_.Key(key);
        return *this;
    }
    JsonLine& Field(const char* key, const std::string& value) {
        writer_.Key(key);
        writer_.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
        return *this;
    }
    JsonLine& Field(const char* key, const char* value) { return Field(key, std::string(value)); }
    JsonLine& Field(const char* key, bool value) {
        writer_.Key(key);
        writer_.Bool(value);
        return *this;
    }
    JsonLine& Field(const char* key, uint64_t value) {
        writer_.Key(key);
        writer_.Uint64(value);
        return *this;
    }
    JsonLine& Null(const char* key) {
        writer_.Key(key);
        writer_.Null();
        return *this;
    }
    // A text member, null when `value` is empty.
    JsonLine& TextOrNull(const char* key, const std::string& value) {
        return value.empty() ? Null(key) : Field(key, value);
    }
    rapidjson::Writer<rapidjson::StringBuffer>& Writer() { return writer_; }
    // Ends the object and prints it as one line.
    void Print();

private:
    rapidjson::StringBuffer text_;
    rapidjson::Writer<rapidjson::StringBuffer> writer_{text_};
};

std::string Utf8(const std::u16string& text);
std::u16string Utf16(const std::string& text);

}  // namespace ctl
