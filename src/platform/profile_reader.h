// The INI reader behind GetPrivateProfileString: a scanner that
// takes the file's bytes in pieces and keeps only what the answer needs, so
// that lines and values of any length cost a bounded amount of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat::ini {

// What the Windows reader would hand out for a value (or a default): the
// text up to its first zero character, with its first `keep` characters.
struct ProfileValue {
    std::u16string head;  // the first characters (at most the scanner's `keep`)
    uint64_t length = 0;  // the whole value's length
    char16_t last = 0;    // its last character, when length > 0
};

// The value as it is copied into a buffer of `size` characters (size > 0):
// quotes that open and close the value are dropped, the text is cut to
// size - 1 characters and terminated; returns the characters copied.
uint32_t CopyProfileValue(const ProfileValue& value, bool stripQuotes, char16_t* buffer, uint32_t size);

// A default value as the reader takes it: trailing spaces dropped.
ProfileValue DefaultProfileValue(const char16_t* text, size_t keep);

class ProfileScanner {
public:
    // `section` and `key` as the caller gave them (blanks around them are
    // dropped here); `keep`: how many characters of the value to keep.
    ProfileScanner(const std::u16string& section, const std::u16string& key, size_t keep);

    // Feeds the next bytes of the file; false once the answer is settled
    // and no more bytes are needed.
    bool Feed(const unsigned char* data, size_t size);
    // The end of the file.
    void Finish();

    // After Finish (or a false Feed): whether the key was found with a
    // value, and that value.
    bool Found() const { return found_ && hasValue_; }
    const ProfileValue& Value() const { return value_; }

private:
    enum class Encoding { kUnknown, kUtf8, kUtf16Le, kUtf16Be };
    void Decode(const unsigned char* data, size_t size);
    void Put(char16_t c);
    void PutCodePoint(uint32_t c);
    void EndLine();
    void ResetLine();

    std::u16string section_;
    std::u16string key_;
    size_t keep_;

    // Decoding.
    Encoding encoding_ = Encoding::kUnknown;
    unsigned char start_[3] = {};
    size_t startLength_ = 0;
    uint32_t pending_ = 0;      // UTF-8: the code point so far; UTF-16: the first byte
    int pendingNeeded_ = 0;     // UTF-8: continuation bytes still to come
    uint32_t pendingMinimum_ = 0;
    bool haveByte_ = false;     // UTF-16: a first byte waits for its second

    // The answer.
    bool done_ = false;
    bool inSection_ = false;    // the current section is the first one of the wanted name
    bool sectionSeen_ = false;
    bool found_ = false;
    bool hasValue_ = false;
    ProfileValue value_;

    // The current line, counted from its first non-blank character.
    struct Line {
        bool started = false;
        uint64_t position = 0;
        // As a section header "[name]": the name from its first non-blank
        // character, and its length up to the last non-blank one before the
        // last "]".
        bool bracket = false;
        bool closed = false;
        bool sectionStarted = false;
        uint64_t sectionStart = 0;
        uint64_t sectionLastNonBlank = 0;
        uint64_t sectionLength = 0;
        std::u16string sectionHead;
        // As a key line: the name up to "=", then the value.
        bool equals = false;
        std::u16string nameHead;
        uint64_t nameLength = 0;  // up to its last non-blank character
        bool valueStarted = false;
        uint64_t valuePosition = 0;
        uint64_t valueLength = 0;  // up to its last non-blank character
        char16_t lastNonBlank = 0;
        char16_t previous = 0;
        bool zero = false;         // the value holds a zero character
        uint64_t zeroPosition = 0;
        char16_t beforeZero = 0;
        std::u16string valueHead;
    } line_;
};

}  // namespace plat::ini
