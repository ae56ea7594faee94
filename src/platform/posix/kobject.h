// Kernel-object handles of the POSIX backend.
#pragma once

#include <cstdint>

namespace plat::posix {

struct KObject {
    virtual ~KObject() = default;
    // WaitForSingleObject semantics: 0 signalled/acquired, 128 abandoned,
    // 258 time-out, 0xFFFFFFFF failure.
    virtual uint32_t Wait(uint32_t milliseconds) = 0;
};

void SetError(uint32_t error);

}  // namespace plat::posix
