/*
 * Builds the key texts of list entries in a fixed buffer on the stack and copies them out as
 * strings. Each key function fills its own KeyText from left to right, field by field with
 * separators, and Text returns what has been written so far. The appending methods do not check
 * for room, so a new or longer key must first be counted against the buffer's size.
 */
#include "json/entry_keys.h"

#include <cstddef>

namespace vex::json {
namespace {

constexpr char16_t kHex[] = u"0123456789abcdef";

// A small output buffer: the longest key (payload) has 5 numbers of at most
// 11 characters, 5 dashes and 32 hex digits.
class KeyText {
public:
    void Char(char16_t c) { text_[length_++] = c; }
    void Hex2(uint8_t byte) {
        Char(kHex[byte >> 4]);
        Char(kHex[byte & 0xF]);
    }
    // "%08x" (pad = 8) or "%x" (pad = 1).
    void Hex(uint32_t value, int pad) {
        // Leading zero digits are dropped down to `pad`: 0x1A0 with pad 1 goes from 8 digits to 3
        // and gives "1a0", and 0 still gives "0".
        int digits = 8;
        while (digits > pad && ((value >> ((digits - 1) * 4)) & 0xF) == 0) --digits;
        for (int i = digits - 1; i >= 0; --i) Char(kHex[(value >> (i * 4)) & 0xF]);
    }
    // "%d" of a 32-bit value.
    void Decimal(int32_t value) {
        uint32_t magnitude = static_cast<uint32_t>(value);
        if (value < 0) {
            Char(u'-');
            // Negated as unsigned because the lowest value, -2147483648, has no positive int32_t
            // counterpart.
            magnitude = 0u - magnitude;
        }
        char16_t digits[10];
        int count = 0;
        // Runs at least once, so 0 gives "0"; digits come out lowest first and are written in
        // reverse.
        do {
            digits[count++] = static_cast<char16_t>(u'0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        while (count > 0) Char(digits[--count]);
    }
    // Six bytes as "%02x:%02x:%02x:%02x:%02x:%02x".
    void Mac(const uint8_t* bytes) {
        for (int i = 0; i < 6; ++i) {
            if (i) Char(u':');
            Hex2(bytes[i]);
        }
    }
    WString Text() const { return WString(text_, length_); }

private:
    // The longest key takes 5 * 11 + 5 + 32 = 92 characters.
    char16_t text_[96];
    size_t length_ = 0;
};

}  // namespace

WString MacKeyText(const MacRecord& record) {
    KeyText key;
    key.Mac(record.Src);
    key.Char(u'-');
    key.Mac(record.Dest);
    key.Char(u'-');
    key.Mac(record.MacAddress);
    key.Char(u'-');
    key.Hex(record.Ip, 8);
    return key.Text();
}

WString RangeKeyText(uint32_t low, uint32_t high) {
    KeyText key;
    key.Hex(low, 1);
    key.Char(u'-');
    key.Hex(high, 1);
    return key.Text();
}

WString PortKeyText(uint32_t localLow, uint32_t localHigh, uint32_t remoteLow, uint32_t remoteHigh) {
    // "%d" of the unsigned values, as the key format has it.
    KeyText key;
    // A value above 2147483647 comes out negative: 0xFFFFFFFF gives "-1".
    key.Decimal(static_cast<int32_t>(localLow));
    key.Char(u'-');
    key.Decimal(static_cast<int32_t>(localHigh));
    key.Char(u':');
    key.Decimal(static_cast<int32_t>(remoteLow));
    key.Char(u'-');
    key.Decimal(static_cast<int32_t>(remoteHigh));
    return key.Text();
}

WString PayloadKeyText(const PayloadRecord& record) {
    KeyText key;
    key.Decimal(record.Offset);
    key.Char(u'-');
    key.Decimal(record.Depth);
    key.Char(u'-');
    key.Decimal(record.Ctrl);
    key.Char(u'-');
    key.Decimal(record.Calc);
    key.Char(u'-');
    key.Decimal(record.Size);
    key.Char(u'-');
    // Every byte of Data goes into the key, whatever Size says.
    for (uint8_t byte : record.Data) key.Hex2(byte);
    return key.Text();
}

}  // namespace vex::json
