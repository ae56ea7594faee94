#include "console/console_text.h"

#include <limits>

#include "rules/filter_rule.h"

namespace vex::console {
namespace {

template <class Char>
bool IsBlank(Char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Blanks go first, then semicolons, with no second round: " ;a; " becomes "a", but "; a" keeps its
// blank and becomes " a".
template <class Text>
Text Trim(const Text& text) {
    size_t first = 0, last = text.size();
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    while (first < last && text[first] == ';') ++first;
    while (last > first && text[last - 1] == ';') --last;
    return text.substr(first, last - first);
}

}  // namespace

std::string TrimValue(const std::string& text) { return Trim(text); }
std::u16string TrimValue(const std::u16string& text) { return Trim(text); }

std::u16string HostPart(const std::u16string& hostText) { return hostText.substr(0, hostText.find(u':')); }

bool HostPortInRange(const std::u16string& hostText) {
    const size_t colon = hostText.find(u':');
    if (colon == std::u16string::npos) return true;
    const uint32_t port = HostPort(hostText, 0);
    return port <= kAnyPort;  // negative values come back above 2^31
}

uint32_t HostPort(const std::u16string& hostText, uint32_t defaultPort) {
    const size_t colon = hostText.find(u':');
    if (colon == std::u16string::npos) return defaultPort;
    size_t i = colon + 1;
    while (i < hostText.size() && IsBlank(hostText[i])) ++i;
    bool negative = false;
    if (i < hostText.size() && (hostText[i] == u'+' || hostText[i] == u'-')) negative = hostText[i++] == u'-';
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    int64_t value = 0;
    for (; i < hostText.size() && hostText[i] >= u'0' && hostText[i] <= u'9'; ++i) {
        value = value * 10 + (hostText[i] - u'0');
        // The cap is one above the largest int32_t so that the negated value can still reach
        // -2147483648; a positive one is cut to 2147483647 below.
        if (value > kMax + 1) value = kMax + 1;  // saturated; more digits change nothing
    }
    if (negative) value = -value;
    if (value > kMax) value = kMax;
    if (value == 0) return defaultPort;
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

}  // namespace vex::console
