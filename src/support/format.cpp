// printf-style formatting with the Windows conventions (see format.h).
#include "support/format.h"

#include <cstdint>
#include <cstdio>

namespace vex {
namespace {

template <class C>
size_t Length(const C* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Appends text converted to the output's character type.
void Append(std::u16string& out, const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) out += static_cast<char16_t>(static_cast<unsigned char>(s[i]));
}
void Append(std::string& out, const char* s, size_t n) { out.append(s, n); }
void Append(std::u16string& out, const char16_t* s, size_t n) { out.append(s, n); }
void Append(std::string& out, const char16_t* s, size_t n) {
    // Narrow output of a wide string: the Windows "%S" keeps code units
    // below 0x100 and turns others into '?'.
    for (size_t i = 0; i < n; ++i) out += s[i] < 0x100 ? static_cast<char>(s[i]) : '?';
}

// Copies format text [begin, end) as it stands.
template <class Char, class Out>
void Copy(Out& out, const Char* begin, const Char* end) {
    for (const Char* q = begin; q < end; ++q) out += static_cast<typename Out::value_type>(*q);
}

template <class Out, class Body>
void Pad(Out& out, bool left, size_t width, size_t len, const Body& body) {
    if (!left)
        for (size_t i = len; i < width; ++i) out += ' ';
    body();
    if (left)
        for (size_t i = len; i < width; ++i) out += ' ';
}

// The variable arguments, taken in order by every conversion through the
// one list (a va_list handed to a function cannot be read on portably).
class Args {
public:
    explicit Args(va_list args) { va_copy(list_, args); }
    ~Args() { va_end(list_); }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    template <class T>
    T Next() {
        return va_arg(list_, T);
    }

private:
    va_list list_;
};

enum class Size { kInt, kShort, kChar, kLong, kLongLong, kSize };

// What stands between the '%' and the conversion letter.
struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    Size size = Size::kInt;

    bool Left() const { return flags.find('-') != std::string::npos; }
    size_t PadWidth() const { return width > 0 ? static_cast<size_t>(width) : 0; }
};

template <class Char>
int ReadNumber(const Char*& p) {
    int n = 0;
    while (*p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
    return n;
}

// h, hh, l, ll, I64, I32, I (pointer-sized) and z.
template <class Char>
Size ReadSize(const Char*& p) {
    if (*p == 'h') {
        ++p;
        if (*p != 'h') return Size::kShort;
        ++p;
        return Size::kChar;
    }
    if (*p == 'l') {
        ++p;
        if (*p != 'l') return Size::kLong;
        ++p;
        return Size::kLongLong;
    }
    if (*p == 'I' && p[1] == '6' && p[2] == '4') {
        p += 3;
        return Size::kLongLong;
    }
    if (*p == 'I' && p[1] == '3' && p[2] == '2') {
        p += 3;
        return Size::kInt;
    }
    if (*p == 'z' || *p == 'I') {
        ++p;
        return Size::kSize;
    }
    return Size::kInt;
}

// Reads a conversion's flags, width, precision and size from just after the
// '%'.  A width of '*' comes from the arguments, a negative one meaning left
// adjustment; so does a precision of '*', a negative one meaning none.
template <class Char>
Spec ReadSpec(const Char*& p, Args& args) {
    Spec spec;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') spec.flags += static_cast<char>(*p++);
    if (*p == '*') {
        ++p;
        spec.width = args.Next<int>();
        if (spec.width < 0) {
            spec.flags += '-';
            spec.width = -spec.width;
        }
    } else if (*p >= '0' && *p <= '9') {
        spec.width = ReadNumber(p);
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            ++p;
            spec.precision = args.Next<int>();
        } else {
            spec.precision = ReadNumber(p);
        }
    }
    spec.size = ReadSize(p);
    return spec;
}

// d i u x X o: the argument in the Windows sizes (long is 32 bits), written
// by the C library with the same flags, width and precision.
template <class Out>
void PutInteger(Out& out, char conv, const Spec& spec, Args& args) {
    const bool isSigned = conv == 'd' || conv == 'i';
    unsigned long long u = 0;
    long long s = 0;
    switch (spec.size) {
    case Size::kLongLong: s = args.Next<long long>(); break;
    case Size::kSize:
        s = static_cast<long long>(args.Next<size_t>());
        if (!isSigned) u = static_cast<unsigned long long>(s);
        break;
    case Size::kLong: s = static_cast<int32_t>(args.Next<long>()); break;
    default: s = args.Next<int>(); break;
    }
    if (spec.size == Size::kShort) s = isSigned ? static_cast<short>(s) : static_cast<unsigned short>(s);
    if (spec.size == Size::kChar) s = isSigned ? static_cast<signed char>(s) : static_cast<unsigned char>(s);
    if (spec.size != Size::kSize)
        u = spec.size == Size::kLongLong ? static_cast<unsigned long long>(s)
                                         : static_cast<unsigned long long>(static_cast<uint32_t>(s));
    char pattern[48];
    snprintf(pattern, sizeof pattern, "%%%s%s%s%s%s%s", spec.flags.c_str(),
             spec.width >= 0 ? std::to_string(spec.width).c_str() : "", spec.precision >= 0 ? "." : "",
             spec.precision >= 0 ? std::to_string(spec.precision).c_str() : "", "ll", std::string(1, conv).c_str());
    char buffer[128];
    int n = isSigned ? snprintf(buffer, sizeof buffer, pattern, s) : snprintf(buffer, sizeof buffer, pattern, u);
    if (n > 0) Append(out, buffer, static_cast<size_t>(n < 127 ? n : 127));
}

// p: the pointer's full width in upper-case hexadecimal, flags ignored.
template <class Out>
void PutPointer(Out& out, Args& args) {
    void* ptr = args.Next<void*>();
    char buffer[128];
    int n = snprintf(buffer, sizeof buffer, "%0*llX", static_cast<int>(sizeof(void*) * 2),
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ptr)));
    Append(out, buffer, static_cast<size_t>(n));
}

// c C: one character of the format's own width (c) or of the other (C).
template <class Char, class Out>
void PutChar(Out& out, Char conv, const Spec& spec, Args& args) {
    int c = args.Next<int>();
    bool wide = (conv == 'c') == (sizeof(Char) == 2);
    char16_t w = wide ? static_cast<char16_t>(c) : static_cast<char16_t>(static_cast<unsigned char>(c));
    Pad(out, spec.Left(), spec.PadWidth(), 1, [&] { Append(out, &w, 1); });
}

// A string cut to the precision and padded to the width; null is "(null)".
template <class Out, class C>
void PutText(Out& out, const Spec& spec, const C* s, const C* null) {
    if (!s) s = null;
    size_t len = Length(s);
    if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < len) len = spec.precision;
    Pad(out, spec.Left(), spec.PadWidth(), len, [&] { Append(out, s, len); });
}

// s S: a string of the format's own width (s) or of the other (S); h makes
// it narrow, l wide.
template <class Char, class Out>
void PutString(Out& out, Char conv, const Spec& spec, Args& args) {
    bool wide = (conv == 's') == (sizeof(Char) == 2);
    if (spec.size == Size::kShort) wide = false;
    if (spec.size == Size::kLong) wide = true;
    if (wide)
        PutText(out, spec, args.Next<const char16_t*>(), u"(null)");
    else
        PutText(out, spec, args.Next<const char*>(), "(null)");
}

template <class Char, class Out>
void Format(Out& out, const Char* format, va_list list) {
    Args args(list);
    for (const Char* p = format; *p;) {
        if (*p != '%') {
            out += static_cast<typename Out::value_type>(*p++);
            continue;
        }
        const Char* start = p++;
        const Spec spec = ReadSpec(p, args);
        const Char conv = *p;
        if (!conv) {
            Copy(out, start, p);  // a conversion cut off by the end stays as written
            break;
        }
        ++p;
        switch (conv) {
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
            PutInteger(out, static_cast<char>(conv), spec, args);
            break;
        case 'p':
            PutPointer(out, args);
            break;
        case 'c': case 'C':
            PutChar(out, conv, spec, args);
            break;
        case 's': case 'S':
            PutString(out, conv, spec, args);
            break;
        case '%':
            out += '%';
            break;
        default:
            Copy(out, start, p);  // an unknown conversion stays as written
            break;
        }
    }
}

}  // namespace

std::u16string FormatWideV(const char16_t* format, va_list args) {
    std::u16string out;
    if (format) Format(out, format, args);
    return out;
}

std::u16string FormatWide(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::u16string out = FormatWideV(format, args);
    va_end(args);
    return out;
}

std::string FormatNarrowV(const char* format, va_list args) {
    std::string out;
    if (format) Format(out, format, args);
    return out;
}

std::string FormatNarrow(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = FormatNarrowV(format, args);
    va_end(args);
    return out;
}

}  // namespace vex
