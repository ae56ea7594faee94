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
#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "json/json_fields.h"
#include "json/json_rules.h"
#include "rules/filter_rule.h"
#include "support/hostbase.h"
#include "support/ipv4_text.h"
#include "support/log.h"

namespace vex {

using json::Fields;
using json::Key;
using json::KeyName;
using rapidjson::Value;

namespace {

constexpr size_t kPayloadBytes = sizeof(PayloadRecord::Data);  // 16
constexpr size_t kPathUnits = sizeof(LogRecord::path) / sizeof(char16_t);  // 264

// --- Key tables -----------------------------------------------------------

const KeyName kRuleKeys[] = {
    Key("Action"),     Key("Direction"), Key("Ethernet"), Key("Protocol"), Key("liFlow"),
    Key("MID"),        Key("ID"),        Key("Priority"), Key("PerSeconds"),
    Key("CntInTime"),  Key("DnsPort"),   Key("Macs"),     Key("IPs"),      Key("Ports"),
    Key("Payloads"),   Key("DomainsList"), Key("Logs"),
};
enum RuleSlot : size_t { kRuleScalarCount = 11, kMacsSlot = 11, kIPsSlot, kPortsSlot,
                         kPayloadsSlot, kDomainsSlot, kLogsSlot };

const KeyName kMacKeys[] = {
    Key("MacAddress0"), Key("MacAddress1"), Key("MacAddress2"), Key("MacAddress3"),
    Key("MacAddress4"), Key("MacAddress5"), Key("Ip"),          Key("Type"),
    Key("Src0"),        Key("Src1"),        Key("Src2"),        Key("Src3"),
    Key("Src4"),        Key("Src5"),        Key("Dest0"),       Key("Dest1"),
    Key("Dest2"),       Key("Dest3"),       Key("Dest4"),       Key("Dest5"),
};
enum MacSlot : size_t { kMacAddressSlot = 0, kMacIpSlot = 6, kMacTypeSlot = 7, kMacSrcSlot = 8,
                        kMacDestSlot = 14 };

const KeyName kRangeKeys[] = {Key("ipv4AddrLow"), Key("ipv4AddrHigh")};

const KeyName kPortKeys[] = {Key("localPortLow"), Key("localPortHigh"), Key("remotePortLow"),
                             Key("remotePortHigh")};

const KeyName kPayloadKeys[] = {
    Key("Offset"), Key("Depth"), Key("Ctrl"),  Key("Calc"),  Key("Size"),  Key("b0"),
    Key("b1"),     Key("b2"),    Key("b3"),    Key("b4"),    Key("b5"),    Key("b6"),
    Key("b7"),     Key("b8"),    Key("b9"),    Key("b10"),   Key("b11"),   Key("b12"),
    Key("b13"),    Key("b14"),   Key("b15"),
};
enum PayloadSlot : size_t { kOffsetSlot, kDepthSlot, kCtrlSlot, kCalcSlot, kSizeSlot, kDataSlot };

const KeyName kDomainKeys[] = {Key("Name")};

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
// `wide`), the reader's message and accessors.  `line` is the source line
// reported with the message.
struct RuleScalar {
    bool wide;
    const char16_t* message;
    uint32_t line;
    uint64_t (*get)(const FilterRule&);
    void (*set)(FilterRule&, uint64_t);
};

#define VEX_RULE_SCALAR(field, wide, message)                                        \
    RuleScalar {                                                                     \
        wide, message, __LINE__, [](const FilterRule& r) -> uint64_t { return r.field; }, \
            [](FilterRule& r, uint64_t v) { r.field = static_cast<decltype(r.field)>(v); } \
    }

const RuleScalar kRuleScalars[kRuleScalarCount] = {
    VEX_RULE_SCALAR(Action, false, u"%u action of filter rule is error\n"),
    VEX_RULE_SCALAR(Direction, false, u"%u direction of filter rule error\n"),
    VEX_RULE_SCALAR(Ethernet, false, u"%u ethernet of filter rule is error\n"),
    VEX_RULE_SCALAR(Protocol, false, u"%u protocal of filter rule is error\n"),
    VEX_RULE_SCALAR(liFlow, true, u"%u flow of filter rule is error\n"),
    VEX_RULE_SCALAR(MID, false, u"%u mid of filter rule is error\n"),
    VEX_RULE_SCALAR(ID, false, u"%u id of filter rule is error\n"),
    VEX_RULE_SCALAR(Priority, false, u"%u proiority of filter rule is error\n"),
    VEX_RULE_SCALAR(PerSeconds, false, u"%u per seconds of filter rule is error\n"),
    VEX_RULE_SCALAR(CntInTime, false, u"%u count in time filter rule is error\n"),
    VEX_RULE_SCALAR(DnsPort, false, u"%u dns port field is error\n"),
};

#undef VEX_RULE_SCALAR

// --- Log record fields ----------------------------------------------------

// The log object is flat: numbers of 1, 2 or 4 bytes, six-byte MAC groups
// (six numbered keys, kept on error), the 64-bit time and the path.  The
// record is packed, so fields are reached by offset and copied bytewise.
enum class LogKind : uint8_t { kNumber, kMac, kTime, kPath };

struct LogField {
    LogKind kind;
    uint8_t key;  // first slot in kLogKeys
    uint16_t offset;
    uint16_t width;  // bytes
    const char16_t* message;
    uint32_t line;
};

#define VEX_LOG_FIELD(kind, key, field, message) \
    LogField { kind, key, offsetof(LogRecord, field), sizeof(LogRecord::field), message, __LINE__ }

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

static_assert(sizeof(kLogKeys) / sizeof(kLogKeys[0]) == 46, "log key table");

uint32_t LoadNumber(const LogRecord& record, const LogField& field) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record) + field.offset;
    switch (field.width) {
        case 1: return bytes[0];
        case 2: { uint16_t v; std::memcpy(&v, bytes, 2); return v; }
        default: { uint32_t v; std::memcpy(&v, bytes, 4); return v; }
    }
}

void StoreNumber(LogRecord* record, const LogField& field, uint32_t value) {
    auto* bytes = reinterpret_cast<uint8_t*>(record) + field.offset;
    switch (field.width) {
        case 1: bytes[0] = static_cast<uint8_t>(value); break;
        case 2: { const auto v = static_cast<uint16_t>(value); std::memcpy(bytes, &v, 2); break; }
        default: std::memcpy(bytes, &value, 4); break;
    }
}

// --- Reader ---------------------------------------------------------------

// What became of one list entry.
enum class Entry { kRead, kReadWithError, kSkipped };

Entry ReadMac(const Value& item, MacRule* entry) {
    const Fields<std::size(kMacKeys)> f(item, kMacKeys);
    MacRecord& r = entry->Record;
    bool error = false;
    if (!json::IsUintValue(f[kMacIpSlot])) {
        VEX_LOG_ERROR(u"%u ip field is error\n", __LINE__);
        return Entry::kSkipped;
    }
    r.Ip = f[kMacIpSlot]->GetUint();
    if (!json::ReadByteKeys(f, kMacAddressSlot, 6, r.MacAddress)) {
        VEX_LOG_ERROR(u"%u mac address field is error\n", __LINE__);
        error = true;
    }
    if (!json::ReadUint(f[kMacTypeSlot], &r.Type)) {
        VEX_LOG_ERROR(u"%u type field is error\n", __LINE__);
        return Entry::kSkipped;
    }
    if (!json::ReadByteKeys(f, kMacDestSlot, 6, r.Dest)) {
        VEX_LOG_ERROR(u"%u dest mac field is error\n", __LINE__);
        error = true;
    }
    if (!json::ReadByteKeys(f, kMacSrcSlot, 6, r.Src)) {
        VEX_LOG_ERROR(u"%u src mac field is error\n", __LINE__);
        error = true;
    }
    entry->Key = MacRuleKey(r);
    return error ? Entry::kReadWithError : Entry::kRead;
}

Entry ReadRange(const Value& item, IpRange* entry) {
    const Fields<std::size(kRangeKeys)> f(item, kRangeKeys);
    if (!json::IsStringValue(f[0])) {
        VEX_LOG_ERROR(u"%u ip address low field is error\n", __LINE__);
        return Entry::kSkipped;
    }
    if (!json::IsStringValue(f[1])) {
        VEX_LOG_ERROR(u"%u ip address high field is error\n", __LINE__);
        return Entry::kSkipped;
    }
    entry->ipv4AddrLow = DottedTextToIpv4(f[0]->GetString());
    entry->ipv4AddrHigh = DottedTextToIpv4(f[1]->GetString());
    entry->Key = IpRangeKey(entry->ipv4AddrLow, entry->ipv4AddrHigh);
    return Entry::kRead;
}

Entry ReadPort(const Value& item, PortRange* entry) {
    const Fields<std::size(kPortKeys)> f(item, kPortKeys);
    if (!json::ReadUint(f[0], &entry->localPortLow)) {
        VEX_LOG_ERROR(u"%u local port low field is error\n", __LINE__);
        return Entry::kSkipped;
    }
    if (!json::ReadUint(f[1], &entry->localPortHigh)) {
        VEX_LOG_ERROR(u"%u local port high field is error\n", __LINE__);
        return Entry::kSkipped;
    }
    if (!json::ReadUint(f[2], &entry->remotePortLow)) {
        VEX_LOG_ERROR(u"%u remote port low field is error\n", __LINE__);
        return Entry::kSkipped;
    }
    if (!json::ReadUint(f[3], &entry->remotePortHigh)) {
        VEX_LOG_ERROR(u"%u remote port high field is error\n", __LINE__);
        return Entry::kSkipped;
    }
    entry->Key = PortRangeKey(entry->localPortLow, entry->localPortHigh,
                                   entry->remotePortLow, entry->remotePortHigh);
    return Entry::kRead;
}

Entry ReadPayload(const Value& item, PayloadRule* entry) {
    const Fields<std::size(kPayloadKeys)> f(item, kPayloadKeys);
    PayloadRecord& r = entry->Record;
    int16_t offset = 0;
    int16_t depth = 0;
    if (!json::ReadInt(f[kOffsetSlot], &offset)) {
        VEX_LOG_ERROR(u"%u offset field is error\n", __LINE__);
        return Entry::kSkipped;
    }
    if (!json::ReadInt(f[kDepthSlot], &depth)) {
        VEX_LOG_ERROR(u"%u depth field is error\n", __LINE__);
        return Entry::kSkipped;
    }
    r.Offset = offset;
    r.Depth = depth;
    if (!json::ReadInt(f[kCtrlSlot], &r.Ctrl)) {
        VEX_LOG_ERROR(u"%u ctrl field is error\n", __LINE__);
        return Entry::kSkipped;
    }
    if (!json::ReadInt(f[kCalcSlot], &r.Calc)) {
        VEX_LOG_ERROR(u"%u calc field is error\n", __LINE__);
        return Entry::kSkipped;
    }
    if (!json::ReadUint(f[kSizeSlot], &r.Size)) {
        VEX_LOG_ERROR(u"%u size field is error\n", __LINE__);
        return Entry::kSkipped;
    }
    if (r.Size > kPayloadBytes) {
        VEX_LOG_ERROR(u"%u payload buffer(size:%u) is overflow\n", __LINE__,
                      static_cast<uint32_t>(r.Size));
        r.Size = kPayloadBytes;
    }
    bool error = false;
    if (!json::ReadByteKeys(f, kDataSlot, r.Size, r.Data)) {
        VEX_LOG_ERROR(u"%u payload data field is error\n", __LINE__);
        error = true;
    }
    entry->Key = PayloadRuleKey(r);
    return error ? Entry::kReadWithError : Entry::kRead;
}

Entry ReadDomain(const Value& item, WString* entry) {
    const Fields<std::size(kDomainKeys)> f(item, kDomainKeys);
    if (!json::IsStringValue(f[0])) {
        VEX_LOG_ERROR(u"%u domain name field is error\n", __LINE__);
        return Entry::kSkipped;
    }
    *entry = host::ToUtf16(f[0]->GetString(), f[0]->GetStringLength());
    return Entry::kRead;
}

Entry ReadLog(const Value& item, LogRecord* entry) {
    const Fields<std::size(kLogKeys)> f(item, kLogKeys);
    bool error = false;
    for (const LogField& field : kLogFields) {
        const Value* value = f[field.key];
        switch (field.kind) {
            case LogKind::kNumber:
                if (!json::IsUintValue(value)) {
                    VEX_LOG_ERROR(field.message, field.line);
                    return Entry::kSkipped;
                }
                StoreNumber(entry, field, value->GetUint());
                break;
            case LogKind::kMac: {
                auto* bytes = reinterpret_cast<uint8_t*>(entry) + field.offset;
                if (!json::ReadByteKeys(f, field.key, 6, bytes)) {
                    VEX_LOG_ERROR(field.message, field.line);
                    error = true;
                }
                break;
            }
            case LogKind::kTime:
                if (!json::IsUint64Value(value)) {
                    VEX_LOG_ERROR(field.message, field.line);
                    return Entry::kSkipped;
                }
                entry->Time = value->GetUint64();
                break;
            case LogKind::kPath: {
                if (!json::IsStringValue(value)) {
                    VEX_LOG_ERROR(field.message, field.line);
                    return Entry::kSkipped;
                }
                const WString path = host::ToUtf16(value->GetString(), value->GetStringLength());
                const size_t units = std::min(path.size(), kPathUnits - 1);
                std::memcpy(entry->path, path.data(), units * sizeof(char16_t));
                entry->path[units] = u'\0';
                break;
            }
        }
    }
    return error ? Entry::kReadWithError : Entry::kRead;
}

// Reads the entries of one list key.  False when the key is missing or not
// an array; entry errors set *entryError and the reading goes on.
template <typename T>
bool ReadList(const Value* list, std::vector<T>* entries, Entry (*read)(const Value&, T*),
              bool* entryError) {
    if (!json::IsArrayValue(list)) return false;
    // A valid list holds at most kMaxListEntries entries; do not let a long
    // array of junk reserve space for entries it will never yield.
    entries->reserve(entries->size() + std::min<size_t>(list->Size(), kMaxListEntries));
    for (const Value& item : list->GetArray()) {
        // Read in place: each entry starts from all-zero bytes.
        entries->emplace_back();
        const Entry outcome = read(item, &entries->back());
        if (outcome != Entry::kRead) *entryError = true;
        if (outcome == Entry::kSkipped) entries->pop_back();
    }
    return true;
}

// --- Writer ---------------------------------------------------------------

void WriteKey(JsonWriter& writer, const KeyName& key) { writer.Key(key.text, key.length); }

void WriteMac(JsonWriter& writer, const MacRecord& r) {
    writer.StartObject();
    for (size_t i = 0; i < 6; ++i) {
        WriteKey(writer, kMacKeys[kMacAddressSlot + i]);
        writer.Uint(r.MacAddress[i]);
    }
    WriteKey(writer, kMacKeys[kMacIpSlot]);
    writer.Uint(r.Ip);
    // The signed byte widened with its sign: 0x80 is written as 4294967168.
    WriteKey(writer, kMacKeys[kMacTypeSlot]);
    writer.Uint(static_cast<uint32_t>(static_cast<int32_t>(r.Type)));
    for (size_t i = 0; i < 6; ++i) {
        WriteKey(writer, kMacKeys[kMacSrcSlot + i]);
        writer.Uint(r.Src[i]);
    }
    for (size_t i = 0; i < 6; ++i) {
        WriteKey(writer, kMacKeys[kMacDestSlot + i]);
        writer.Uint(r.Dest[i]);
    }
    writer.EndObject();
}

void WriteDotted(JsonWriter& writer, uint32_t address) {
    char text[16];
    const size_t length = FormatIpv4Dotted(address, text);
    writer.String(text, static_cast<rapidjson::SizeType>(length));
}

void WriteRange(JsonWriter& writer, const IpRange& range) {
    writer.StartObject();
    WriteKey(writer, kRangeKeys[0]);
    WriteDotted(writer, range.ipv4AddrLow);
    WriteKey(writer, kRangeKeys[1]);
    WriteDotted(writer, range.ipv4AddrHigh);
    writer.EndObject();
}

void WritePort(JsonWriter& writer, const PortRange& port) {
    writer.StartObject();
    WriteKey(writer, kPortKeys[0]);
    writer.Uint(port.localPortLow);
    WriteKey(writer, kPortKeys[1]);
    writer.Uint(port.localPortHigh);
    WriteKey(writer, kPortKeys[2]);
    writer.Uint(port.remotePortLow);
    WriteKey(writer, kPortKeys[3]);
    writer.Uint(port.remotePortHigh);
    writer.EndObject();
}

void WritePayload(JsonWriter& writer, const PayloadRecord& r) {
    uint32_t size = r.Size;
    if (size > kPayloadBytes) {
        VEX_LOG_ERROR(u"payload buffer size is overflow:%u\n", size);
        size = kPayloadBytes;
    }
    writer.StartObject();
    WriteKey(writer, kPayloadKeys[kOffsetSlot]);
    writer.Int(r.Offset);
    WriteKey(writer, kPayloadKeys[kDepthSlot]);
    writer.Int(r.Depth);
    WriteKey(writer, kPayloadKeys[kCtrlSlot]);
    writer.Int(r.Ctrl);
    WriteKey(writer, kPayloadKeys[kCalcSlot]);
    writer.Int(r.Calc);
    WriteKey(writer, kPayloadKeys[kSizeSlot]);
    writer.Uint(size);
    for (uint32_t i = 0; i < size; ++i) {
        WriteKey(writer, kPayloadKeys[kDataSlot + i]);
        writer.Uint(r.Data[i]);
    }
    writer.EndObject();
}

// The log path as UTF-8, cut to 263 units when the field has no
// terminating zero.
std::string LogPathText(const LogRecord& record) {
    char16_t path[kPathUnits];
    std::memcpy(path, record.path, sizeof(path));
    size_t units = 0;
    while (units < kPathUnits && path[units] != u'\0') ++units;
    if (units == kPathUnits) {
        units = kPathUnits - 1;
        path[units] = u'\0';
        VEX_LOG_ERROR(u"%u log process path %s is too long\n", __LINE__, path);
    }
    return host::ToUtf8(WString(path, units));
}

void WriteLog(JsonWriter& writer, const LogRecord& record) {
    // Convert first, so that a failing allocation leaves no key without value.
    const std::string path = LogPathText(record);
    writer.StartObject();
    for (const LogField& field : kLogFields) {
        switch (field.kind) {
            case LogKind::kNumber:
                WriteKey(writer, kLogKeys[field.key]);
                writer.Uint(LoadNumber(record, field));
                break;
            case LogKind::kMac: {
                const auto* bytes = reinterpret_cast<const uint8_t*>(&record) + field.offset;
                for (size_t i = 0; i < 6; ++i) {
                    WriteKey(writer, kLogKeys[field.key + i]);
                    writer.Uint(bytes[i]);
                }
                break;
            }
            case LogKind::kTime:
                WriteKey(writer, kLogKeys[field.key]);
                writer.Uint64(record.Time);
                break;
            case LogKind::kPath:
                WriteKey(writer, kLogKeys[field.key]);
                writer.String(path.data(), static_cast<rapidjson::SizeType>(path.size()));
                break;
        }
    }
    writer.EndObject();
}

void WriteDomain(JsonWriter& writer, const WString& name) {
    const std::string text = host::ToUtf8(name);
    writer.StartObject();
    WriteKey(writer, kDomainKeys[0]);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    writer.EndObject();
}

// Tracks the containers a rule's writing has open, so that an exception in
// the middle can close them and leave the writer ready for the next value.
class OpenLevels {
public:
    explicit OpenLevels(JsonWriter& writer) : writer_(writer) {}
    void OpenList(const KeyName& key) {
        WriteKey(writer_, key);
        writer_.StartArray();
        listOpen_ = true;
    }
    void CloseList() {
        writer_.EndArray();
        listOpen_ = false;
    }
    void CloseAll() {
        if (listOpen_) CloseList();
        writer_.EndObject();
    }

private:
    JsonWriter& writer_;
    bool listOpen_ = false;
};

template <typename T>
void WriteList(OpenLevels& levels, JsonWriter& writer, const KeyName& key,
               const std::vector<T>& entries, void (*write)(JsonWriter&, const T&)) {
    levels.OpenList(key);
    for (const T& entry : entries) write(writer, entry);
    levels.CloseList();
}

void WriteMacRule(JsonWriter& writer, const MacRule& mac) { WriteMac(writer, mac.Record); }
void WritePayloadRule(JsonWriter& writer, const PayloadRule& p) { WritePayload(writer, p.Record); }

}  // namespace

int32_t FilterRuleFromJson(const Value& object, FilterRule* rule) {
    if (rule == nullptr) return VEX_E_INVALIDARG;
    const Fields<std::size(kRuleKeys)> f(object, kRuleKeys);
    for (size_t i = 0; i < kRuleScalarCount; ++i) {
        const RuleScalar& scalar = kRuleScalars[i];
        const Value* value = f[i];
        if (scalar.wide ? !json::IsUint64Value(value) : !json::IsUintValue(value)) {
            VEX_LOG_ERROR(scalar.message, scalar.line);
            return VEX_E_INVALIDARG;
        }
        scalar.set(*rule, scalar.wide ? value->GetUint64() : value->GetUint());
    }
    bool entryError = false;
    if (!ReadList(f[kMacsSlot], &rule->Macs, ReadMac, &entryError)) {
        VEX_LOG_ERROR(u"%u macs field is error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    if (!ReadList(f[kIPsSlot], &rule->IPs, ReadRange, &entryError)) {
        VEX_LOG_ERROR(u"%u ips fields error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    if (!ReadList(f[kPortsSlot], &rule->Ports, ReadPort, &entryError)) {
        VEX_LOG_ERROR(u"%u ports fields is error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    if (!ReadList(f[kPayloadsSlot], &rule->Payloads, ReadPayload, &entryError)) {
        VEX_LOG_ERROR(u"%u payloads fields is error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    if (!ReadList(f[kDomainsSlot], &rule->DomainsList, ReadDomain, &entryError)) {
        VEX_LOG_ERROR(u"%u domains list fields is error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    if (!ReadList(f[kLogsSlot], &rule->Logs, ReadLog, &entryError)) {
        VEX_LOG_ERROR(u"%u logs fields is error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    return entryError ? VEX_E_INVALIDARG : VEX_S_OK;
}

int32_t FilterRuleToJson(JsonWriter& writer, const FilterRule& rule) {
    OpenLevels levels(writer);
    try {
        writer.StartObject();
        for (size_t i = 0; i < kRuleScalarCount; ++i) {
            const RuleScalar& scalar = kRuleScalars[i];
            WriteKey(writer, kRuleKeys[i]);
            if (scalar.wide) {
                writer.Uint64(scalar.get(rule));
            } else {
                writer.Uint(static_cast<uint32_t>(scalar.get(rule)));
            }
        }
        WriteList(levels, writer, kRuleKeys[kMacsSlot], rule.Macs, WriteMacRule);
        WriteList(levels, writer, kRuleKeys[kIPsSlot], rule.IPs, WriteRange);
        WriteList(levels, writer, kRuleKeys[kPortsSlot], rule.Ports, WritePort);
        WriteList(levels, writer, kRuleKeys[kPayloadsSlot], rule.Payloads, WritePayloadRule);
        WriteList(levels, writer, kRuleKeys[kDomainsSlot], rule.DomainsList, WriteDomain);
        WriteList(levels, writer, kRuleKeys[kLogsSlot], rule.Logs, WriteLog);
        writer.EndObject();
    } catch (...) {
        // Only an allocation inside a text conversion can throw, always
        // before an entry's object is opened: close what is open so that
        // the caller can go on with the next rule.
        VEX_LOG_INFO(u"%u got exception write nf sdk command to json\n", __LINE__);
        try {
            levels.CloseAll();
        } catch (...) {
        }
        return VEX_E_FAIL;
    }
    return VEX_S_OK;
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
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') {
        *end = text;
        return 0;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (!overflow) {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
            overflow = value > 0xFFFFFFFFu;
        }
    }
    *end = p;
    if (overflow) return 0xFFFFFFFFu;
    const auto result = static_cast<uint32_t>(value);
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
        if (*end == '\0') break;
        if (count == 4) return kBad;  // text left after the fourth part
        if (*end != '.') break;
        p = end + 1;
    }
    if (count == 1) return parts[0];
    if (count != 4) return kBad;
    for (uint32_t part : parts) {
        if (part > 255) return kBad;
    }
    return parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
}

}  // namespace vex
