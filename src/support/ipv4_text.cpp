// Text forms of IPv4 numbers.
#include "support/ipv4_text.h"

namespace vex {

// Peels octets off from the top byte down, without leading zeros; the string form wraps this
// through a stack buffer.
size_t FormatIpv4Dotted(uint32_t address, char* text) {
    char* p = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (address >> shift) & 0xFF;
        if (octet >= 100) *p++ = static_cast<char>('0' + octet / 100);
        // Octet 105 gives 10 % 10 = 0 here, so its middle zero is kept.
        if (octet >= 10) *p++ = static_cast<char>('0' + octet / 10 % 10);
        *p++ = static_cast<char>('0' + octet % 10);
        if (shift != 0) *p++ = '.';
    }
    *p = '\0';
    return static_cast<size_t>(p - text);
}

std::string Ipv4ToDottedText(uint32_t address) {
    char text[16];
    const size_t length = FormatIpv4Dotted(address, text);
    return std::string(text, length);
}

}  // namespace vex
