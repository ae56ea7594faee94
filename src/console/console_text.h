// Texts of the console white list: splitting host lists, trimming
// configuration values, host texts with an optional port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vex::console {

// The pieces between separators, empty ones included; a separator at the
// very end adds no empty piece (and an empty text has no piece).
template <class Text>
std::vector<Text> SplitText(const Text& text, typename Text::value_type separator) {
    std::vector<Text> pieces;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != Text::npos; start = at + 1)
        pieces.push_back(text.substr(start, at - start));
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

// A configuration value without leading blanks, then trailing blanks, then
// leading ";" characters, then trailing ";" characters.
std::string TrimValue(const std::string& text);
std::u16string TrimValue(const std::u16string& text);

// The text before the first ":", or all of it.
std::u16string HostPart(const std::u16string& hostText);

// The port of a host text: the decimal value of the text after its first
// ":" (leading digits after blanks and an optional sign, as the C runtime's
// conversion reads them, saturating at the 32-bit limits); 0, no digits or
// no ":" give `defaultPort`.  Out of range values are kept as they are.
uint32_t HostPort(const std::u16string& hostText, uint32_t defaultPort);

// False when a host text names a port that no port is: a negative value or
// one above 65536 (HostPort would keep it, and the white list would then
// open a range from 0 or one past the any-port).  65536 itself is the
// any-port: every port of the host.
bool HostPortInRange(const std::u16string& hostText);

}  // namespace vex::console
