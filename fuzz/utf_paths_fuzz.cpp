// The host stand-in converter's ways of writing UTF-8 against the one that
// writes a byte at a time: any bytes, read as UTF-16 units, and a capacity
// they choose; same result, count and bytes of the whole destination.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using vex::hbstandin::Conversion;
    using vex::hbstandin::Utf8Path;
    if (size < 1 || size > 8192) return 0;
    // The first byte: how far the capacity lies from what the text needs.
    const int slack = static_cast<int>(data[0] % 8) - 2;
    std::vector<char16_t> text((size - 1) / 2);
    if (!text.empty()) std::memcpy(text.data(), data + 1, text.size() * 2);
    size_t units = 0;
    char probe = 0;
    vex::hbstandin::Utf16ToUtf8Along(Utf8Path::kEach, text.data(), text.size(), &probe, 0, &units);
    const size_t capacity = static_cast<int>(units) + slack < 0 ? 0 : units + slack;
    std::vector<char> expected(capacity + 32, '\xCC');
    size_t neededExpected = 0;
    const Conversion reference = vex::hbstandin::Utf16ToUtf8Along(Utf8Path::kEach, text.data(), text.size(),
                                                                  expected.data(), capacity, &neededExpected);
    for (Utf8Path path : {Utf8Path::kWords, Utf8Path::kSse2, Utf8Path::kShuffles, Utf8Path::kCompress}) {
        if (!vex::hbstandin::HasUtf8Path(path)) continue;
        std::vector<char> got(capacity + 32, '\xCC');
        size_t needed = 0;
        const Conversion result =
            vex::hbstandin::Utf16ToUtf8Along(path, text.data(), text.size(), got.data(), capacity, &needed);
        if (result != reference || needed != neededExpected || got != expected) std::abort();
    }
    return 0;
}
