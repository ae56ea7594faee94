// Feeds any text to DottedTextToIpv4, the reader of the address ends of a
// JSON rule.  Whatever it gives, writing that number as dotted text and
// reading it again gives the number back; so does any number the input's
// first four bytes make.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_host.h"
#include "json/json_rules.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::SetUpQuietHost();
    return 0;
}

namespace {

void RoundTrip(uint32_t address) {
    const std::string text = vex::Ipv4ToDottedText(address);
    if (text.size() < 7 || text.size() > 15) __builtin_trap();
    if (vex::DottedTextToIpv4(text.c_str()) != address) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // up to the first zero byte
    RoundTrip(vex::DottedTextToIpv4(text.c_str()));
    uint32_t raw = 0;
    std::memcpy(&raw, data, size < sizeof raw ? size : sizeof raw);
    RoundTrip(raw);
    return 0;
}
