// The JSON object of one filter rule: reader and writer.
//
// Every object kind has one key table, in the order the writer emits the
// keys; the reader finds all members of an object in one pass over it
// (json::Fields) and then reads them in its own order, which differs from
// the writer's for MAC objects.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <rapidjson/internal/dtoa.h>
#include <rapidjson/internal/itoa.h>

#include "VEXNfDrvCtrlIO.h"
#include "json/json_fields.h"
#include "json/json_out.h"
#include "json/json_rules.h"
#include "rules/filter_rule.h"
#include "support/hostbase.h"
#include "support/ipv4_text.h"
#include "support/log.h"

namespace vex {

using json::Fields;
using json::Key;
using json::KeyName;
using json::TextOut;
using json::Value;

namespace {

// Both limits are taken from the record's own arrays, so the range checks in the reader and the
// cut in the writer follow the struct if an array is resized. The path limit counts char16_t units
// and includes the terminating zero, which leaves 263 units for text.
constexpr size_t kPayloadBytes = sizeof(PayloadRecord::Data);  // 16
constexpr size_t kPathUnits = sizeof(LogRecord::path) / sizeof(char16_t);  // 264

// --- Key tables -----------------------------------------------------------

const KeyName kRuleKeys[] = {
    Key("Action"),     Key("Direction"), Key("Ethernet"), Key("Protocol"), Key("liFlow"),
    Key("MID"),        Key("ID"),        Key("Priority"), Key("PerSeconds"),
    Key("CntInTime"),  Key("DnsPort"),   Key("Macs"),     Key("IPs"),      Key("Ports"),
    Key("Payloads"),   Key("DomainsList"), Key("Logs"),
};
// Slots index kRuleKeys. Scalars fill 0 to 10, so the scalar count and the first list slot are the
// same number. A new scalar has to go before "Macs" in kRuleKeys and at the same position in
// kRuleScalars, and both values of 11 have to move with it.
enum RuleSlot : size_t { kRuleScalarCount = 11, kMacsSlot = 11, kIPsSlot, kPortsSlot,
                         kPayloadsSlot, kDomainsSlot, kLogsSlot };

// Each group of six numbered keys must stay consecutive, because reader and writer reach byte i as
// the group's first slot plus i.
const KeyName kMacKeys[] = {
    Key("MacAddress0"), Key("MacAddress1"), Key("MacAddress2"), Key("MacAddress3"),
    Key("MacAddress4"), Key("MacAddress5"), Key("Ip"),          Key("Type"),
    Key("Src0"),        Key("Src1"),        Key("Src2"),        Key("Src3"),
    Key("Src4"),        Key("Src5"),        Key("Dest0"),       Key("Dest1"),
    Key("Dest2"),       Key("Dest3"),       Key("Dest4"),       Key("Dest5"),
};
// First slot of each group in kMacKeys: addresses are 0 to 5, Src is 8 to 13 and Dest is 14 to 19.
// The numbers are written by hand, so a key inserted in the table shifts the ones after it here.
enum MacSlot : size_t { kMacAddressSlot = 0, kMacIpSlot = 6, kMacTypeSlot = 7, kMacSrcSlot = 8,
                        kMacDestSlot = 14 };

const KeyName kRangeKeys[] = {Key("ipv4AddrLow"), Key("ipv4AddrHigh")};

// ReadPort walks this table in step with its own list of fields, and WritePort uses literal
// positions, so a change of order has to be made in all three places.
const KeyName kPortKeys[] = {Key("localPortLow"), Key("localPortHigh"), Key("remotePortLow"),
                             Key("remotePortHigh")};

// The sixteen pattern keys close the table, since byte i is found at kDataSlot + i. Their number
// has to match kPayloadBytes: a "Size" of 16 makes reader and writer go up to "b15".
const KeyName kPayloadKeys[] = {
    Key("Offset"), Key("Depth"), Key("Ctrl"),  Key("Calc"),  Key("Size"),  Key("b0"),
    Key("b1"),     Key("b2"),    Key("b3"),    Key("b4"),    Key("b5"),    Key("b6"),
    Key("b7"),     Key("b8"),    Key("b9"),    Key("b10"),   Key("b11"),   Key("b12"),
    Key("b13"),    Key("b14"),   Key("b15"),
};
enum PayloadSlot : size_t { kOffsetSlot, kDepthSlot, kCtrlSlot, kCalcSlot, kSizeSlot, kDataSlot };

const KeyName kDomainKeys[] = {Key("Name")};

// kLogFields refers to these keys by literal position. A key inserted in the middle moves the ones
// behind it, and their numbers in kLogFields must then be raised as well.
const KeyName kLogKeys[] = {
    Key("Ethernet"),        Key("Protocol"),        Key("DestMac0"),        Key("DestMac1"),
    Key("DestMac2"),        Key("DestMac3"),        Key("DestMac4"),        Key("DestMac5"),
    Key("SrcMac0"),         Key("SrcMac1"),         Key("SrcMac2"),         Key("SrcMac3"),
    Key("SrcMac4"),         Key("SrcMac5"),         Key("SrcIP"),           Key("DstIP"),
    Key("SrcPort"),         Key("DstPort"),         Key("Direction"),       Key("MacIndex"),
    Key("IPIndex"),         Key("PortIndex"),       Key("PayLoadIndex"),    Key("DomainIndex"),
    Key("Time"),            Key("pldHardwareType"), Key("pldProtocolType"), Key("pldHardwareSize"),
    Key("pldProtocolSize"), Key("pldOpcode"),       Key("pldSrcIp"),        Key("pldDestIp"),
    Key("pldDestMac0"),     Key("pldDestMac1"),     Key("pldDestMac2"),     Key("pldDestMac3"),
    Key("pldDestMac4"),     Key("pldDestMac5"),     Key("pldSrcMac0"),      Key("pldSrcMac1"),
    Key("pldSrcMac2"),      Key("pldSrcMac3"),      Key("pldSrcMac4"),      Key("pldSrcMac5"),
    Key("pid"),             Key("path"),
};

// --- Rule scalars ---------------------------------------------------------

// One scalar field of the rule object: its kind (uint, or uint64 when
// `wide`), the largest value its field holds, whether a missing key is an
// error, the reader's message and accessors.  `line` is the source line
// reported with the message.
struct RuleScalar {
    // Selects Uint64 instead of Uint in the writer. The reader ignores it and relies on `max`
    // alone.
    bool wide;
    bool required;
    // Derived from the field's own type by the macro below, so a value that passes the check fits
    // the field and the cast in `set` loses nothing.
    uint64_t max;
    const char16_t* message;
    uint32_t line;
    // Plain function pointers are enough because the lambdas that fill them capture nothing.
    // Together they let one loop read and another write fields of different widths through
    // uint64_t.
    uint64_t (*get)(const FilterRule&);
    void (*set)(FilterRule&, uint64_t);
};

// __LINE__ expands to the line where the macro is used, so each table entry reports a line of its
// own although the logging call is shared. decltype and numeric_limits look at the field's type
// without needing a FilterRule object.
#define VEX_RULE_SCALAR(field, wide, required, message)                                      \
    RuleScalar {                                                                             \
        wide, required, static_cast<uint64_t>(std::numeric_limits<decltype(FilterRule::field)>::max()), \
            message, __LINE__, [](const FilterRule& r) -> uint64_t { return r.field; },     \
            [](FilterRule& r, uint64_t v) { r.field = static_cast<decltype(r.field)>(v); }  \
    }

// Required: the keys whose absence would widen the rule (the verdict, the
// direction, the Ethernet type and the protocol, where 0 matches any).  The
// others are 0 when missing, as in a new rule.
const RuleScalar kRuleScalars[kRuleScalarCount] = {
    VEX_RULE_SCALAR(Action, false, true, u"%u action of filter rule is error\n"),
    VEX_RULE_SCALAR(Direction, false, true, u"%u direction of filter rule error\n"),
    VEX_RULE_SCALAR(Ethernet, false, true, u"%u ethernet of filter rule is error\n"),
    VEX_RULE_SCALAR(Protocol, false, true, u"%u protocal of filter rule is error\n"),
    VEX_RULE_SCALAR(liFlow, true, false, u"%u flow of filter rule is error\n"),
    VEX_RULE_SCALAR(MID, false, false, u"%u mid of filter rule is error\n"),
    VEX_RULE_SCALAR(ID, false, false, u"%u id of filter rule is error\n"),
    VEX_RULE_SCALAR(Priority, false, false, u"%u proiority of filter rule is error\n"),
    VEX_RULE_SCALAR(PerSeconds, false, false, u"%u per seconds of filter rule is error\n"),
    VEX_RULE_SCALAR(CntInTime, false, false, u"%u count in time filter rule is error\n"),
    VEX_RULE_SCALAR(DnsPort, false, false, u"%u dns port field is error\n"),
};

#undef VEX_RULE_SCALAR

// --- Log record fields ----------------------------------------------------

// The log object is flat: numbers of 1, 2 or 4 bytes, six-byte MAC groups
// (six numbered keys, kept on error), the 64-bit time and the path.  The
// record is packed, so fields are reached by offset and copied bytewise.
enum class LogKind : uint8_t { kNumber, kMac, kTime, kPath };

// One row drives both directions: ReadLog and WriteLog loop over the same table, so a field added
// there is read and written alike.
struct LogField {
    LogKind kind;
    // For a MAC group the five slots after this one belong to the field too; kMac with key 2
    // covers slots 2 to 7.
    uint8_t key;  // first slot in kLogKeys
    uint16_t offset;
    // For kNumber this also sets the accepted range and the size of the copy. For arrays it is the
    // size of the whole array; the MAC code copies a fixed six bytes and does not consult it.
    uint16_t width;  // bytes
    const char16_t* message;
    uint32_t line;
};

// offsetof and sizeof name the same member, so position and width cannot drift apart when the
// record changes. The key slot is the one part that has to be matched by hand.
#define VEX_LOG_FIELD(kind, key, field, message) \
    LogField { kind, key, offsetof(LogRecord, field), sizeof(LogRecord::field), message, __LINE__ }

// The writer emits keys in the order of these rows, so they follow kLogKeys. In the reader the
// order decides which of several bad fields gets reported, as reading ends at the first.
const LogField kLogFields[] = {
    VEX_LOG_FIELD(LogKind::kNumber, 0, Ethernet, u"%u ethernet field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 1, Protocol, u"%u protocol field is error\n"),
    VEX_LOG_FIELD(LogKind::kMac, 2, DestMac, u"%u dest mac field is error\n"),
    VEX_LOG_FIELD(LogKind::kMac, 8, SrcMac, u"%u src mac field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 14, SrcIP, u"%u src ip field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 15, DstIP, u"%u dst ip field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 16, SrcPort, u"%u src port field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 17, DstPort, u"%u dst port field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 18, Direction, u"%u direction field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 19, MacIndex, u"%u mac rule index field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 20, IPIndex, u"%u ip index filed is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 21, PortIndex, u"%u prot index field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 22, PayLoadIndex, u"%u payload index is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 23, DomainIndex, u"%u domain index field is error\n"),
    VEX_LOG_FIELD(LogKind::kTime, 24, Time, u"%u time field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 25, pldHardwareType, u"%u hardware type field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 26, pldProtocolType, u"%u protocol type field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 27, pldHardwareSize, u"%u hardware size field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 28, pldProtocolSize, u"%u protocol size field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 29, pldOpcode, u"%u opcode field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 30, pldSrcIp, u"%u payload src ip field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 31, pldDestIp, u"%u payload dst ip field is error\n"),
    VEX_LOG_FIELD(LogKind::kMac, 32, pldDestMac, u"%u payload dst mac field is error\n"),
    VEX_LOG_FIELD(LogKind::kMac, 38, pldSrcMac, u"%u payload src mac field is error\n"),
    VEX_LOG_FIELD(LogKind::kNumber, 44, pid, u"%u pid field error\n"),
    VEX_LOG_FIELD(LogKind::kPath, 45, path, u"%u process path field is error\n"),
};

#undef VEX_LOG_FIELD

// The last row uses slot 45, so the table needs 46 keys. This catches a key added or dropped, but
// not two keys that changed places.
static_assert(sizeof(kLogKeys) / sizeof(kLogKeys[0]) == 46, "log key table");

// Widths other than 1 and 2 are taken as 4 bytes, so a kNumber row must describe a field of 1, 2
// or 4 bytes. The 64-bit time has a kind of its own for that reason. Narrow values are widened
// with zeros.
uint32_t LoadNumber(const LogRecord& record, const LogField& field) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record) + field.offset;
    switch (field.width) {
        case 1: return bytes[0];
        case 2: { uint16_t v; std::memcpy(&v, bytes, 2); return v; }
        default: { uint32_t v; std::memcpy(&v, bytes, 4); return v; }
    }
}

// The casts keep the low bytes of the value without a check. ReadLog compares the number with the
// limit for the field's width before it calls this.
void StoreNumber(LogRecord* record, const LogField& field, uint32_t value) {
    auto* bytes = reinterpret_cast<uint8_t*>(record) + field.offset;
    switch (field.width) {
        case 1: bytes[0] = static_cast<uint8_t>(value); break;
        case 2: { const auto v = static_cast<uint16_t>(value); std::memcpy(bytes, &v, 2); break; }
        default: std::memcpy(bytes, &value, 4); break;
    }
}

// --- Reader ---------------------------------------------------------------
//
// A rule object is taken whole or not at all: the first value of the wrong
// kind or beyond its field's range, and the first missing key whose absence
// would widen the rule, end the reading, and the caller drops the rule.
// Every key of a list entry is required (the payload pattern bytes up to
// its "Size"); the writer writes them all.

// Where the reading of one rule object is, and the first problem found.
// The field's name is put together only when there is a problem.
class Reading {
public:
    // `problem` may be null when the caller does not want the details; Fail then just returns
    // false. Otherwise it is borrowed and has to outlive this object.
    explicit Reading(JsonRuleProblem* problem) : problem_(problem) {}

    // The field names that follow are those of entry `index` of `list`.
    void Enter(const char* list, size_t index) {
        // The pointer is stored, not the characters, so the list name must live as long as the
        // entry is being read. The callers pass string literals.
        list_ = list;
        index_ = index;
    }
    // Clearing the list name is enough, as Fail looks at the index only when a list is set.
    // Without this call, a problem in a later key of the rule would be reported as part of the
    // last entry read.
    void Leave() { list_ = nullptr; }

    // Records what is wrong with `key` (empty: the entry or rule itself);
    // always false.
    bool Fail(const char* key, const std::string& what) {
        // Text is built just when someone asked for it. A second call would replace the first
        // problem, so callers return as soon as this has been called.
        if (problem_) {
            if (list_ == nullptr) {
                problem_->field = key;
            } else {
                // Entry 2 of "Macs" with key "Ip" becomes "Macs[2].Ip"; with an empty key it stays
                // "Macs[2]", which stands for the entry as a whole.
                problem_->field = std::string(list_) + "[" + std::to_string(index_) + "]";
                if (*key) problem_->field += std::string(".") + key;
            }
            problem_->reason = what;
        }
        // The fixed result lets a reader record the problem and leave in one statement, `return
        // reading.Fail(...)`, or use it as the right side of an `||`.
        return false;
    }

private:
    JsonRuleProblem* problem_;
    const char* list_ = nullptr;
    size_t index_ = 0;
};

// An explicit JSON null counts as an absent key. The pointer is tested first, so callers may pass
// the result of a key lookup without looking at it.
bool IsMissing(const Value* value) { return value == nullptr || value->IsNull(); }

// A value as the operator wrote it, short: strings quoted and cut.
std::string ValueText(const Value& value) {
    // Counted in bytes of the JSON text, without the quotes. A string of 41 bytes is shown as its
    // first 37 and three dots, which makes 40 again.
    constexpr size_t kShown = 40;
    if (value.IsString()) {
        // The stored length is used instead of a search for the terminating zero, because a JSON
        // string may contain a zero character.
        std::string text(value.GetString(), value.GetStringLength());
        if (text.size() > kShown) text = text.substr(0, kShown - 3) + "...";
        return "\"" + text + "\"";
    }
    if (value.IsBool()) return value.GetBool() ? "true" : "false";
    if (value.IsArray()) return "an array";
    if (value.IsObject()) return "an object";
    if (value.IsNull()) return "null";
    // A number, as RapidJSON's writer writes it.
    char digits[32];
    // These converters return the position after the last character and write no terminator, so
    // the length is the difference of the pointers. Non-negative integers take the unsigned
    // branch, which leaves the signed one for negative numbers. 32 bytes hold the longest result
    // of each.
    const char* end = value.IsDouble()   ? rapidjson::internal::dtoa(value.GetDouble(), digits)
                      : value.IsUint64() ? rapidjson::internal::u64toa(value.GetUint64(), digits)
                                         : rapidjson::internal::i64toa(value.GetInt64(), digits);
    return std::string(digits, static_cast<size_t>(end - digits));
}

// An unsigned number from 0 to `max`; a missing one is 0 unless `required`.
bool ReadUnsigned(Reading& reading, const Value* value, const char* key, uint64_t max, uint64_t* out,
                  bool required = true) {
    *out = 0;
    // For an optional key this is success with *out at 0. For a required one the right side
    // records the problem and gives false.
    if (IsMissing(value)) return !required || reading.Fail(key, "missing");
    // IsUint64 also refuses negative numbers and anything parsed as a double, so 5.0 fails where 5
    // passes. The limit itself is allowed: with max 65535, 65535 is taken and 65536 is not.
    if (!value->IsUint64() || value->GetUint64() > max)
        return reading.Fail(key, ValueText(*value) + " is not a number from 0 to " + std::to_string(max));
    *out = value->GetUint64();
    return true;
}

// The signed counterpart of ReadUnsigned. It has no optional form, so a missing key is a failure
// for every caller.
bool ReadSigned(Reading& reading, const Value* value, const char* key, int64_t min, int64_t max, int64_t* out) {
    *out = 0;
    if (IsMissing(value)) return reading.Fail(key, "missing");
    // IsInt64 is tested before GetInt64 is used; it turns down fractions and integers above the
    // signed 64-bit range. Both ends of the range are included.
    if (!value->IsInt64() || value->GetInt64() < min || value->GetInt64() > max)
        return reading.Fail(key, ValueText(*value) + " is not a number from " + std::to_string(min) + " to " +
                                     std::to_string(max));
    *out = value->GetInt64();
    return true;
}

// The limit comes from the type of the destination, so a uint8_t field refuses 300 with "300 is
// not a number from 0 to 255". The key is required, and the field keeps its old value on failure.
template <typename T>
bool ReadField(Reading& reading, const Value* value, const char* key, T* field) {
    uint64_t number = 0;
    if (!ReadUnsigned(reading, value, key, std::numeric_limits<T>::max(), &number)) return false;
    *field = static_cast<T>(number);
    return true;
}

// As ReadField, with both ends of the range taken from T: an int16_t field accepts -32768 to
// 32767.
template <typename T>
bool ReadSignedField(Reading& reading, const Value* value, const char* key, T* field) {
    int64_t number = 0;
    if (!ReadSigned(reading, value, key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &number))
        return false;
    *field = static_cast<T>(number);
    return true;
}

// `count` bytes from consecutive keys of a table.
template <size_t N>
bool ReadBytes(Reading& reading, const Fields<N>& fields, const KeyName (&keys)[N], size_t first, size_t count,
               uint8_t* bytes) {
    // Stops at the first byte that is missing or above 255, with the earlier bytes already stored.
    // The caller must make sure that first + count stays within the table and that `bytes` has
    // room for `count`; a count of 0 succeeds without reading anything.
    for (size_t i = 0; i < count; ++i)
        if (!ReadField(reading, fields[first + i], keys[first + i].text, &bytes[i])) return false;
    return true;
}

// Fields are checked in the order Ip, address, Type, Dest, Src, which decides the problem reported
// when several are wrong. A failure leaves the entry partly filled, and the failed result travels
// up through ReadList.
bool ReadMac(Reading& reading, const Value& item, MacRule* entry) {
    const Fields<std::size(kMacKeys)> f(item, kMacKeys);
    MacRecord& r = entry->Record;
    if (!ReadField(reading, f[kMacIpSlot], "Ip", &r.Ip)) {
        VEX_LOG_ERROR(u"%u ip field is error\n", __LINE__);
        return false;
    }
    if (!ReadBytes(reading, f, kMacKeys, kMacAddressSlot, 6, r.MacAddress)) {
        VEX_LOG_ERROR(u"%u mac address field is error\n", __LINE__);
        return false;
    }
    // A signed byte: the writer widens it with its sign (0x80 is written as
    // 4294967168); its own bit pattern 128-255 is taken as well.
    const Value* type = f[kMacTypeSlot];
    uint64_t number = 0;
    // The accepted wide values are those of a negative signed byte stretched to 32 bits:
    // 0xFFFFFF80 is -128 and 0xFFFFFFFF is -1. Anything else goes through ReadUnsigned with a
    // limit of 255, so 4294967167, one below this window, is refused there.
    const bool widened = !IsMissing(type) && type->IsUint64() && type->GetUint64() >= 0xFFFFFF80u &&
                         type->GetUint64() <= 0xFFFFFFFFu;
    if (widened) {
        number = type->GetUint64();
    } else if (!ReadUnsigned(reading, type, "Type", 255, &number)) {
        VEX_LOG_ERROR(u"%u type field is error\n", __LINE__);
        return false;
    }
    // The cast keeps the low byte, so both spellings meet: 4294967168 and 128 each end as the bit
    // pattern 0x80.
    r.Type = static_cast<decltype(r.Type)>(number);
    if (!ReadBytes(reading, f, kMacKeys, kMacDestSlot, 6, r.Dest)) {
        VEX_LOG_ERROR(u"%u dest mac field is error\n", __LINE__);
        return false;
    }
    if (!ReadBytes(reading, f, kMacKeys, kMacSrcSlot, 6, r.Src)) {
        VEX_LOG_ERROR(u"%u src mac field is error\n", __LINE__);
        return false;
    }
    // The key is computed from the finished record, so this has to stay behind the last read. It
    // is not part of the JSON, hence it is made anew for each entry.
    entry->Key = MacRuleKey(r);
    return true;
}

bool ReadAddress(Reading& reading, const Value* value, const char* key, uint32_t* address) {
    if (IsMissing(value)) return reading.Fail(key, "missing");
    if (!value->IsString()) return reading.Fail(key, ValueText(*value) + " is not a text such as \"10.0.0.1\"");
    // Ipv4FromText writes the address only when it returns true, so a refused text leaves the
    // destination as it was.
    if (!Ipv4FromText(value->GetString(), address))
        return reading.Fail(key, std::string(value->GetString(), value->GetStringLength()) + " is not an address");
    return true;
}

// Both ends must be present: a range for a single address repeats it in the low and the high key.
bool ReadRange(Reading& reading, const Value& item, IpRange* entry) {
    const Fields<std::size(kRangeKeys)> f(item, kRangeKeys);
    if (!ReadAddress(reading, f[0], "ipv4AddrLow", &entry->ipv4AddrLow)) {
        VEX_LOG_ERROR(u"%u ip address low field is error\n", __LINE__);
        return false;
    }
    if (!ReadAddress(reading, f[1], "ipv4AddrHigh", &entry->ipv4AddrHigh)) {
        VEX_LOG_ERROR(u"%u ip address high field is error\n", __LINE__);
        return false;
    }
    // Needs both ends in place, because the key is built from the pair.
    entry->Key = IpRangeKey(entry->ipv4AddrLow, entry->ipv4AddrHigh);
    return true;
}

// Ports run to 65536, which stands for any port.
constexpr uint64_t kAnyPort = 65536;

bool ReadPort(Reading& reading, const Value& item, PortRange* entry) {
    const Fields<std::size(kPortKeys)> f(item, kPortKeys);
    struct PortKey {
        // A pointer to member lets the loop below store into four differently named fields of the
        // entry.
        uint32_t PortRange::*field;
        const char16_t* message;
        uint32_t line;
    };
    // Row i belongs to kPortKeys[i], since the loop uses one index for the value, the key name and
    // the field. __LINE__ gives each row the line it stands on, so the log tells the four apart.
    static const PortKey kKeys[] = {
        {&PortRange::localPortLow, u"%u local port low field is error\n", __LINE__},
        {&PortRange::localPortHigh, u"%u local port high field is error\n", __LINE__},
        {&PortRange::remotePortLow, u"%u remote port low field is error\n", __LINE__},
        {&PortRange::remotePortHigh, u"%u remote port high field is error\n", __LINE__},
    };
    for (size_t i = 0; i < std::size(kKeys); ++i) {
        uint64_t port = 0;
        // The limit is inclusive and one above what 16 bits hold, which is why the value travels
        // as 64 bits and is stored as uint32_t. 65536 is accepted and 65537 is refused.
        if (!ReadUnsigned(reading, f[i], kPortKeys[i].text, kAnyPort, &port)) {
            VEX_LOG_ERROR(kKeys[i].message, kKeys[i].line);
            return false;
        }
        entry->*kKeys[i].field = static_cast<uint32_t>(port);
    }
    // The key covers all four ports and therefore comes after the loop.
    entry->Key = PortRangeKey(entry->localPortLow, entry->localPortHigh, entry->remotePortLow,
                              entry->remotePortHigh);
    return true;
}

bool ReadPayload(Reading& reading, const Value& item, PayloadRule* entry) {
    const Fields<std::size(kPayloadKeys)> f(item, kPayloadKeys);
    PayloadRecord& r = entry->Record;
    // The type of these locals sets the accepted range, -32768 to 32767. The values are copied to
    // the record once both have been read.
    int16_t offset = 0;
    int16_t depth = 0;
    if (!ReadSignedField(reading, f[kOffsetSlot], "Offset", &offset)) {
        VEX_LOG_ERROR(u"%u offset field is error\n", __LINE__);
        return false;
    }
    if (!ReadSignedField(reading, f[kDepthSlot], "Depth", &depth)) {
        VEX_LOG_ERROR(u"%u depth field is error\n", __LINE__);
        return false;
    }
    r.Offset = offset;
    r.Depth = depth;
    // Here the range follows from the record's field itself, as ReadSignedField takes its limits
    // from the type it is handed.
    if (!ReadSignedField(reading, f[kCtrlSlot], "Ctrl", &r.Ctrl)) {
        VEX_LOG_ERROR(u"%u ctrl field is error\n", __LINE__);
        return false;
    }
    if (!ReadSignedField(reading, f[kCalcSlot], "Calc", &r.Calc)) {
        VEX_LOG_ERROR(u"%u calc field is error\n", __LINE__);
        return false;
    }
    uint64_t size = 0;
    // The limit of 16 keeps the copy below within r.Data, so this check has to come before the
    // pattern is read.
    if (!ReadUnsigned(reading, f[kSizeSlot], "Size", kPayloadBytes, &size)) {
        VEX_LOG_ERROR(u"%u size field is error\n", __LINE__);
        return false;
    }
    r.Size = static_cast<decltype(r.Size)>(size);
    // Reads exactly Size bytes: with a Size of 3, "b0" to "b2" are required, and "b3" to "b15" are
    // ignored if present. The rest of Data stays zero because the entry started zeroed. A Size of
    // 0 needs no pattern keys.
    if (!ReadBytes(reading, f, kPayloadKeys, kDataSlot, r.Size, r.Data)) {
        VEX_LOG_ERROR(u"%u payload data field is error\n", __LINE__);
        return false;
    }
    // Computed last, when Size and the pattern are both settled.
    entry->Key = PayloadRuleKey(r);
    return true;
}

bool ReadDomain(Reading& reading, const Value& item, WString* entry) {
    const Fields<std::size(kDomainKeys)> f(item, kDomainKeys);
    // IsMissing comes first so that IsString is not called through a null pointer; the message
    // below makes the same distinction between an absent name and one of another type.
    if (IsMissing(f[0]) || !f[0]->IsString()) {
        VEX_LOG_ERROR(u"%u domain name field is error\n", __LINE__);
        // Fail supplies both the record of the problem and the false result.
        return reading.Fail("Name", IsMissing(f[0]) ? "missing" : ValueText(*f[0]) + " is not a text");
    }
    *entry = host::ToUtf16(f[0]->GetString(), f[0]->GetStringLength());
    return true;
}

// Walks kLogFields and handles each field by its kind. A case sets `read` and breaks out of the
// switch, so that the logging and the exit after it are shared by all kinds.
bool ReadLog(Reading& reading, const Value& item, LogRecord* entry) {
    const Fields<std::size(kLogKeys)> f(item, kLogKeys);
    for (const LogField& field : kLogFields) {
        const Value* value = f[field.key];
        const char* key = kLogKeys[field.key].text;
        bool read = true;
        switch (field.kind) {
            case LogKind::kNumber: {
                uint64_t number = 0;
                // One byte gives (1 << 8) - 1 = 255 and two bytes give 65535. The 1 is 64 bits
                // wide, and widths from 4 up take the constant, so the shift stays far below the
                // size of its type.
                const uint64_t max = field.width >= 4 ? 0xFFFFFFFFu : (uint64_t{1} << (8 * field.width)) - 1;
                read = ReadUnsigned(reading, value, key, max, &number);
                // Stored only after the range check, as StoreNumber cuts the value to the field's
                // width without asking.
                if (read) StoreNumber(entry, field, static_cast<uint32_t>(number));
                break;
            }
            case LogKind::kMac:
                // Reads six keys from the group's first slot straight into the record's bytes. If
                // the fourth is bad, the first three are already stored.
                read = ReadBytes(reading, f, kLogKeys, field.key, 6, reinterpret_cast<uint8_t*>(entry) + field.offset);
                break;
            case LogKind::kTime: {
                uint64_t time = 0;
                // The limit is the whole 64-bit range, so this refuses just missing values and
                // those that are not unsigned integers. The local avoids a pointer to a field of
                // the packed record.
                read = ReadUnsigned(reading, value, key, std::numeric_limits<uint64_t>::max(), &time);
                entry->Time = time;
                break;
            }
            case LogKind::kPath: {
                if (IsMissing(value) || !value->IsString()) {
                    read = reading.Fail(key, IsMissing(value) ? "missing" : ValueText(*value) + " is not a text");
                    break;
                }
                const WString path = host::ToUtf16(value->GetString(), value->GetStringLength());
                // The comparison includes equality to keep one unit for the terminator: 263 units
                // fit, 264 do not. The length is counted after the conversion, in UTF-16 units and
                // not in the bytes of the JSON text.
                if (path.size() >= kPathUnits) {
                    read = reading.Fail(key, "a path of " + std::to_string(path.size()) + " units is longer than " +
                                                 std::to_string(kPathUnits - 1));
                    break;
                }
                // Copies just the text. The terminator is set separately, at an index of at most
                // 263 thanks to the check above.
                std::memcpy(entry->path, path.data(), path.size() * sizeof(char16_t));
                entry->path[path.size()] = u'\0';
                break;
            }
        }
        // By now the problem has been recorded with the exact key, such as "DestMac3"; the log
        // line names the field as a whole.
        if (!read) {
            VEX_LOG_ERROR(field.message, field.line);
            return false;
        }
    }
    return true;
}

// Reads the entries of one list key; false at the first entry that is not
// read whole, or when the key is missing where `required` or is no array.
template <typename T>
bool ReadList(Reading& reading, const Value* list, const char* key, bool required, std::vector<T>* entries,
              bool (*read)(Reading&, const Value&, T*)) {
    // An optional list that is absent succeeds and leaves the vector as it was. An empty array is
    // a different thing: it satisfies `required` and yields no entries.
    if (IsMissing(list)) return !required || reading.Fail(key, "missing");
    // Must precede Size() and the indexing below, which RapidJSON allows on arrays only.
    if (!list->IsArray()) return reading.Fail(key, ValueText(*list) + " is not an array");
    // A valid list holds at most kMaxListEntries entries; do not let a long
    // array of junk reserve space for entries it will never yield.
    entries->reserve(entries->size() + std::min<size_t>(list->Size(), kMaxListEntries));
    for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
        const Value& item = (*list)[i];
        // Set before the entry is examined, so that even an element of the wrong type is reported
        // with its position, for example "IPs[0]".
        reading.Enter(key, i);
        if (!item.IsObject()) return reading.Fail("", ValueText(item) + " is not an object");
        // Read in place: each entry starts from all-zero bytes.
        entries->emplace_back();
        // The pointer to the last element stays valid during the call, because the vector does not
        // grow until the next round. After a failure the half-read entry remains at the end of the
        // vector, which is why the caller has to drop the rule.
        if (!read(reading, item, &entries->back())) return false;
        // Reached for complete entries only. After a failure the position is left set, which does
        // no harm because the reading of the rule ends there.
        reading.Leave();
    }
    return true;
}

// --- Writer ---------------------------------------------------------------
//
// Written into one text (json::TextOut, json_out.h).

void WriteMac(TextOut& out, const MacRecord& r) {
    // Only the record is written. The entry's computed key has no place in the JSON, and ReadMac
    // builds it again.
    out.StartObject();
    for (size_t i = 0; i < 6; ++i) {
        out.Key(kMacKeys[kMacAddressSlot + i]);
        out.Uint(r.MacAddress[i]);
    }
    out.Key(kMacKeys[kMacIpSlot]);
    out.Uint(r.Ip);
    // The signed byte widened with its sign: 0x80 is written as 4294967168.
    out.Key(kMacKeys[kMacTypeSlot]);
    // A Type of -1 appears as 4294967295. ReadMac has a branch for these wide values, so a record
    // written here can be read back.
    out.Uint(static_cast<uint32_t>(static_cast<int32_t>(r.Type)));
    for (size_t i = 0; i < 6; ++i) {
        out.Key(kMacKeys[kMacSrcSlot + i]);
        out.Uint(r.Src[i]);
    }
    // Src goes before Dest, as in kMacKeys, although the reader takes them the other way round.
    for (size_t i = 0; i < 6; ++i) {
        out.Key(kMacKeys[kMacDestSlot + i]);
        out.Uint(r.Dest[i]);
    }
    out.EndObject();
}

void WriteDotted(TextOut& out, uint32_t address) {
    char text[16];
    const size_t length = FormatIpv4Dotted(address, text);
    out.String(text, length);
}

// Addresses leave as dotted text, the form ReadAddress accepts. The computed key of the range is
// left out.
void WriteRange(TextOut& out, const IpRange& range) {
    out.StartObject();
    out.Key(kRangeKeys[0]);
    WriteDotted(out, range.ipv4AddrLow);
    out.Key(kRangeKeys[1]);
    WriteDotted(out, range.ipv4AddrHigh);
    out.EndObject();
}

// The positions are literal and have to agree with kPortKeys. Values are passed on as stored, so
// "any port" appears as 65536.
void WritePort(TextOut& out, const PortRange& port) {
    out.StartObject();
    out.Key(kPortKeys[0]);
    out.Uint(port.localPortLow);
    out.Key(kPortKeys[1]);
    out.Uint(port.localPortHigh);
    out.Key(kPortKeys[2]);
    out.Uint(port.remotePortLow);
    out.Key(kPortKeys[3]);
    out.Uint(port.remotePortHigh);
    out.EndObject();
}

void WritePayload(TextOut& out, const PayloadRecord& r) {
    uint32_t size = r.Size;
    // A record may reach the writer without having passed ReadPayload, so the size is limited
    // again. A Size of 20 is logged and written as 16, which keeps the loop below inside Data and
    // gives a value the reader accepts.
    if (size > kPayloadBytes) {
        VEX_LOG_ERROR(u"payload buffer size is overflow:%u\n", size);
        size = kPayloadBytes;
    }
    out.StartObject();
    out.Key(kPayloadKeys[kOffsetSlot]);
    // Int and not Uint, since these four fields are read back as signed numbers and may be
    // negative.
    out.Int(r.Offset);
    out.Key(kPayloadKeys[kDepthSlot]);
    out.Int(r.Depth);
    out.Key(kPayloadKeys[kCtrlSlot]);
    out.Int(r.Ctrl);
    out.Key(kPayloadKeys[kCalcSlot]);
    out.Int(r.Calc);
    out.Key(kPayloadKeys[kSizeSlot]);
    out.Uint(size);
    // Writes as many pattern bytes as the "Size" just emitted says, which is the number
    // ReadPayload will ask for.
    for (uint32_t i = 0; i < size; ++i) {
        out.Key(kPayloadKeys[kDataSlot + i]);
        out.Uint(r.Data[i]);
    }
    out.EndObject();
}

// The log path as UTF-8, cut to 263 units when the field has no
// terminating zero.
const char* LogPathText(TextOut& out, const LogRecord& record, size_t* length) {
    // Works on a copy: the record is const and packed, while the scan needs aligned units and the
    // cut below has to write a zero.
    char16_t path[kPathUnits];
    std::memcpy(path, record.path, sizeof(path));
    size_t units = 0;
    while (units < kPathUnits && path[units] != u'\0') ++units;
    // No zero was found among the 264 units. The last one gives way to the terminator, so the text
    // keeps its first 263.
    if (units == kPathUnits) {
        units = kPathUnits - 1;
        path[units] = u'\0';
        // Comes after the zero has been put in place, because %s reads up to it.
        VEX_LOG_ERROR(u"%u log process path %s is too long\n", __LINE__, path);
    }
    return out.Utf8(path, units, length);
}

void WriteLog(TextOut& out, const LogRecord& record) {
    // Convert first, so that a failing allocation leaves no key without value.
    size_t pathLength = 0;
    // The text is written last of all fields. Between here and there no other Utf8 call is made on
    // `out`, so a buffer reused by the next conversion is still intact.
    const char* path = LogPathText(out, record, &pathLength);
    out.StartObject();
    for (const LogField& field : kLogFields) {
        switch (field.kind) {
            case LogKind::kNumber:
                out.Key(kLogKeys[field.key]);
                // The row's width picks how many bytes are loaded; the result is widened to 32
                // bits, so all numbers go out through one call.
                out.Uint(LoadNumber(record, field));
                break;
            case LogKind::kMac: {
                const auto* bytes = reinterpret_cast<const uint8_t*>(&record) + field.offset;
                for (size_t i = 0; i < 6; ++i) {
                    out.Key(kLogKeys[field.key + i]);
                    out.Uint(bytes[i]);
                }
                break;
            }
            case LogKind::kTime:
                out.Key(kLogKeys[field.key]);
                out.Uint64(record.Time);
                break;
            case LogKind::kPath:
                out.Key(kLogKeys[field.key]);
                out.String(path, pathLength);
                break;
        }
    }
    out.EndObject();
}

// Converts before the object is opened, for the same reason as WriteLog: a failed allocation then
// leaves no half-written entry behind.
void WriteDomain(TextOut& out, const WString& name) {
    size_t length = 0;
    const char* text = out.Utf8(name.data(), name.size(), &length);
    out.StartObject();
    out.Key(kDomainKeys[0]);
    out.String(text, length);
    out.EndObject();
}

// Tracks the containers a rule's writing has open, so that an exception in
// the middle can close them and leave the writer ready for the next value.
class OpenLevels {
public:
    explicit OpenLevels(TextOut& out) : out_(out) {}
    // The flag is raised only when the array has really been started, so CloseAll will not end an
    // array that does not exist.
    void OpenList(const KeyName& key) {
        out_.Key(key);
        out_.StartArray();
        listOpen_ = true;
    }
    void CloseList() {
        out_.EndArray();
        listOpen_ = false;
    }
    // The list has to be closed before the object around it. It expects the rule object to be
    // open, and one flag is enough because a rule's lists follow one another and do not nest.
    void CloseAll() {
        if (listOpen_) CloseList();
        out_.EndObject();
    }

private:
    TextOut& out_;
    bool listOpen_ = false;
};

// An empty vector still produces its key with an empty array. The reader requires most of these
// lists, so leaving out an empty one would make the rule unreadable.
template <class T, class Write>
void WriteList(OpenLevels& levels, TextOut& out, const KeyName& key, const std::vector<T>& entries, Write write) {
    levels.OpenList(key);
    for (const T& entry : entries) write(out, entry);
    levels.CloseList();
}

}  // namespace

namespace json {

// The result points into buffer_, or to a literal for empty input. The next call may overwrite or
// move the buffer, so the text has to be used before that.
const char* Utf8Scratch::Convert(const char16_t* text, size_t units, size_t* length) {
    *length = 0;
    if (units == 0) return "";
    // A UTF-16 unit needs at most 3 bytes of UTF-8. A surrogate pair takes 4 bytes for its two
    // units, well within the 6 reserved. For a path of 263 units this gives 790 bytes.
    const size_t capacity = units * 3 + 1;
    // The buffer only grows, so a run of names or paths soon stops allocating.
    if (buffer_.size() < capacity) buffer_.resize(capacity);
    *length = host::ToUtf8(text, units, &buffer_[0], capacity);
    return buffer_.data();
}

// text_ is kept larger than its content, and size_ marks the part in use. Doubling keeps the
// number of copies low over many small pieces, while the second term covers one large piece: with
// 100 bytes of room, 90 used and 500 wanted, the new size is 590.
void TextOut::Grow(size_t bytes) {
    text_.resize(std::max(text_.size() * 2, size_ + bytes));
}

void TextOut::String(const char* text, size_t length) {
    // RapidJSON's escapes: \b \t \n \f \r by name, other control
    // characters as \u00XX, '"' and '\\' with a backslash.
    static const char kEscape[256] = {
        'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',
        'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',
        0,   0,   '"', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
        0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
        0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
        0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\',
    };
    static const char kHex[] = "0123456789ABCDEF";
    char* p = Prefix(2 + length * 6);
    *p++ = '"';
    for (size_t i = 0; i < length; ++i) {
        // The cast matters for bytes from 0x80 up: as a signed char they would be negative and
        // index in front of the table.
        const auto c = static_cast<unsigned char>(text[i]);
        const char escape = kEscape[c];
        // Entries not listed in the table are zero, so the bytes of multi-byte UTF-8 characters
        // pass unchanged.
        if (escape == 0) {
            *p++ = static_cast<char>(c);
            continue;
        }
        *p++ = '\\';
        *p++ = escape;
        if (escape == 'u') {
            *p++ = '0';
            *p++ = '0';
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 0xF];
        }
    }
    *p++ = '"';
    Done(p, true);
}

// An estimate for the first allocation, not a limit: a wrong guess costs a regrowth or some unused
// room. Two MAC entries and one address range give 260 + 600 + 60 = 920 bytes.
size_t ExpectedRuleText(const FilterRule& rule) {
    // Close to what the writer writes for typical values; the text grows
    // when it is more.
    size_t bytes = 260 + rule.Macs.size() * 300 + rule.IPs.size() * 60 + rule.Ports.size() * 100 +
                   rule.Payloads.size() * 200 + rule.Logs.size() * 1000;
    // 12 bytes are the frame {"Name":""} and a comma. Two bytes per unit leave some room for names
    // outside ASCII.
    for (const WString& name : rule.DomainsList) bytes += 12 + name.size() * 2;
    return bytes;
}

// Reports failure through the result and lets no exception out, so a caller writing several rules
// into one text can carry on.
int32_t WriteRuleObject(TextOut& out, const FilterRule& rule) {
    OpenLevels levels(out);
    try {
        out.StartObject();
        // One index serves both tables: position i in kRuleScalars must describe the key at
        // position i in kRuleKeys.
        for (size_t i = 0; i < kRuleScalarCount; ++i) {
            const RuleScalar& scalar = kRuleScalars[i];
            out.Key(kRuleKeys[i]);
            if (scalar.wide) {
                out.Uint64(scalar.get(rule));
            } else {
                out.Uint(static_cast<uint32_t>(scalar.get(rule)));
            }
        }
        // The lambda passes on the record inside the entry, so the computed key stays out of the
        // text.
        WriteList(levels, out, kRuleKeys[kMacsSlot], rule.Macs,
                  [](TextOut& o, const MacRule& mac) { WriteMac(o, mac.Record); });
        WriteList(levels, out, kRuleKeys[kIPsSlot], rule.IPs, WriteRange);
        WriteList(levels, out, kRuleKeys[kPortsSlot], rule.Ports, WritePort);
        WriteList(levels, out, kRuleKeys[kPayloadsSlot], rule.Payloads,
                  [](TextOut& o, const PayloadRule& p) { WritePayload(o, p.Record); });
        WriteList(levels, out, kRuleKeys[kDomainsSlot], rule.DomainsList, WriteDomain);
        WriteList(levels, out, kRuleKeys[kLogsSlot], rule.Logs, WriteLog);
        out.EndObject();
    } catch (...) {
        // Only an allocation can throw: close what is open so that the
        // caller can go on with the next rule.
        VEX_LOG_INFO(u"%u got exception write nf sdk command to json\n", __LINE__);
        // Closing writes to the same text and may itself need memory. A second exception is
        // dropped here, and the caller gets the same failure code.
        try {
            levels.CloseAll();
        } catch (...) {
        }
        return VEX_E_FAIL;
    }
    return VEX_S_OK;
}

}  // namespace json

// Gives the known keys of one object kind, in writing order: null asks for the rule object itself,
// a list name for the entries of that list. An unknown name yields an empty vector.
std::vector<std::string> JsonRuleKeys(const char* list) {
    // A generic lambda, because each table is an array of a different size and therefore of a
    // different type.
    const auto names = [](const auto& keys) {
        std::vector<std::string> out;
        for (const KeyName& key : keys) out.emplace_back(key.text, key.length);
        return out;
    };
    // Has to come before the std::string is made, which must not be built from a null pointer.
    if (list == nullptr) return names(kRuleKeys);
    const std::string name = list;
    if (name == "Macs") return names(kMacKeys);
    if (name == "IPs") return names(kRangeKeys);
    if (name == "Ports") return names(kPortKeys);
    if (name == "Payloads") return names(kPayloadKeys);
    if (name == "DomainsList") return names(kDomainKeys);
    if (name == "Logs") return names(kLogKeys);
    return {};
}

// Gives for example "Macs[2].Ip: missing". When the rule itself is wrong the field is empty, and
// the reason stands alone without the colon.
std::string JsonRuleProblem::Text() const { return field.empty() ? reason : field + ": " + reason; }

// Expects a new rule: entries are appended to its lists, which are not cleared first. On failure
// the rule keeps what was read up to that point and must not be used. `problem` may be null.
int32_t FilterRuleFromJson(const Value& object, FilterRule* rule, JsonRuleProblem* problem) {
    if (rule == nullptr) return VEX_E_INVALIDARG;
    Reading reading(problem);
    // Checked before Fields goes over the members, as only an object has any. The log borrows the
    // message of the first scalar, while `problem` names the real cause.
    if (!object.IsObject()) {
        VEX_LOG_ERROR(kRuleScalars[0].message, kRuleScalars[0].line);
        reading.Fail("", ValueText(object) + " is not a rule object");
        return VEX_E_INVALIDARG;
    }
    const Fields<std::size(kRuleKeys)> f(object, kRuleKeys);
    for (size_t i = 0; i < kRuleScalarCount; ++i) {
        const RuleScalar& scalar = kRuleScalars[i];
        uint64_t value = 0;
        // The limit and the required flag come from the table, so a missing "Priority" passes as 0
        // while a missing "Action" ends the reading.
        if (!ReadUnsigned(reading, f[i], kRuleKeys[i].text, scalar.max, &value, scalar.required)) {
            VEX_LOG_ERROR(scalar.message, scalar.line);
            return VEX_E_INVALIDARG;
        }
        // Also runs for an optional key that is absent, so such a field is set to 0 and does not
        // keep what the rule held before.
        scalar.set(*rule, value);
    }
    // Every list but the log records narrows what the rule matches: a
    // missing one would match anything, so it is required.
    if (!ReadList(reading, f[kMacsSlot], "Macs", true, &rule->Macs, ReadMac)) {
        VEX_LOG_ERROR(u"%u macs field is error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    if (!ReadList(reading, f[kIPsSlot], "IPs", true, &rule->IPs, ReadRange)) {
        VEX_LOG_ERROR(u"%u ips fields error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    if (!ReadList(reading, f[kPortsSlot], "Ports", true, &rule->Ports, ReadPort)) {
        VEX_LOG_ERROR(u"%u ports fields is error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    if (!ReadList(reading, f[kPayloadsSlot], "Payloads", true, &rule->Payloads, ReadPayload)) {
        VEX_LOG_ERROR(u"%u payloads fields is error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    if (!ReadList(reading, f[kDomainsSlot], "DomainsList", true, &rule->DomainsList, ReadDomain)) {
        VEX_LOG_ERROR(u"%u domains list fields is error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    // The one list that may be absent; the rule then simply gets no log records. Records that are
    // present are checked as strictly as any other entry.
    if (!ReadList(reading, f[kLogsSlot], "Logs", false, &rule->Logs, ReadLog)) {
        VEX_LOG_ERROR(u"%u logs fields is error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    return VEX_S_OK;
}

// A null `text` is refused, and earlier content is discarded before the work starts, so a failure
// does not leave the previous rule's text behind.
int32_t FilterRuleToJson(const FilterRule& rule, std::string* text) {
    if (text == nullptr) return VEX_E_INVALIDARG;
    text->clear();
    try {
        json::TextOut out(text, json::ExpectedRuleText(rule));
        // The result is kept until Finish has run, because the text has to be finished after a
        // failed write as well.
        const int32_t result = json::WriteRuleObject(out, rule);
        out.Finish();
        return result;
    } catch (...) {
        // WriteRuleObject handles its own exceptions. This covers the allocations around it, such
        // as the first one for the expected size.
        return VEX_E_FAIL;
    }
}

namespace {

// One part of a dotted text, converted like the C library's unsigned
// decimal conversion with a 32-bit result: leading white space, an optional
// sign, the digits; 0xFFFFFFFF on overflow; without digits the result is 0
// and the reading stops at the very start of the part.
uint32_t ReadDecimalPart(const char* text, const char** end) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    // At most one sign is taken. For "+-5" the second sign is no digit, so the part counts as
    // having none.
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Sets the end to the start of the part and not to p, so skipped blanks and a sign count as
    // unread. The caller then sees the first of those characters.
    if (*p < '0' || *p > '9') {
        *end = text;
        return 0;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // After an overflow the remaining digits are still skipped, so that *end lands behind the
        // number, but no longer added. Before each step the value is at most 0xFFFFFFFF, so ten
        // times that plus 9 fits easily into 64 bits.
        if (!overflow) {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
            overflow = value > 0xFFFFFFFFu;
        }
    }
    *end = p;
    // Overflow wins over the sign: "-99999999999" gives 0xFFFFFFFF as well.
    if (overflow) return 0xFFFFFFFFu;
    const auto result = static_cast<uint32_t>(value);
    // The negative value wraps modulo 2^32, so "-1" gives 0xFFFFFFFF and "-10" gives 0xFFFFFFF6.
    return negative ? 0u - result : result;
}

}  // namespace

uint32_t DottedTextToIpv4(const char* text) {
    constexpr uint32_t kBad = 0xFFFFFFFFu;
    if (text == nullptr) return kBad;
    uint32_t parts[4];
    size_t count = 0;
    const char* p = text;
    for (;;) {
        const char* end = p;
        parts[count++] = ReadDecimalPart(p, &end);
        // The end of the text is tested before the count, so a text of exactly four parts is
        // accepted, while the next test turns away anything behind the fourth. That also keeps
        // count at 3 or less when the next part is stored.
        if (*end == '\0') break;
        if (count == 4) return kBad;  // text left after the fourth part
        // Another character ends the reading without an error of its own. "5x" has one part and
        // gives 5, while "1.2.3x" has three and fails the count below.
        if (*end != '.') break;
        p = end + 1;
    }
    // A single number is the whole address and is not limited to 255: "167772161" means 10.0.0.1.
    if (count == 1) return parts[0];
    if (count != 4) return kBad;
    // Also catches negative parts, which have wrapped to large values, and parts that overflowed.
    for (uint32_t part : parts) {
        if (part > 255) return kBad;
    }
    return parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
}

// The strict reader: no blanks, no signs, nothing behind the address. The result is written only
// on success.
bool Ipv4FromText(const char* text, uint32_t* address) {
    if (text == nullptr) return false;
    // Four parts of one to three digits, each at most 255, or one plain
    // number of at most ten digits that fits 32 bits; nothing else.
    uint64_t parts[4] = {};
    // During the loop this is the number of dots seen, and so the index of the current part.
    // `digits` restarts with each part, while `longest` keeps the maximum over all of them.
    size_t count = 0;
    size_t digits = 0;
    size_t longest = 0;
    for (const char* p = text;; ++p) {
        if (*p >= '0' && *p <= '9') {
            // Ten digits stay below 10^10, so the 64-bit sum cannot overflow and the range checks
            // can wait until the loop is done.
            if (++digits > 10) return false;
            longest = std::max(longest, digits);
            parts[count] = parts[count] * 10 + static_cast<uint64_t>(*p - '0');
            continue;
        }
        // Refuses an empty part wherever it stands: an empty text, "1..2.3" and "1.2.3." all
        // arrive here with no digits. It has to come before the test for the end of the text.
        if (digits == 0) return false;
        if (*p == '\0') break;
        // The increment runs only for a dot. A fourth dot is refused at once, before a fifth part
        // could be written past the array.
        if (*p != '.' || ++count == 4) return false;
        digits = 0;
    }
    ++count;
    if (count == 1) {
        if (parts[0] > 0xFFFFFFFFu) return false;
    } else if (count == 4) {
        if (longest > 3) return false;
        for (uint64_t part : parts)
            if (part > 255) return false;
    } else {
        // Two or three parts are refused, so short forms such as "10.1" are not taken as
        // addresses.
        return false;
    }
    // What DottedTextToIpv4 reads from such a text.
    *address = count == 1 ? static_cast<uint32_t>(parts[0])
                          : static_cast<uint32_t>(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
    return true;
}

}  // namespace vex
