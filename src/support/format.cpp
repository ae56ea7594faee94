// printf-style formatting with the Windows conventions (see format.h).
#include "support/format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vex {
namespace {

size_t Length(const char16_t* s) {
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

template <class Out, class Body>
void Pad(Out& out, bool left, size_t width, size_t len, const Body& body) {
    if (!left)
        for (size_t i = len; i < width; ++i) out += ' ';
    body();
    if (left)
        for (size_t i = len; i < width; ++i) out += ' ';
}

template <class Char, class Out>
void Format(Out& out, const Char* format, va_list args) {
    for (const Char* p = format; *p;) {
        if (*p != '%') {
            out += static_cast<typename Out::value_type>(*p++);
            continue;
        }
        const Char* start = p++;
        std::string flags;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') flags += static_cast<char>(*p++);
        int width = -1, precision = -1;
        if (*p == '*') {
            width = va_arg(args, int);
            ++p;
            if (width < 0) {
                flags += '-';
                width = -width;
            }
        } else if (*p >= '0' && *p <= '9') {
            width = 0;
            while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
            }
        }
        enum { kInt, kShort, kChar, kLong, kLongLong, kSize } size = kInt;
        if (*p == 'h') {
            ++p;
            size = kShort;
            if (*p == 'h') { ++p; size = kChar; }
        } else if (*p == 'l') {
            ++p;
            size = kLong;
            if (*p == 'l') { ++p; size = kLongLong; }
        } else if (*p == 'I' && p[1] == '6' && p[2] == '4') {
            p += 3;
            size = kLongLong;
        } else if (*p == 'I' && p[1] == '3' && p[2] == '2') {
            p += 3;
        } else if (*p == 'z' || *p == 'I') {
            ++p;
            size = kSize;
        }
        Char conv = *p;
        if (!conv) {
            for (const Char* q = start; q < p; ++q) out += static_cast<typename Out::value_type>(*q);
            break;
        }
        ++p;
        bool left = flags.find('-') != std::string::npos;
        char spec[48];
        char buffer[128];
        switch (conv) {
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
            bool isSigned = conv == 'd' || conv == 'i';
            unsigned long long u = 0;
            long long s = 0;
            switch (size) {
            case kLongLong: s = va_arg(args, long long); break;
            case kSize: s = static_cast<long long>(va_arg(args, size_t)); if (!isSigned) u = static_cast<unsigned long long>(s); break;
            case kLong: s = static_cast<int32_t>(va_arg(args, long)); break;  // Windows: long is 32 bits
            default: s = va_arg(args, int); break;
            }
            if (size == kShort) s = isSigned ? static_cast<short>(s) : static_cast<unsigned short>(s);
            if (size == kChar) s = isSigned ? static_cast<signed char>(s) : static_cast<unsigned char>(s);
            if (size != kSize) u = size == kLongLong ? static_cast<unsigned long long>(s)
                                                       : static_cast<unsigned long long>(static_cast<uint32_t>(s));
            snprintf(spec, sizeof spec, "%%%s%s%s%s%s%s", flags.c_str(),
                     width >= 0 ? std::to_string(width).c_str() : "", precision >= 0 ? "." : "",
                     precision >= 0 ? std::to_string(precision).c_str() : "", "ll",
                     std::string(1, static_cast<char>(conv)).c_str());
            int n = isSigned ? snprintf(buffer, sizeof buffer, spec, s) : snprintf(buffer, sizeof buffer, spec, u);
            if (n > 0) Append(out, buffer, static_cast<size_t>(n < 127 ? n : 127));
            break;
        }
        case 'p': {
            void* ptr = va_arg(args, void*);
            int n = snprintf(buffer, sizeof buffer, "%0*llX", static_cast<int>(sizeof(void*) * 2),
                             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ptr)));
            Append(out, buffer, static_cast<size_t>(n));
            break;
        }
        case 'c': case 'C': {
            int c = va_arg(args, int);
            bool wide = (conv == 'c') == (sizeof(Char) == 2);
            char16_t w = wide ? static_cast<char16_t>(c) : static_cast<char16_t>(static_cast<unsigned char>(c));
            size_t len = 1;
            Pad(out, left, width > 0 ? width : 0, len, [&] { Append(out, &w, 1); });
            break;
        }
        case 's': case 'S': {
            bool wide = (conv == 's') == (sizeof(Char) == 2);
            if (size == kShort) wide = false;
            if (size == kLong) wide = true;
            if (wide) {
                const char16_t* s = va_arg(args, const char16_t*);
                if (!s) s = u"(null)";
                size_t len = Length(s);
                if (precision >= 0 && static_cast<size_t>(precision) < len) len = precision;
                Pad(out, left, width > 0 ? width : 0, len, [&] { Append(out, s, len); });
            } else {
                const char* s = va_arg(args, const char*);
                if (!s) s = "(null)";
                size_t len = strlen(s);
                if (precision >= 0 && static_cast<size_t>(precision) < len) len = precision;
                Pad(out, left, width > 0 ? width : 0, len, [&] { Append(out, s, len); });
            }
            break;
        }
        case '%':
            out += '%';
            break;
        default:
            for (const Char* q = start; q < p; ++q) out += static_cast<typename Out::value_type>(*q);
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
