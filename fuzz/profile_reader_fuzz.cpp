// INI files of any content through the profile reader: the answer
// must not depend on how the file's bytes arrive, and the copy must fit the
// buffer.  The first two bytes choose the buffer size and the piece size.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "platform/profile_reader.h"

namespace {

struct Answer {
    bool found;
    std::u16string text;
    uint32_t count;
};

Answer Read(const uint8_t* data, size_t size, size_t piece, uint32_t capacity) {
    plat::ini::ProfileScanner scanner(u"info", u"sev", capacity);
    for (size_t at = 0; at < size; at += piece)
        if (!scanner.Feed(data + at, std::min(piece, size - at))) break;
    scanner.Finish();
    std::vector<char16_t> buffer(capacity + 1, u'#');
    const plat::ini::ProfileValue fallback = plat::ini::DefaultProfileValue(u"'d'  ", capacity);
    const uint32_t count = plat::ini::CopyProfileValue(scanner.Found() ? scanner.Value() : fallback, true,
                                                         buffer.data(), capacity);
    if (count >= capacity || buffer[count] != 0 || buffer[capacity] != u'#') __builtin_trap();
    return {scanner.Found(), std::u16string(buffer.data(), count), count};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t capacity = 1 + data[0] % 64;
    const size_t piece = 1 + data[1] % 17;
    const Answer whole = Read(data + 2, size - 2, size, capacity);
    const Answer pieces = Read(data + 2, size - 2, piece, capacity);
    if (whole.found != pieces.found || whole.text != pieces.text || whole.count != pieces.count) __builtin_trap();
    return 0;
}
