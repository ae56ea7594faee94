// Builders and comparisons shared by the rule tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"

namespace ruletest {

using vex::FilterRule;
using vex::WString;

// Widens byte by byte without decoding, so it is right for ASCII only; a multi-byte UTF-8
// character would become several wrong units.
inline WString W(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

// The defaults give a rule that passes validation, so a test changes just the field it is about;
// Rule(3) is the short way to a rejected one. The caller owns the returned pointer until it is put
// into a RuleArray.
inline FilterRule* Rule(uint16_t action = 1, uint8_t direction = 1) {
    FilterRule* rule = vex::NewFilterRule();
    rule->Action = action;
    rule->Direction = direction;
    return rule;
}

// Derives three distinguishable addresses from one seed. Seed 0x10 gives Src 10 to 15, Dest 20 to
// 25 and MacAddress 30 to 35 in hex, so swapped fields show up in a comparison.
inline vex::MacRule Mac(int8_t type, uint8_t seed, uint32_t ip) {
    vex::MacRule mac;
    mac.Record.Type = type;
    for (int i = 0; i < 6; ++i) {
        mac.Record.Src[i] = static_cast<uint8_t>(seed + i);
        mac.Record.Dest[i] = static_cast<uint8_t>(seed + 0x10 + i);
        mac.Record.MacAddress[i] = static_cast<uint8_t>(seed + 0x20 + i);
    }
    mac.Record.Ip = ip;
    // The key is computed from the record, so this has to follow the last field assignment.
    mac.Key = vex::MacRuleKey(mac.Record);
    return mac;
}

// The ends are stored as given, without an order or zero check, so that tests can build bad ranges
// such as Ip(1, 0). Addresses are plain numbers: 0x0A000001 is 10.0.0.1.
inline vex::IpRange Ip(uint32_t low, uint32_t high) {
    vex::IpRange ip;
    ip.ipv4AddrLow = low;
    ip.ipv4AddrHigh = high;
    ip.Key = vex::IpRangeKey(low, high);
    return ip;
}

// Arguments run local low, local high, remote low, remote high. Nothing is normalised here, and
// the key is made from the raw values, so it does not follow later changes to the ports.
inline vex::PortRange Port(uint32_t ll, uint32_t lh, uint32_t rl, uint32_t rh) {
    vex::PortRange port;
    port.localPortLow = ll;
    port.localPortHigh = lh;
    port.remotePortLow = rl;
    port.remotePortHigh = rh;
    port.Key = vex::PortRangeKey(ll, lh, rl, rh);
    return port;
}

// The size is passed apart from the data, so the two may disagree. At most 16 bytes are copied,
// which is the capacity of Data, but size itself is stored unchecked.
inline vex::PayloadRule Payload(int16_t offset, int16_t depth, const std::vector<uint8_t>& data,
                                uint8_t size) {
    vex::PayloadRule payload;
    payload.Record.Offset = offset;
    payload.Record.Depth = depth;
    payload.Record.Ctrl = 1;
    payload.Record.Calc = -1;
    payload.Record.Size = size;
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty())
        std::memcpy(payload.Record.Data, data.data(), data.size() < 16 ? data.size() : 16);
    payload.Key = vex::PayloadRuleKey(payload.Record);
    return payload;
}

inline vex::LogRecord Log(uint64_t time, uint32_t pid) {
    // Value initialisation zeroes the fields not set below, which keeps the byte comparison in
    // SameLog and the golden digest repeatable.
    vex::LogRecord log{};
    log.Ethernet = 0x0800;
    log.Protocol = 6;
    log.SrcIP = 0x0A000001;
    log.pldSrcIp = 0xC0A80001;
    log.Time = time;
    log.pid = pid;
    const char16_t path[] = u"C:\\app.exe";
    // sizeof counts bytes and includes the terminator: 10 characters plus the zero are 11 units,
    // so 22 bytes.
    std::memcpy(log.path, path, sizeof path);
    return log;
}

// Serializes into a fresh buffer of the needed size.
inline std::vector<uint8_t> Serialize(vex::RuleArray& array, int32_t* result = nullptr) {
    uint32_t needed = 0;
    // The first call has no buffer and serves to learn the size; the second one writes.
    vex::SerializeFilterRule(&array, nullptr, 0, &needed);
    // If no size was reported, 16 bytes, the length of a bare header, still give the second call a
    // buffer that is not null.
    std::vector<uint8_t> buffer(needed ? needed : 16);
    const int32_t r = vex::SerializeFilterRule(&array, buffer.data(),
                                               static_cast<uint32_t>(buffer.size()), &needed);
    if (result) *result = r;
    return buffer;
}

// Copying through memcpy allows any offset, aligned or not. T must be trivially copyable, and the
// caller must make sure that offset + sizeof(T) stays inside the buffer.
template <typename T>
T Field(const uint8_t* base, size_t offset) {
    T value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

// 64-bit FNV-1a: a portable digest for golden buffers.
inline uint64_t Fnv1a(const uint8_t* data, size_t size) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < size; ++i) {
        // The byte goes in before the multiplication; that order is what makes this the 1a
        // variant. The product wraps modulo 2^64, and empty input returns the start value.
        hash ^= data[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Compares whole records, reserved bytes included, so expected values must have those cleared
// first, as AsRead does.
inline bool SameMac(const vex::MacRecord& a, const vex::MacRecord& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
// Bytes of Data beyond Size count as well, so both sides must agree on the unused tail.
inline bool SamePayload(const vex::PayloadRecord& a, const vex::PayloadRecord& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool SameLog(const vex::LogRecord& a, const vex::LogRecord& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every field, every list entry with its key, the logs byte for byte.
inline std::string RuleDifference(const FilterRule& a, const FilterRule& b) {
// Returns from the enclosing function with the field's name as text, so the first difference in
// the order below is the one reported.
#define VEX_CMP(field) \
    if (a.field != b.field) return #field;
    // The list sizes have to be compared before the loops, which run to a's size and index b
    // without another check.
    VEX_CMP(Action) VEX_CMP(Direction) VEX_CMP(Ethernet) VEX_CMP(Protocol) VEX_CMP(liFlow)
    VEX_CMP(MID) VEX_CMP(ID) VEX_CMP(Priority) VEX_CMP(PerSeconds) VEX_CMP(CntInTime)
    VEX_CMP(DnsPort) VEX_CMP(Macs.size()) VEX_CMP(IPs.size()) VEX_CMP(Ports.size())
    VEX_CMP(Payloads.size()) VEX_CMP(DomainsList.size()) VEX_CMP(Logs.size())
#undef VEX_CMP
    for (size_t i = 0; i < a.Macs.size(); ++i)
        if (a.Macs[i].Key != b.Macs[i].Key || !SameMac(a.Macs[i].Record, b.Macs[i].Record))
            return "Macs[" + std::to_string(i) + "]";
    for (size_t i = 0; i < a.IPs.size(); ++i)
        if (a.IPs[i].Key != b.IPs[i].Key || a.IPs[i].ipv4AddrLow != b.IPs[i].ipv4AddrLow ||
            a.IPs[i].ipv4AddrHigh != b.IPs[i].ipv4AddrHigh)
            return "IPs[" + std::to_string(i) + "]";
    for (size_t i = 0; i < a.Ports.size(); ++i) {
        const vex::PortRange &p = a.Ports[i], &q = b.Ports[i];
        if (p.Key != q.Key || p.localPortLow != q.localPortLow ||
            p.localPortHigh != q.localPortHigh || p.remotePortLow != q.remotePortLow ||
            p.remotePortHigh != q.remotePortHigh)
            return "Ports[" + std::to_string(i) + "]";
    }
    for (size_t i = 0; i < a.Payloads.size(); ++i)
        if (a.Payloads[i].Key != b.Payloads[i].Key ||
            !SamePayload(a.Payloads[i].Record, b.Payloads[i].Record))
            return "Payloads[" + std::to_string(i) + "]";
    for (size_t i = 0; i < a.DomainsList.size(); ++i)
        if (a.DomainsList[i] != b.DomainsList[i]) return "DomainsList[" + std::to_string(i) + "]";
    for (size_t i = 0; i < a.Logs.size(); ++i)
        if (!SameLog(a.Logs[i], b.Logs[i])) return "Logs[" + std::to_string(i) + "]";
    // An empty string means equal, which lets tests write EXPECT_EQ("", RuleDifference(...)) and
    // see the culprit on failure.
    return "";
}

}  // namespace ruletest
