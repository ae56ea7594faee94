// Text forms of IPv4 numbers (first octet the most significant byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vex {

// Dotted text of an IPv4 number ("10.0.0.1"), zero-terminated, into `text`
// (at least 16 bytes); returns its length.
size_t FormatIpv4Dotted(uint32_t address, char* text);

// The same as a string.
std::string Ipv4ToDottedText(uint32_t address);

}  // namespace vex
