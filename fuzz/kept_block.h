// A block of memory kept across a fuzz target's inputs that lends exactly
// the bytes asked for: the rest of it is poisoned, so that AddressSanitizer
// reports any access before or past them as it would for a fresh block of
// that size.  Rule buffers take about 80 KB a rule; a fresh block that
// large is mapped and faulted in on every input, which holds a target at a
// few hundred inputs a second.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace fuzzhost {

class KeptBlock {
public:
    // `size` bytes (at least one), each `fill`; valid until the next Lend.
    uint8_t* Lend(size_t size, uint8_t fill) {
        if (size == 0) size = 1;
        if (size > capacity_) {
            ASAN_UNPOISON_MEMORY_REGION(bytes_.get(), capacity_);
            capacity_ = size + size / 2;
            bytes_.reset(new uint8_t[capacity_]);
        }
        ASAN_UNPOISON_MEMORY_REGION(bytes_.get(), size);
        ASAN_POISON_MEMORY_REGION(bytes_.get() + size, capacity_ - size);
        std::memset(bytes_.get(), fill, size);
        return bytes_.get();
    }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t capacity_ = 0;
};

}  // namespace fuzzhost
