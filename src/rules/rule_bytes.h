// Little-endian field access at byte offsets of a rule buffer.  The buffer
// is never cast to a structure: each field is copied in or out with memcpy
// of a fixed-width integer, so alignment and compiler padding play no part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rule_buffer_layout.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the rule buffer code assumes a little-endian host"
#endif

namespace vex::rb {

template <typename T>
inline T Load(const uint8_t* base, uint32_t offset) {
    T value;
    std::memcpy(&value, base + offset, sizeof(T));
    return value;
}

template <typename T>
inline void Store(uint8_t* base, uint32_t offset, T value) {
    std::memcpy(base + offset, &value, sizeof(T));
}

// The 64-bit form of an address in this process: a 32-bit pointer is
// sign-extended (0x80000000 becomes 0xFFFFFFFF80000000).
inline uint64_t AddressField(const void* place) {
    return static_cast<uint64_t>(static_cast<int64_t>(reinterpret_cast<intptr_t>(place)));
}

}  // namespace vex::rb
