// Feeds any text to AddPortRangesFromText: the input up to its first line
// end is the local port-list text, the rest the remote one.  Whatever the
// texts: the result is 0 or 87, 87 leaves the rule as it was, every range
// appended holds ports of at most 65536 under the key its four values make,
// no key comes twice, and the same texts a second time append nothing.
// Texts of at most 128 bytes: every local range is paired with every remote
// one, so a text costs about the square of its length (128 bytes still make
// lists of thirty ports each, nine hundred ranges).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "fuzz_host.h"
#include "rules/filter_rule.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::SetUpQuietHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 128) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    const std::string local = input.substr(0, cut);
    const std::string remote = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    vex::FilterRule rule;
    const int32_t result = vex::AddPortRangesFromText(&rule, local.c_str(), remote.c_str());
    if (result != 0 && result != 87) __builtin_trap();
    if (result == 87 && !rule.Ports.empty()) __builtin_trap();
    if (result == 0 && rule.Ports.empty()) __builtin_trap();

    std::set<vex::WString> keys;
    for (const vex::PortRange& range : rule.Ports) {
        const uint32_t values[] = {range.localPortLow, range.localPortHigh, range.remotePortLow, range.remotePortHigh};
        for (uint32_t value : values)
            if (value > vex::kAnyPort) __builtin_trap();
        char key[64];
        std::snprintf(key, sizeof key, "%u-%u;%u-%u", values[0], values[1], values[2], values[3]);
        if (range.Key != vex::WString(key, key + std::char_traits<char>::length(key))) __builtin_trap();
        if (!keys.insert(range.Key).second) __builtin_trap();
    }

    const size_t count = rule.Ports.size();
    if (vex::AddPortRangesFromText(&rule, local.c_str(), remote.c_str()) != result) __builtin_trap();
    if (rule.Ports.size() != count) __builtin_trap();
    return 0;
}
