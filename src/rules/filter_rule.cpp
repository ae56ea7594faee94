// Rule model operations: construction defaults, release, copy, the
// emptiness test, the key texts of list entries, the port-range builder and
// the private ARP rule.
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>
#include <utility>

#include "VEXNfDrvCtrlIO.h"
#include "platform/platform.h"
#include "rules/filter_rule.h"
#include "support/log.h"

namespace vex {

namespace {

// The port-range builder answers with the bare system error number.
constexpr int32_t kPortTextInvalid = static_cast<int32_t>(plat::kErrorInvalidParameter);

// The private ARP rule the driver needs beside a rule with Action 4.
constexpr uint16_t kPrivateArpAction = 16;
constexpr uint8_t kPrivateArpDirection = 3;
constexpr uint16_t kPrivateArpEthernet = 0x0806;
constexpr uint16_t kPrivateArpProtocol = 0x0800;

}  // namespace

RuleArray::~RuleArray() { ReleaseFilterRulesEx(&Rules); }

int32_t InitRuleArray(RuleArray* array) {
    if (!array) return VEX_E_INVALIDARG;
    array->Version = 2;
    array->Reserved[0] = 0;
    array->Reserved[1] = 0;
    return 0;
}

int32_t InitFilterRuleDefaults(FilterRule* rule) {
    if (!rule) return VEX_E_INVALIDARG;
    rule->liFlow = 0;
    rule->CntInTime = 0;
    rule->DnsPort = 53;
    return 0;
}

FilterRule* NewFilterRule() {
    FilterRule* rule = new FilterRule();
    InitFilterRuleDefaults(rule);
    return rule;
}

int32_t ReleaseFilterRules(RuleArray* array) {
    if (!array) {
        VEX_LOG_ERROR(u"%s %u\n", u"ReleaseFilterRules", __LINE__);
        return VEX_E_INVALIDARG;
    }
    return ReleaseFilterRulesEx(&array->Rules);
}

int32_t ReleaseFilterRulesEx(RuleSequence* rules) {
    if (!rules) {
        VEX_LOG_ERROR(u"%s %u\n", u"ReleaseFilterRulesEx", __LINE__);
        return VEX_E_INVALIDARG;
    }
    for (FilterRule* rule : *rules) delete rule;  // a rule owns its lists
    rules->clear();
    return 0;
}

int32_t CopyFilterRule(FilterRule* destination, const FilterRule* source) {
    if (!destination || !source) {
        VEX_LOG_ERROR(u"%u invalid parameter\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    destination->Action = source->Action;
    destination->Direction = source->Direction;
    destination->Ethernet = source->Ethernet;
    destination->Protocol = source->Protocol;
    destination->liFlow = source->liFlow;
    destination->MID = source->MID;
    destination->ID = source->ID;
    destination->Priority = source->Priority;
    destination->PerSeconds = source->PerSeconds;
    destination->CntInTime = source->CntInTime;
    destination->DnsPort = source->DnsPort;
    // Entries are appended, keys included; the driver's log records stay
    // with the source.
    destination->Macs.insert(destination->Macs.end(), source->Macs.begin(), source->Macs.end());
    destination->IPs.insert(destination->IPs.end(), source->IPs.begin(), source->IPs.end());
    destination->Ports.insert(destination->Ports.end(), source->Ports.begin(), source->Ports.end());
    destination->Payloads.insert(destination->Payloads.end(), source->Payloads.begin(),
                                 source->Payloads.end());
    destination->DomainsList.insert(destination->DomainsList.end(), source->DomainsList.begin(),
                                    source->DomainsList.end());
    return 0;
}

bool IsFilterRuleEmpty(const FilterRule* rule) {
    if (!rule) return true;
    return rule->DomainsList.empty() && rule->IPs.empty() && rule->Macs.empty() &&
           rule->Ports.empty() && rule->Payloads.empty();
}

// --- Key texts -----------------------------------------------------------------
//
// The keys read as printf would print them ("%02x", "%08x", "%x", "%d"); they
// are built by hand because a reader makes one per list entry, thousands per
// rule set, and a general formatter costs several times more.

namespace {

class KeyText {
public:
    // The text is built on the stack and the key made once at its length.
    KeyText() = default;

    KeyText& Hex2(uint8_t value) {
        Put(kDigits[value >> 4]);
        Put(kDigits[value & 0x0F]);
        return *this;
    }
    // Lower-case hexadecimal, at least `width` digits ("%x", "%08x").
    KeyText& Hex(uint32_t value, int width) {
        char16_t digits[8];
        int count = 0;
        do {
            digits[count++] = kDigits[value & 0x0F];
            value >>= 4;
        } while (value);
        for (int i = count; i < width; ++i) Put(u'0');
        while (count) Put(digits[--count]);
        return *this;
    }
    // Signed decimal ("%d" of an int: a u32 above 0x7FFFFFFF prints negative).
    KeyText& Dec(int32_t value) {
        uint32_t magnitude = static_cast<uint32_t>(value);
        if (value < 0) {
            Put(u'-');
            magnitude = 0u - magnitude;
        }
        char16_t digits[10];
        int count = 0;
        do {
            digits[count++] = static_cast<char16_t>(u'0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        while (count) Put(digits[--count]);
        return *this;
    }
    KeyText& Put(char16_t c) {
        // The longest key (a MAC key, 62 units) fits; more is never asked.
        if (length_ < kCapacity) text_[length_++] = c;
        return *this;
    }
    KeyText& Mac(const uint8_t* bytes) {
        for (int i = 0; i < 6; ++i) {
            if (i) Put(u':');
            Hex2(bytes[i]);
        }
        return *this;
    }
    WString Take() const { return WString(text_, length_); }

private:
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    static constexpr size_t kCapacity = 96;
    char16_t text_[kCapacity];
    size_t length_ = 0;
};

// "%d-%d<separator>%d-%d" with the four port values.
WString PortKey(uint32_t localLow, uint32_t localHigh, uint32_t remoteLow, uint32_t remoteHigh,
                char16_t separator) {
    return KeyText()
        .Dec(static_cast<int32_t>(localLow)).Put(u'-').Dec(static_cast<int32_t>(localHigh))
        .Put(separator)
        .Dec(static_cast<int32_t>(remoteLow)).Put(u'-').Dec(static_cast<int32_t>(remoteHigh))
        .Take();
}

}  // namespace

WString MacRuleKey(const MacRecord& r) {
    return KeyText().Mac(r.Src).Put(u'-').Mac(r.Dest).Put(u'-').Mac(r.MacAddress).Put(u'-')
        .Hex(r.Ip, 8).Take();
}

WString IpRangeKey(uint32_t low, uint32_t high) {
    return KeyText().Hex(low, 1).Put(u'-').Hex(high, 1).Take();
}

WString PortRangeKey(uint32_t localLow, uint32_t localHigh, uint32_t remoteLow,
                     uint32_t remoteHigh) {
    return PortKey(localLow, localHigh, remoteLow, remoteHigh, u':');
}

WString PayloadRuleKey(const PayloadRecord& r) {
    KeyText key;
    key.Dec(r.Offset).Put(u'-').Dec(r.Depth).Put(u'-').Dec(r.Ctrl).Put(u'-').Dec(r.Calc).Put(u'-')
        .Dec(r.Size).Put(u'-');
    for (uint8_t byte : r.Data) key.Hex2(byte);
    return key.Take();
}

// --- Port ranges from text -------------------------------------------------------

namespace {

using PortPair = std::pair<uint32_t, uint32_t>;

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads a number the way the C library's unsigned conversion with automatic
// base does (blanks skipped, optional sign, "0x" hexadecimal, leading 0
// octal, stops at the first character that does not fit, no digits is 0),
// over [text, end).  Only whether the value is at most kAnyPort matters to
// the caller, so any value the C library would give above that (overflow,
// a negated number) comes back as kAnyPort + 1: the same on every platform,
// whatever the width of its unsigned long.
uint32_t ReadPortNumber(const char* text, const char* end) {
    constexpr uint32_t kTooLarge = kAnyPort + 1;
    const char* p = text;
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    uint32_t base = 10;
    if (p < end && *p == '0') {
        base = 8;
        // "0x" counts only when a hexadecimal digit follows; else the 0 is
        // read alone and reading stops at the "x".
        if (end - p > 2 && (p[1] == 'x' || p[1] == 'X') && IsHexDigit(p[2])) {
            base = 16;
            p += 2;
        }
    }
    uint64_t value = 0;
    for (; p < end; ++p) {
        uint32_t digit;
        const char c = *p;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'z') digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'Z') digit = static_cast<uint32_t>(c - 'A' + 10);
        else break;
        if (digit >= base) break;
        value = value * base + digit;
        if (value > kTooLarge) value = kTooLarge;  // saturate: stays "too large"
    }
    if (negative && value != 0) return kTooLarge;
    return static_cast<uint32_t>(value);
}

std::vector<PortPair> ParsePortList(const char* text) {
    std::vector<PortPair> pairs;
    if (!text || !*text) return pairs;
    const char* piece = text;
    for (;;) {
        const char* pieceEnd = std::strchr(piece, ',');
        if (!pieceEnd) pieceEnd = piece + std::strlen(piece);
        const char* dash = static_cast<const char*>(
            std::memchr(piece, '-', static_cast<size_t>(pieceEnd - piece)));
        uint32_t low, high;
        if (dash) {
            low = ReadPortNumber(piece, dash);
            high = ReadPortNumber(dash + 1, pieceEnd);
        } else {
            low = high = ReadPortNumber(piece, pieceEnd);
        }
        if (low <= kAnyPort && high <= kAnyPort) pairs.emplace_back(low, high);
        if (*pieceEnd == '\0') break;
        piece = pieceEnd + 1;
    }
    return pairs;
}

}  // namespace

int32_t AddPortRangesFromText(FilterRule* rule, const char* localPorts, const char* remotePorts) {
    if (!rule) return kPortTextInvalid;
    const bool noLocal = !localPorts || !*localPorts;
    const bool noRemote = !remotePorts || !*remotePorts;
    if (noLocal && noRemote) return kPortTextInvalid;

    std::vector<PortPair> local = ParsePortList(localPorts);
    std::vector<PortPair> remote = ParsePortList(remotePorts);
    if (local.empty()) {
        if (remote.empty()) return kPortTextInvalid;
        local.emplace_back(kAnyPort, kAnyPort);
    }
    if (remote.empty()) remote.emplace_back(kAnyPort, kAnyPort);

    // Every pair of the two lists is looked up among the keys present: in a
    // set, so that long lists (texts from outside) cost no more than one
    // look-up per pair, not a walk over every range added before.
    std::unordered_set<WString> present;
    for (const PortRange& existing : rule->Ports) present.insert(existing.Key);
    for (const PortPair& l : local) {
        for (const PortPair& r : remote) {
            WString key = PortKey(l.first, l.second, r.first, r.second, u';');
            if (!present.insert(key).second) continue;
            PortRange range;
            range.Key = std::move(key);
            range.localPortLow = l.first;
            range.localPortHigh = l.second;
            range.remotePortLow = r.first;
            range.remotePortHigh = r.second;
            rule->Ports.push_back(std::move(range));
        }
    }
    return 0;
}

// --- Private ARP rule ---------------------------------------------------------------

int32_t AddPrivateFilterRule(RuleSequence* rules) {
    if (!rules) return VEX_E_INVALIDARG;
    for (const FilterRule* rule : *rules) {
        if (rule && rule->Action == kPrivateArpAction && rule->Direction == kPrivateArpDirection &&
            rule->Ethernet == kPrivateArpEthernet && rule->Protocol == kPrivateArpProtocol) {
            return 0;
        }
    }
    FilterRule* rule = new (std::nothrow) FilterRule();
    if (!rule) {
        VEX_LOG_ERROR(u"%u allocate filter rule for arp error\n", __LINE__);
        return VEX_E_OUTOFMEMORY;
    }
    InitFilterRuleDefaults(rule);
    rule->Action = kPrivateArpAction;
    rule->Direction = kPrivateArpDirection;
    rule->Ethernet = kPrivateArpEthernet;
    rule->Protocol = kPrivateArpProtocol;
    try {
        rules->push_back(rule);
    } catch (const std::bad_alloc&) {
        delete rule;
        VEX_LOG_ERROR(u"%u allocate filter rule for arp error\n", __LINE__);
        return VEX_E_OUTOFMEMORY;
    }
    return 0;
}

// --- Rule equality ------------------------------------------------------------

namespace {

bool SameKey(const WString& a, const WString& b) { return a == b; }

template <class Entry, class Equal>
bool EveryEntryFound(const std::vector<Entry>& in, const std::vector<Entry>& from, Equal equal) {
    for (const Entry& b : from) {
        auto match = std::find_if(in.begin(), in.end(), [&](const Entry& a) { return SameKey(a.Key, b.Key); });
        if (match == in.end() || !equal(*match, b)) return false;
    }
    return true;
}

}  // namespace

int32_t IsSameFilterRule(const FilterRule* a, const FilterRule* b) {
    if (!a || !b) return VEX_E_INVALIDARG;
    const bool scalars = a->Action == b->Action && a->Direction == b->Direction && a->Ethernet == b->Ethernet &&
                         a->Protocol == b->Protocol && a->liFlow == b->liFlow && a->MID == b->MID &&
                         a->ID == b->ID && a->Priority == b->Priority && a->DnsPort == b->DnsPort;
    const bool counts = a->Macs.size() == b->Macs.size() && a->IPs.size() == b->IPs.size() &&
                        a->Ports.size() == b->Ports.size() && a->Payloads.size() == b->Payloads.size() &&
                        a->DomainsList.size() == b->DomainsList.size() && a->Logs.size() == b->Logs.size();
    if (!scalars || !counts) return VEX_E_FAIL;

    const bool macs = EveryEntryFound(a->Macs, b->Macs, [](const MacRule& x, const MacRule& y) {
        return x.Record.Type == y.Record.Type && std::memcmp(x.Record.Src, y.Record.Src, 6) == 0 &&
               std::memcmp(x.Record.Dest, y.Record.Dest, 6) == 0 &&
               std::memcmp(x.Record.MacAddress, y.Record.MacAddress, 6) == 0 && x.Record.Ip == y.Record.Ip;
    });
    const bool ips = EveryEntryFound(a->IPs, b->IPs, [](const IpRange& x, const IpRange& y) {
        return x.ipv4AddrLow == y.ipv4AddrLow && x.ipv4AddrHigh == y.ipv4AddrHigh;
    });
    const bool ports = EveryEntryFound(a->Ports, b->Ports, [](const PortRange& x, const PortRange& y) {
        return x.localPortLow == y.localPortLow && x.localPortHigh == y.localPortHigh &&
               x.remotePortLow == y.remotePortLow && x.remotePortHigh == y.remotePortHigh;
    });
    const bool payloads = EveryEntryFound(a->Payloads, b->Payloads, [](const PayloadRule& x, const PayloadRule& y) {
        return x.Record.Offset == y.Record.Offset && x.Record.Depth == y.Record.Depth &&
               x.Record.Ctrl == y.Record.Ctrl && x.Record.Calc == y.Record.Calc && x.Record.Size == y.Record.Size &&
               x.Record.Size <= sizeof x.Record.Data && std::memcmp(x.Record.Data, y.Record.Data, x.Record.Size) == 0;
    });
    const bool domains = std::all_of(a->DomainsList.begin(), a->DomainsList.end(), [&](const WString& domain) {
        return std::find(b->DomainsList.begin(), b->DomainsList.end(), domain) != b->DomainsList.end();
    });
    return macs && ips && ports && payloads && domains ? VEX_S_OK : VEX_E_FAIL;
}

bool SameRules(const RuleArray& first, const RuleArray& second) {
    if (first.Rules.size() != second.Rules.size()) return false;
    for (size_t i = 0; i < first.Rules.size(); ++i)
        if (IsSameFilterRule(first.Rules[i], second.Rules[i]) != VEX_S_OK) return false;
    return true;
}

}  // namespace vex
