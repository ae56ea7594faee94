// No exception leaves a slot of the control object or an export of the
// library: anything thrown is logged with the entry point's name and
// becomes 0x80004005.
#pragma once

#include <cstdint>

#include "VEXNfDrvCtrlIO.h"
#include "support/log.h"

namespace vex {

template <class Body>
int32_t Guarded(const char16_t* entry, const Body& body) {
    try {
        return body();
    } catch (...) {
        VEX_LOG_ERROR(u"%u exception in %s\n", __LINE__, entry);
        return VEX_E_FAIL;
    }
}

}  // namespace vex
