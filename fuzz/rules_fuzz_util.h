// Shared by the rule buffer fuzz targets: the input copied into a heap block
// of exactly its size, so that any read or write past the end is caught.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_host.h"

namespace rulesfuzz {

class ExactBuffer {
public:
    ExactBuffer(const uint8_t* data, size_t size)
        : data_(static_cast<uint8_t*>(std::malloc(size ? size : 1))), size_(size) {
        if (size) std::memcpy(data_, data, size);
    }
    ~ExactBuffer() { std::free(data_); }
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;

    uint8_t* data() { return data_; }
    uint32_t size() const { return static_cast<uint32_t>(size_); }

private:
    uint8_t* data_;
    size_t size_;
};

using fuzzhost::SetUpQuietHost;

// Stops the run with a crash that libFuzzer reports.
inline void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace rulesfuzz
