// Helpers shared by the JSON reader and writer of rules: key names with their
// lengths, and a one-pass lookup of the known members of an object.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rapidjson/document.h>

#include "json/json_parse.h"

namespace vex::json {

// A key with its length, so that neither the writer nor the lookup measures
// the text again.
struct KeyName {
    const char* text;
    rapidjson::SizeType length;
};

template <size_t L>
constexpr KeyName Key(const char (&text)[L]) {
    return KeyName{text, static_cast<rapidjson::SizeType>(L - 1)};
}

// Key names are short: compare them in place rather than through a call.
inline bool SameName(const Value& name, const KeyName& key) {
    if (name.GetStringLength() != key.length) return false;
    const char* text = name.GetString();
    for (rapidjson::SizeType i = 0; i < key.length; ++i) {
        if (text[i] != key.text[i]) return false;
    }
    return true;
}

// The value of the first member named after each of the N keys of a table,
// found in one pass over the object; null where no member has that name (or
// when the value is not an object at all).  Documents written by this
// library list their members in table order, so the member at position i is
// tried against key i first; any other order costs a scan of the table.
template <size_t N>
class Fields {
public:
    Fields(const Value& object, const KeyName (&keys)[N]) {
        if (!object.IsObject()) return;
        size_t position = 0;
        for (auto member = object.MemberBegin(); member != object.MemberEnd();
             ++member, ++position) {
            size_t slot = N;
            if (position < N && SameName(member->name, keys[position])) {
                slot = position;
            } else {
                for (size_t i = 0; i < N; ++i) {
                    if (SameName(member->name, keys[i])) {
                        slot = i;
                        break;
                    }
                }
            }
            if (slot < N && values_[slot] == nullptr) values_[slot] = &member->value;
        }
    }

    const Value* operator[](size_t slot) const { return values_[slot]; }

private:
    const Value* values_[N] = {};
};

// Kind tests of the reader.  A missing member and a null one fail alike.
inline bool IsUint64Value(const Value* value) { return value && value->IsUint64(); }
inline bool IsArrayValue(const Value* value) { return value && value->IsArray(); }

}  // namespace vex::json
