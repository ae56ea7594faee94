// The INI scanner: decoding, lines, the first matching section and key.
#include "platform/profile_reader.h"

#include <algorithm>

namespace plat::ini {
namespace {

// The Windows reader's blanks: the C blanks, and ^Z (an old end-of-file mark).
bool IsBlank(char16_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x1A; }

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c; }

std::u16string Trimmed(const std::u16string& text) {
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) ++first;
    size_t last = text.size();
    while (last > first && IsBlank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// A name of `length` characters, of which `head` holds the first ones,
// stands for `wanted` when it starts with it (ASCII case ignored) and ends
// there, or a zero character follows (the Windows reader compares names as
// zero-terminated texts).
bool SameName(const std::u16string& head, uint64_t length, const std::u16string& wanted) {
    if (wanted.empty() || head.empty() || head[0] == 0 || length < wanted.size()) return false;
    for (size_t i = 0; i < wanted.size(); ++i)
        if (Lower(head[i]) != Lower(wanted[i])) return false;
    return length == wanted.size() || head[wanted.size()] == 0;
}

}  // namespace

uint32_t CopyProfileValue(const ProfileValue& value, bool stripQuotes, char16_t* buffer, uint32_t size) {
    size_t offset = 0;
    uint64_t length = value.length;
    bool quoted = false;
    if (stripQuotes && length >= 2 && (value.head[0] == u'\'' || value.head[0] == u'"') &&
        value.last == value.head[0]) {
        quoted = true;
        offset = 1;
        --length;
    }
    uint32_t copied = static_cast<uint32_t>(std::min<uint64_t>(size - 1, length));
    copied = static_cast<uint32_t>(std::min<size_t>(copied, value.head.size() - std::min(offset, value.head.size())));
    std::copy_n(value.head.begin() + static_cast<std::ptrdiff_t>(offset), copied, buffer);
    // The closing quote goes when the whole value fitted; the Windows reader
    // then drops the last character it copied.
    if (quoted && size >= length && copied > 0) --copied;
    buffer[copied] = 0;
    return copied;
}

ProfileValue DefaultProfileValue(const char16_t* text, size_t keep) {
    std::u16string whole = text ? std::u16string(text) : std::u16string();
    size_t end = whole.size();
    while (end > 1 && whole[end - 1] == u' ') --end;  // the first character always stays
    whole.resize(end);
    ProfileValue value;
    value.length = whole.size();
    value.last = whole.empty() ? 0 : whole.back();
    value.head = whole.substr(0, keep);
    return value;
}

ProfileScanner::ProfileScanner(const std::u16string& section, const std::u16string& key, size_t keep)
    : section_(Trimmed(section)), key_(Trimmed(key)), keep_(keep) {}

bool ProfileScanner::Feed(const unsigned char* data, size_t size) {
    if (done_) return false;
    while (encoding_ == Encoding::kUnknown && size > 0) {
        start_[startLength_++] = *data++;
        --size;
        if (startLength_ == sizeof start_) Decode(nullptr, 0);
    }
    // The encoding is settled by the first three bytes (or the end).
    if (encoding_ != Encoding::kUnknown) Decode(data, size);
    return !done_;
}

void ProfileScanner::Finish() {
    if (encoding_ == Encoding::kUnknown) Decode(nullptr, 0);
    if (encoding_ == Encoding::kUtf8 && pendingNeeded_ > 0) {
        pendingNeeded_ = 0;
        Put(0xFFFD);
    }
    EndLine();
    done_ = true;
}

void ProfileScanner::Decode(const unsigned char* data, size_t size) {
    if (encoding_ == Encoding::kUnknown) {
        // The byte-order marks of UTF-8 and UTF-16; anything else is 8-bit text.
        size_t skip = 0;
        if (startLength_ == 3 && start_[0] == 0xEF && start_[1] == 0xBB && start_[2] == 0xBF) {
            encoding_ = Encoding::kUtf8;
            skip = 3;
        } else if (startLength_ >= 2 && start_[0] == 0xFF && start_[1] == 0xFE) {
            encoding_ = Encoding::kUtf16Le;
            skip = 2;
        } else if (startLength_ >= 2 && start_[0] == 0xFE && start_[1] == 0xFF) {
            encoding_ = Encoding::kUtf16Be;
            skip = 2;
        } else {
            encoding_ = Encoding::kUtf8;
        }
        const size_t rest = startLength_ - skip;
        startLength_ = 0;
        if (rest > 0) Decode(start_ + skip, rest);
    }
    for (size_t i = 0; i < size && !done_; ++i) {
        const unsigned char b = data[i];
        if (encoding_ != Encoding::kUtf8) {
            if (!haveByte_) {
                pending_ = b;
                haveByte_ = true;
                continue;
            }
            haveByte_ = false;
            Put(static_cast<char16_t>(encoding_ == Encoding::kUtf16Le ? (pending_ | (b << 8)) : ((pending_ << 8) | b)));
            continue;
        }
        if (pendingNeeded_ > 0) {
            if ((b & 0xC0) == 0x80) {
                pending_ = (pending_ << 6) | (b & 0x3F);
                if (--pendingNeeded_ == 0) {
                    const bool valid = pending_ >= pendingMinimum_ && pending_ <= 0x10FFFF &&
                                       !(pending_ >= 0xD800 && pending_ <= 0xDFFF);
                    PutCodePoint(valid ? pending_ : 0xFFFD);
                }
                continue;
            }
            pendingNeeded_ = 0;
            Put(0xFFFD);  // a sequence cut short; this byte starts afresh
        }
        if (b < 0x80) {
            Put(b);
        } else if ((b & 0xE0) == 0xC0) {
            pending_ = b & 0x1F, pendingNeeded_ = 1, pendingMinimum_ = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            pending_ = b & 0x0F, pendingNeeded_ = 2, pendingMinimum_ = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            pending_ = b & 0x07, pendingNeeded_ = 3, pendingMinimum_ = 0x10000;
        } else {
            Put(0xFFFD);
        }
    }
}

void ProfileScanner::PutCodePoint(uint32_t c) {
    if (c < 0x10000) {
        Put(static_cast<char16_t>(c));
        return;
    }
    c -= 0x10000;
    Put(static_cast<char16_t>(0xD800 + (c >> 10)));
    Put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

void ProfileScanner::Put(char16_t c) {
    if (done_) return;
    if (c == u'\n' || c == u'\r') {
        EndLine();
        return;
    }
    Line& l = line_;
    if (!l.started) {
        if (IsBlank(c)) return;
        l.started = true;
        l.bracket = c == u'[';
    }
    const uint64_t position = l.position++;
    if (l.bracket && position >= 1) {
        // The name between "[" and the last "]", without the blanks around it.
        if (c == u']') {
            l.closed = true;
            l.sectionLength = l.sectionStarted ? l.sectionLastNonBlank + 1 : 0;
        }
        if (!l.sectionStarted && !IsBlank(c)) {
            l.sectionStarted = true;
            l.sectionStart = position;
        }
        if (l.sectionStarted) {
            if (l.sectionHead.size() <= section_.size()) l.sectionHead.push_back(c);
            if (!IsBlank(c)) l.sectionLastNonBlank = position - l.sectionStart;
        }
    }
    if (!l.equals) {
        if (c == u'=') {
            l.equals = true;
            return;
        }
        if (l.nameHead.size() <= key_.size()) l.nameHead.push_back(c);
        if (!IsBlank(c)) l.nameLength = position + 1;
        return;
    }
    if (!l.valueStarted) {
        if (IsBlank(c)) return;
        l.valueStarted = true;
    }
    const uint64_t at = l.valuePosition++;
    if (c == 0 && !l.zero) {
        l.zero = true;
        l.zeroPosition = at;
        l.beforeZero = l.previous;  // may be a blank: the value ends at the zero
    }
    if (l.valueHead.size() < keep_) l.valueHead.push_back(c);
    if (!IsBlank(c)) {
        l.valueLength = at + 1;
        l.lastNonBlank = c;
    }
    l.previous = c;
}

void ProfileScanner::EndLine() {
    Line& l = line_;
    if (!l.started || done_) {
        ResetLine();
        return;
    }
    if (l.bracket && l.closed) {
        const bool wanted = SameName(l.sectionHead, l.sectionLength, section_);
        if (inSection_)
            done_ = true;  // the wanted section ended without the key
        else if (wanted && !sectionSeen_)
            inSection_ = sectionSeen_ = true;
        ResetLine();
        return;
    }
    if (inSection_ && SameName(l.nameHead, l.nameLength, key_)) {
        found_ = true;
        hasValue_ = l.equals;
        if (l.valueStarted) {
            value_.length = l.zero ? l.zeroPosition : l.valueLength;
            value_.head = l.valueHead.substr(0, static_cast<size_t>(std::min<uint64_t>(value_.length, l.valueHead.size())));
            value_.last = l.zero ? l.beforeZero : l.lastNonBlank;
        }
        done_ = true;
    }
    ResetLine();
}

void ProfileScanner::ResetLine() { line_ = Line(); }

}  // namespace plat::ini
