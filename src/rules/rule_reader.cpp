// Readers of the driver's binary rule buffer.  The buffer may come from
// another process or from the driver: both readers go through it with the
// block walk of rule_blocks.h, by the counts and the log capacity of each
// record, never by its stored addresses, and never read or write outside the
// size they are given.
#include <cstring>
#include <memory>

#include "VEXNfDrvCtrlIO.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "rules/rule_bytes.h"
#include "rules/validate.h"
#include "support/hostbase.h"
#include "support/log.h"

namespace vex {

namespace {

constexpr uint16_t kActionWantsPrivateArp = 4;

// Reads the lists of the block whose record is at `record` (the whole block
// lies inside the buffer) into `rule`, rewriting the record's list
// addresses to where the lists stand in this process; the entries' keys
// when `keys` asks for them.
void ReadRuleLists(uint8_t* record, FilterRule& rule, bool keys) {
    uint8_t* place = record + VEX_RR_SIZE;

    rb::Store<uint64_t>(record, VEX_RR_MAC_ADDR, rb::AddressField(place));
    const uint32_t macs = record[VEX_RR_MAC_COUNT];
    rule.Macs.reserve(macs);
    for (uint32_t i = 0; i < macs; ++i, place += VEX_MAC_RECORD_SIZE) {
        MacRule mac;
        std::memcpy(&mac.Record, place, VEX_MAC_RECORD_SIZE);
        if (keys) mac.Key = MacRuleKey(mac.Record);
        rule.Macs.push_back(std::move(mac));
    }

    rb::Store<uint64_t>(record, VEX_RR_IP_ADDR, rb::AddressField(place));
    const uint32_t ips = record[VEX_RR_IP_COUNT];
    rule.IPs.reserve(ips);
    for (uint32_t i = 0; i < ips; ++i, place += VEX_IP_RECORD_SIZE) {
        IpRange ip;
        ip.ipv4AddrLow = rb::Load<uint32_t>(place, VEX_IP_RECORD_LOW);
        ip.ipv4AddrHigh = rb::Load<uint32_t>(place, VEX_IP_RECORD_HIGH);
        if (keys) ip.Key = IpRangeKey(ip.ipv4AddrLow, ip.ipv4AddrHigh);
        rule.IPs.push_back(std::move(ip));
    }

    rb::Store<uint64_t>(record, VEX_RR_PORT_ADDR, rb::AddressField(place));
    const uint32_t ports = record[VEX_RR_PORT_COUNT];
    rule.Ports.reserve(ports);
    for (uint32_t i = 0; i < ports; ++i, place += VEX_PORT_RECORD_SIZE) {
        PortRange port;
        port.localPortLow = rb::Load<uint32_t>(place, VEX_PORT_RECORD_LOCAL_LOW);
        port.localPortHigh = rb::Load<uint32_t>(place, VEX_PORT_RECORD_LOCAL_HIGH);
        port.remotePortLow = rb::Load<uint32_t>(place, VEX_PORT_RECORD_REMOTE_LOW);
        port.remotePortHigh = rb::Load<uint32_t>(place, VEX_PORT_RECORD_REMOTE_HIGH);
        if (keys)
            port.Key = PortRangeKey(port.localPortLow, port.localPortHigh, port.remotePortLow, port.remotePortHigh);
        rule.Ports.push_back(std::move(port));
    }

    rb::Store<uint64_t>(record, VEX_RR_PAYLOAD_ADDR, rb::AddressField(place));
    const uint32_t payloads = record[VEX_RR_PAYLOAD_COUNT];
    rule.Payloads.reserve(payloads);
    for (uint32_t i = 0; i < payloads; ++i, place += VEX_PAYLOAD_RECORD_SIZE) {
        PayloadRule payload;
        std::memcpy(&payload.Record, place, VEX_PAYLOAD_RECORD_SIZE);
        if (keys) payload.Key = PayloadRuleKey(payload.Record);
        rule.Payloads.push_back(std::move(payload));
    }

    rb::Store<uint64_t>(record, VEX_RR_DOMAIN_ADDR, rb::AddressField(place));
    const uint32_t domains = record[VEX_RR_DOMAIN_COUNT];
    rule.DomainsList.reserve(domains);
    for (uint32_t i = 0; i < domains; ++i, place += VEX_DOMAIN_SLOT_SIZE) {
        // The text ends at the first zero byte or with the slot.
        const void* zero = std::memchr(place, 0, VEX_DOMAIN_SLOT_SIZE);
        const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - place)
                                   : VEX_DOMAIN_SLOT_SIZE;
        rule.DomainsList.push_back(
            length ? host::ToUtf16(reinterpret_cast<const char*>(place), length) : WString());
    }

    rb::Store<uint64_t>(record, VEX_RR_LOG_ADDR, rb::AddressField(place));
    const uint32_t capacity = record[VEX_RR_LOG_CAPACITY];
    const uint32_t slots = capacity ? record[VEX_RR_LOG_COUNT] % capacity : 0;
    for (uint32_t i = 0; i < slots; ++i, place += VEX_LOG_RECORD_SIZE) {
        if (rb::Load<uint64_t>(place, VEX_LOG_RECORD_TIME) == 0) continue;  // empty slot
        LogRecord log;
        std::memcpy(&log, place, VEX_LOG_RECORD_SIZE);
        rule.Logs.push_back(log);
    }
}

}  // namespace

int32_t DeserializeFilterRule(void* buffer, uint32_t size, RuleArray* out, bool* whole) {
    return DeserializeFilterRule(buffer, size, out, whole, ListKeys::kBuilt);
}

int32_t DeserializeFilterRule(void* buffer, uint32_t size, RuleArray* out, bool* whole, ListKeys keys) {
    if (whole) *whole = false;
    if (!buffer || size == 0 || !out) return VEX_E_INVALIDARG;
    VEX_LOG_INFO(u"DeserializeFilterRule\n");
    if (size < VEX_RB_HEADER_SIZE) return VEX_E_INVALIDARG;

    try {
        uint8_t* bytes = static_cast<uint8_t*>(buffer);
        InitRuleArray(out);
        bool wantsPrivateArp = false;
        size_t read = 0;
        // Reading ends after the announced blocks or at the first block that
        // does not fit.
        RuleBlockWalk walk;
        RuleBlock block;
        RuleBlockWalkStart(&walk, bytes, size, RuleBufferBlockCount(bytes, size));
        int step;
        while ((step = RuleBlockWalkNext(&walk, &block)) == RULE_WALK_BLOCK) {
            uint8_t* record = bytes + block.Offset;
            std::unique_ptr<FilterRule> rule(NewFilterRule());
            rule->Action = rb::Load<uint16_t>(record, VEX_RR_ACTION);
            rule->Direction = record[VEX_RR_DIRECTION];
            rule->Ethernet = rb::Load<uint16_t>(record, VEX_RR_ETHERNET);
            rule->Protocol = rb::Load<uint16_t>(record, VEX_RR_PROTOCOL);
            rule->liFlow = rb::Load<uint64_t>(record, VEX_RR_FLOW);
            rule->MID = record[VEX_RR_MID];
            rule->ID = rb::Load<uint32_t>(record, VEX_RR_ID);
            rule->Priority = rb::Load<uint32_t>(record, VEX_RR_PRIORITY);
            rule->PerSeconds = record[VEX_RR_PER_SECONDS];
            rule->CntInTime = record[VEX_RR_CNT_IN_TIME];
            rule->DnsPort = rb::Load<uint16_t>(record, VEX_RR_DNS_PORT);
            if (rule->Action == kActionWantsPrivateArp) wantsPrivateArp = true;
            ReadRuleLists(record, *rule, keys == ListKeys::kBuilt);
            out->Rules.push_back(rule.get());
            rule.release();
            ++read;
        }

        if (whole) *whole = step == RULE_WALK_END;
        const int32_t result = CompleteRuleArray(out, read > 0 && wantsPrivateArp);
        return result;
    } catch (...) {
        return VEX_E_FAIL;
    }
}

int32_t CleanRulesData(void* buffer, uint32_t size, uint32_t moduleId, uint32_t* newSize) {
    if (!newSize) return VEX_E_INVALIDARG;
    *newSize = 0;
    if (!buffer || size == 0 || !IsModuleNumber(moduleId) || size < VEX_RB_HEADER_SIZE) {
        return VEX_E_INVALIDARG;
    }
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    RuleBlockWalk walk;
    RuleBlock block;

    // First pass: keep the blocks of the module, closing the gap behind
    // every other block.
    RuleBlockWalkStart(&walk, bytes, size, RuleBufferBlockCount(bytes, size));
    int step;
    while ((step = RuleBlockWalkNext(&walk, &block)) == RULE_WALK_BLOCK) {
        if (bytes[block.Offset + VEX_RR_MID] == moduleId) continue;
        const uint32_t end = block.Offset + block.Size;
        std::memmove(bytes + block.Offset, bytes + end, size - end);
        RuleBlockWalkRemoved(&walk, &block);
    }
    bool pastEnd = step == RULE_WALK_PAST_END;
    const uint32_t blocks = walk.Count;
    const uint32_t total = walk.Offset;

    // Second pass: number the kept blocks and sum them again.  It runs also
    // after the first pass met a block past the end; the result stays a
    // refusal then.
    RuleBlockWalkStart(&walk, bytes, size, blocks);
    while ((step = RuleBlockWalkNext(&walk, &block)) == RULE_WALK_BLOCK) {
        bytes[block.Offset + VEX_RR_REMAINING] = static_cast<uint8_t>(blocks - block.Index);
    }
    if (step == RULE_WALK_PAST_END) pastEnd = true;
    const uint32_t secondTotal = walk.Offset;

    if (pastEnd) return VEX_E_INVALIDARG;
    if (total != secondTotal) {
        VEX_LOG_ERROR(u"%u clean rules data size is not match with previous calculated size(%u!=%u)\n",
                      __LINE__, static_cast<unsigned>(total), static_cast<unsigned>(secondTotal));
        return VEX_E_FAIL;
    }
    *newSize = static_cast<uint32_t>(total);
    return 0;
}

}  // namespace vex
