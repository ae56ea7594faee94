// Sample rules for the JSON tests and the benchmark: every field and every
// byte of every entry set from a seed, so that a field lost, swapped or
// truncated on the way shows up.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "rules/filter_rule.h"

namespace vextest {

// The sum wraps to eight bits: seed 2 and i 3 give 62 + 21 + 1 = 84. Neighbouring positions differ
// by 7 and neighbouring seeds by 31, so a shifted or swapped byte changes the result.
inline uint8_t SampleByte(uint32_t seed, uint32_t i) {
    return static_cast<uint8_t>(seed * 31u + i * 7u + 1u);
}

inline vex::MacRule SampleMac(uint32_t seed) {
    vex::MacRule mac;
    vex::MacRecord& r = mac.Record;
    // 0x80 to 0x82 turn into -128 to -126 as int8_t.
    r.Type = static_cast<int8_t>(0x80 + seed % 3);  // negative: written sign-widened
    for (uint32_t i = 0; i < 6; ++i) {
        // The three addresses take positions 0-5, 6-11 and 12-17, so none repeats another's bytes.
        r.Src[i] = SampleByte(seed, i);
        r.Dest[i] = SampleByte(seed, i + 6);
        r.MacAddress[i] = SampleByte(seed, i + 12);
    }
    r.Ip = 0xC0A80000u + seed;
    // The key is computed from the finished record, so a field set after this line would leave it
    // stale.
    mac.Key = vex::MacRuleKey(r);
    return mac;
}

inline vex::IpRange SampleRange(uint32_t seed) {
    vex::IpRange range;
    // Seed 1 gives 0x0B010102: each of the four bytes moves with the seed.
    range.ipv4AddrLow = 0x0A000001u + seed * 0x01010101u;
    // The top bit is set, so a trip through a signed 32-bit value would show.
    range.ipv4AddrHigh = 0xFE000000u + seed;
    range.Key = vex::IpRangeKey(range.ipv4AddrLow, range.ipv4AddrHigh);
    return range;
}

inline vex::PortRange SamplePort(uint32_t seed) {
    vex::PortRange port;
    port.localPortLow = 10 + seed;
    port.localPortHigh = 1000 + seed;
    port.remotePortLow = 20000 + seed;
    // The upper remote bound is the one port value that does not depend on the seed.
    port.remotePortHigh = vex::kAnyPort;
    port.Key = vex::PortRangeKey(port.localPortLow, port.localPortHigh, port.remotePortLow,
                                 port.remotePortHigh);
    return port;
}

inline vex::PayloadRule SamplePayload(uint32_t seed) {
    vex::PayloadRule payload;
    vex::PayloadRecord& r = payload.Record;
    // The cast to int keeps the subtraction signed: seed 0 gives -1, seed 4 gives -5.
    r.Offset = static_cast<int16_t>(-1 - static_cast<int>(seed));
    // Above 255, so a depth cut to one byte is noticed.
    r.Depth = static_cast<int16_t>(300 + seed);
    r.Ctrl = static_cast<int8_t>(-2);
    r.Calc = static_cast<int8_t>(seed % 100);
    // Sizes run from 1 to 16 and start over: seed 15 gives 16, seed 16 gives 1.
    const uint32_t size = 1 + seed % 16;
    uint8_t data[16] = {};
    for (uint32_t i = 0; i < size; ++i) data[i] = SampleByte(seed, i + 20);
    r.Size = static_cast<uint8_t>(size);
    // All 16 bytes are copied, zeros past Size included, because ExpectSameRule compares whole
    // records.
    std::memcpy(r.Data, data, sizeof(data));
    payload.Key = vex::PayloadRuleKey(r);
    return payload;
}

inline vex::WString SampleDomain(uint32_t seed) {
    // Non-ASCII on purpose: the text goes through UTF-8 and back.
    return u"h\u00f6st" + std::u16string(1, static_cast<char16_t>(u'a' + seed % 26)) +
           u".\u4f8b\u5b50.example";
}

inline vex::LogRecord SampleLog(uint32_t seed) {
    // Zeroing first gives the path its terminator, as the copy below brings none.
    vex::LogRecord log{};
    log.Ethernet = 0x0806;
    log.Protocol = static_cast<uint16_t>(6 + seed);
    for (uint32_t i = 0; i < 6; ++i) {
        log.DestMac[i] = SampleByte(seed, i + 40);
        log.SrcMac[i] = SampleByte(seed, i + 46);
        log.pldSrcMac[i] = SampleByte(seed, i + 52);
        log.pldDestMac[i] = SampleByte(seed, i + 58);
    }
    log.SrcIP = 0x01020304u + seed;
    // The destination counts down while the source counts up, so the two stay distinguishable.
    log.DstIP = 0xF1F2F3F4u - seed;
    log.SrcPort = 1024 + seed;
    log.DstPort = 443;
    log.pldHardwareType = 1;
    log.pldProtocolType = 0x0800;
    log.pldHardwareSize = 6;
    log.pldProtocolSize = 4;
    log.pldOpcode = static_cast<uint16_t>(1 + seed % 2);
    log.pldSrcIp = 0xAC100001u + seed;
    log.pldDestIp = 0xAC1000FEu - seed;
    log.Direction = 2;
    log.MacIndex = 1;
    log.IPIndex = 2;
    log.PortIndex = 3;
    log.PayLoadIndex = 4;
    log.DomainIndex = 5;
    log.Time = 0x0123456789ABCDEFull + seed;
    log.pid = 4000 + seed;
    // The path takes 26 to 65 UTF-16 units, depending on the seed.
    const std::u16string path = u"C:\\Program Files\\\u4f8b\\app" + std::u16string(seed % 40, u'x') +
                                u".exe";
    std::memcpy(log.path, path.data(), path.size() * sizeof(char16_t));
    return log;
}

// A rule whose six lists hold `entries` entries each.
inline vex::FilterRule* SampleRule(uint32_t seed, uint32_t entries) {
    // Nothing here frees the rule; it passes to the caller.
    auto* rule = new vex::FilterRule();
    rule->Action = static_cast<uint16_t>(0x8001 + seed);
    rule->Direction = static_cast<uint8_t>(0xF1);
    rule->Ethernet = 0x0800;
    rule->Protocol = static_cast<uint16_t>(0xFF06);
    // Needs all 64 bits: a double would round the final 1 away.
    rule->liFlow = 0xF000000000000001ull + seed;
    rule->MID = static_cast<uint8_t>(240 + seed % 16);
    rule->ID = 0xFFFFFF00u + seed;
    rule->Priority = 0x80000000u + seed;
    rule->PerSeconds = static_cast<uint8_t>(200 + seed % 50);
    rule->CntInTime = 250;
    rule->DnsPort = 0xFFFE;
    for (uint32_t i = 0; i < entries; ++i) {
        // Up to 64 entries per rule, no two rules share an entry seed: rule 1 starts at 64.
        const uint32_t s = seed * 64 + i;
        rule->Macs.push_back(SampleMac(s));
        rule->IPs.push_back(SampleRange(s));
        rule->Ports.push_back(SamplePort(s));
        rule->Payloads.push_back(SamplePayload(s));
        rule->DomainsList.push_back(SampleDomain(s));
        rule->Logs.push_back(SampleLog(s));
    }
    return rule;
}

// The index is the seed, so equal arguments build equal arrays. MIDs repeat after 16 rules.
inline void FillSampleRules(vex::RuleArray* array, uint32_t rules, uint32_t entries) {
    vex::InitRuleArray(array);
    for (uint32_t i = 0; i < rules; ++i) array->Rules.push_back(SampleRule(i, entries));
}

}  // namespace vextest
