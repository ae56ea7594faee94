// In-memory filter rule model: RuleArray owns FilterRule records, each rule
// owns six lists.  Three list entry types carry a fixed-layout plain record
// that is copied byte for byte into and out of the driver's rule buffer.
// The operations on it: construction defaults, release, copy, the emptiness
// test, entry key texts, the port-range builder and the private ARP rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nfdrv_interface.h"

namespace vex {

using WString = std::u16string;

constexpr uint32_t kAnyPort = 65536;  // 0x10000: any port (not 65535)
constexpr size_t kMaxListEntries = NFDRV_MAX_LIST_RECORDS;  // the driver's limit
constexpr size_t kMaxDomainLength = 128;

#pragma pack(push, 1)

// 28 bytes: the two views of a MAC match.
struct MacRecord {
    int8_t Type;            // 0: OldMacRule type (signed)
    uint8_t Src[6];         // 1: source MAC
    uint8_t Dest[6];        // 7: destination MAC
    uint8_t Reserved1[3];   // 13: 0
    uint8_t MacAddress[6];  // 16: MAC of the IP-MAC pair
    uint8_t Reserved2[2];   // 22: 0
    uint32_t Ip;            // 24: IPv4 of the IP-MAC pair, as a number
};

// 24 bytes: one payload pattern.
struct PayloadRecord {
    int16_t Offset;     // 0
    int16_t Depth;      // 2
    int8_t Ctrl;        // 4
    int8_t Calc;        // 5
    uint8_t Size;       // 6: valid pattern bytes, at most 16
    uint8_t Data[16];   // 7: pattern; bytes from Size on are 0
    uint8_t Reserved;   // 23: 0
};

// 616 bytes: a log record written by the driver into a rule's log area.
// The pld* fields are the ARP header of the logged packet (RFC 826 order).
struct LogRecord {
    uint16_t Ethernet;         // 0
    uint16_t Protocol;         // 2
    uint8_t DestMac[6];        // 4
    uint8_t SrcMac[6];         // 10
    uint32_t SrcIP;            // 16
    uint32_t DstIP;            // 20
    uint32_t SrcPort;          // 24
    uint32_t DstPort;          // 28
    uint16_t pldHardwareType;  // 32
    uint16_t pldProtocolType;  // 34
    uint8_t pldHardwareSize;   // 36
    uint8_t pldProtocolSize;   // 37
    uint16_t pldOpcode;        // 38
    uint8_t pldSrcMac[6];      // 40
    uint32_t pldSrcIp;         // 46: not 4-byte aligned
    uint8_t pldDestMac[6];     // 50
    uint32_t pldDestIp;        // 56
    uint8_t Direction;         // 60
    uint8_t MacIndex;          // 61
    uint8_t IPIndex;           // 62
    uint8_t PortIndex;         // 63
    uint8_t PayLoadIndex;      // 64
    uint8_t DomainIndex;       // 65
    uint8_t Reserved1[6];      // 66: 0
    uint64_t Time;             // 72: 0 marks an empty slot
    uint32_t pid;              // 80
    char16_t path[264];        // 84: process path, zero-terminated
    uint8_t Reserved2[4];      // 612: 0
};

#pragma pack(pop)

static_assert(sizeof(MacRecord) == 28, "MacRecord layout");
static_assert(offsetof(MacRecord, Src) == 1 && offsetof(MacRecord, Dest) == 7 &&
                  offsetof(MacRecord, MacAddress) == 16 && offsetof(MacRecord, Ip) == 24,
              "MacRecord offsets");
static_assert(sizeof(PayloadRecord) == 24, "PayloadRecord layout");
static_assert(offsetof(PayloadRecord, Depth) == 2 && offsetof(PayloadRecord, Ctrl) == 4 &&
                  offsetof(PayloadRecord, Calc) == 5 && offsetof(PayloadRecord, Size) == 6 &&
                  offsetof(PayloadRecord, Data) == 7 && offsetof(PayloadRecord, Reserved) == 23,
              "PayloadRecord offsets");
static_assert(sizeof(LogRecord) == 616, "LogRecord layout");
static_assert(offsetof(LogRecord, SrcMac) == 10 && offsetof(LogRecord, SrcIP) == 16 &&
                  offsetof(LogRecord, DstIP) == 20 && offsetof(LogRecord, SrcPort) == 24 &&
                  offsetof(LogRecord, DstPort) == 28 && offsetof(LogRecord, pldHardwareType) == 32 &&
                  offsetof(LogRecord, pldProtocolType) == 34 &&
                  offsetof(LogRecord, pldHardwareSize) == 36 &&
                  offsetof(LogRecord, pldProtocolSize) == 37 && offsetof(LogRecord, pldOpcode) == 38 &&
                  offsetof(LogRecord, pldSrcMac) == 40 && offsetof(LogRecord, pldSrcIp) == 46 &&
                  offsetof(LogRecord, pldDestMac) == 50 && offsetof(LogRecord, pldDestIp) == 56 &&
                  offsetof(LogRecord, Direction) == 60 && offsetof(LogRecord, MacIndex) == 61 &&
                  offsetof(LogRecord, IPIndex) == 62 && offsetof(LogRecord, PortIndex) == 63 &&
                  offsetof(LogRecord, PayLoadIndex) == 64 && offsetof(LogRecord, DomainIndex) == 65 &&
                  offsetof(LogRecord, Time) == 72 && offsetof(LogRecord, pid) == 80 &&
                  offsetof(LogRecord, path) == 84 && offsetof(LogRecord, Reserved2) == 612,
              "LogRecord offsets");

// List entries.  Key names the entry; it never reaches the driver or JSON.
struct MacRule {
    WString Key;
    MacRecord Record{};
};

struct IpRange {
    WString Key;
    uint32_t ipv4AddrLow = 0;   // IPv4 numbers: first octet most significant
    uint32_t ipv4AddrHigh = 0;
};

struct PortRange {
    WString Key;
    uint32_t localPortLow = 0;
    uint32_t localPortHigh = 0;
    uint32_t remotePortLow = 0;
    uint32_t remotePortHigh = 0;
};

struct PayloadRule {
    WString Key;
    PayloadRecord Record{};
};

struct FilterRule {
    uint16_t Action = 0;
    uint8_t Direction = 0;
    uint16_t Ethernet = 0;
    uint16_t Protocol = 0;
    std::vector<MacRule> Macs;
    std::vector<IpRange> IPs;
    std::vector<PortRange> Ports;
    std::vector<PayloadRule> Payloads;
    std::vector<WString> DomainsList;
    std::vector<LogRecord> Logs;
    uint64_t liFlow = 0;
    uint8_t MID = 0;
    uint32_t ID = 0;
    uint32_t Priority = 0;
    uint8_t PerSeconds = 0;
    uint8_t CntInTime = 0;
    uint16_t DnsPort = 0;
};

// A sequence of rule pointers.  Whether it owns them is said by its holder:
// a RuleArray owns its rules and ReleaseFilterRules frees them; a working
// copy may borrow another array's pointers.
using RuleSequence = std::vector<FilterRule*>;

struct RuleArray {
    uint64_t Version = 0;
    uint32_t Reserved[2] = {0, 0};
    RuleSequence Rules;

    RuleArray() = default;
    RuleArray(const RuleArray&) = delete;
    RuleArray& operator=(const RuleArray&) = delete;
    ~RuleArray();  // releases the rules it still holds
};

int32_t InitRuleArray(RuleArray* array);
int32_t InitFilterRuleDefaults(FilterRule* rule);
// A new rule: every scalar 0, every list empty, then InitFilterRuleDefaults.
FilterRule* NewFilterRule();
int32_t ReleaseFilterRules(RuleArray* array);
int32_t ReleaseFilterRulesEx(RuleSequence* rules);
int32_t CopyFilterRule(FilterRule* destination, const FilterRule* source);
bool IsFilterRuleEmpty(const FilterRule* rule);

// 0 when the two rules are the same, 0x80004005 when they differ,
// 0x80070057 when one is missing.
int32_t IsSameFilterRule(const FilterRule* first, const FilterRule* second);

// True when both arrays hold the same rules in the same order.
bool SameRules(const RuleArray& first, const RuleArray& second);

WString MacRuleKey(const MacRecord& record);
WString IpRangeKey(uint32_t low, uint32_t high);
WString PortRangeKey(uint32_t localLow, uint32_t localHigh, uint32_t remoteLow,
                     uint32_t remoteHigh);
WString PayloadRuleKey(const PayloadRecord& record);

// 0, or 87 when the rule is missing or no port pair results.
int32_t AddPortRangesFromText(FilterRule* rule, const char* localPorts, const char* remotePorts);
int32_t AddPrivateFilterRule(RuleSequence* rules);

}  // namespace vex
