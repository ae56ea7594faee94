// The console's policy texts of any shape: the edge list and the access
// white list (split at the first zero byte) become an IP list and a domain
// list, or a result code; every entry of a list is introduced by ";".
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/policy.h"
#include "fuzz_host.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::SetUpQuietHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t zero = input.find('\0');
    const std::string edge = input.substr(0, zero);
    const std::string white = zero == std::string::npos ? std::string() : input.substr(zero + 1);
    std::string ip, domain;
    const uint32_t result = vex::console::ParsePolicyToWhiteList(edge, white, &ip, &domain);
    if (result != 0 && result != vex::console::kPolicyError && result != vex::console::kErrorNoHosts) __builtin_trap();
    if ((!ip.empty() && ip[0] != ';') || (!domain.empty() && domain[0] != ';')) __builtin_trap();
    if (result == vex::console::kErrorNoHosts && (!ip.empty() || !domain.empty())) __builtin_trap();
    return 0;
}
