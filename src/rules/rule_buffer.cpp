// The writer of the driver's binary rule buffer and the size a rule set
// needs.  Offsets are in rule_buffer_layout.h, block sizes in rule_blocks.h.
//
// The writer never reads the buffer: a block's record and lists are written
// in place, then its log records, and the rest of its log area, nearly all
// of a block, is zeroed, but for the slots that a memo of the buffer
// (RuleBufferMemo) knows to be zero already or that the caller asks to leave
// unwritten (UnusedLogSlots).
#include <algorithm>
#include <cstring>
#include <limits>

#include "VEXNfDrvCtrlIO.h"
#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"
#include "rules/rule_bytes.h"
#include "rules/validate.h"
#include "support/hostbase.h"
#include "support/log.h"

namespace vex {

static_assert(sizeof(MacRecord) == VEX_MAC_RECORD_SIZE &&
                  sizeof(PayloadRecord) == VEX_PAYLOAD_RECORD_SIZE &&
                  sizeof(LogRecord) == VEX_LOG_RECORD_SIZE &&
                  offsetof(LogRecord, Time) == VEX_LOG_RECORD_TIME,
              "list record sizes");

namespace {

// Block size of a rule as it will be written (log capacity 128), in 64 bits:
// before validation the lists are unbounded.
uint64_t RuleBlockSize64(const FilterRule& rule) {
    return RuleBlockBytes(rule.Macs.size(), rule.IPs.size(), rule.Ports.size(), rule.Payloads.size(),
                          rule.DomainsList.size(), VEX_LOG_CAPACITY);
}

// A working copy of a rule set that borrows the rules of another array:
// it never releases them.
struct BorrowedRules {
    RuleArray array;
    ~BorrowedRules() { array.Rules.clear(); }
};

// Fills 128-byte domain slots with the UTF-8 form of a name, cut to at most
// 127 bytes after its last whole character, zero-terminated and
// zero-padded.  Names go through the host's text converter (an unconvertible
// name gives the empty text), straight into the slot when there is room
// behind it for all the converter may write, else into a buffer on the
// stack.  Once the converter has shown that it works, a pure ASCII name,
// whose UTF-8 form is the same bytes, is narrowed in place instead: a rule
// set carries thousands of names and the writer must stay near the speed of
// clearing the buffer.
class DomainSlotWriter {
public:
    DomainSlotWriter() : converterWorks_(host::ToUtf8(u"a") == "a") {}

    // `room`: the bytes from `slot` on that may be written, at least the
    // slot; those past it are written over later.
    void Write(const WString& name, uint8_t* slot, size_t room) const {
        // The slot is cleared whole first (a fixed-size clear is cheaper
        // than a variable clear of its tail), then filled.
        std::memset(slot, 0, VEX_DOMAIN_SLOT_SIZE);
        const Scan scan = ScanName(name);
        if (converterWorks_ && scan.ascii) {
            const size_t length = std::min<size_t>(name.size(), VEX_DOMAIN_MAX_TEXT);
            for (size_t i = 0; i < length; ++i) slot[i] = static_cast<uint8_t>(name[i]);
            return;
        }
        if (name.size() > kMaxDomainLength) {  // not written by validated sets
            const std::string text = host::ToUtf8(name);
            std::memcpy(slot, text.data(), WholeCharactersWithin(text.data(), text.size(), VEX_DOMAIN_MAX_TEXT));
            return;
        }
        const size_t capacity = 3 * name.size() + 1;
        if (room >= capacity) {
            char* const text = reinterpret_cast<char*>(slot);
            const size_t produced = host::ToUtf8(name.data(), name.size(), text, capacity);
            // The converter's bytes past the text's end in the slot go: a
            // text cut at 127 bytes, one that ends at a zero unit, or none.
            if (produced == 0 || produced > VEX_DOMAIN_MAX_TEXT || scan.zero) {
                const size_t length = WholeCharactersWithin(text, produced, VEX_DOMAIN_MAX_TEXT);
                std::memset(slot + length, 0, VEX_DOMAIN_SLOT_SIZE - length);
            }
            return;
        }
        char text[3 * kMaxDomainLength + 1];
        const size_t length = host::ToUtf8(name.data(), name.size(), text, sizeof text);
        std::memcpy(slot, text, WholeCharactersWithin(text, length, VEX_DOMAIN_MAX_TEXT));
    }

private:
    // Length of the longest start of a UTF-8 text that has at most `limit`
    // bytes and ends with a whole character: a cut inside a character would
    // leave invalid UTF-8, which reads back as no name at all.
    static size_t WholeCharactersWithin(const char* text, size_t length, size_t limit) {
        if (length <= limit) return length;
        // text[cut] is the first byte left out; while it continues a
        // character (10xxxxxx), that character is left out whole.
        size_t cut = limit;
        while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
        return cut;
    }

    // Whether a name is pure ASCII and whether it holds a zero unit, in one
    // pass without a branch per unit.
    struct Scan {
        bool ascii;
        bool zero;
    };
    static Scan ScanName(const WString& name) {
        char16_t any = 0;
        unsigned zero = 0;
        for (char16_t c : name) {
            any |= c;
            zero |= static_cast<unsigned>(c == 0);
        }
        return {any < 0x80, zero != 0};
    }

    bool converterWorks_;
};

// The values of a block that are not its rule's own: the MID its record
// carries, the log records written into its log area (a copy of a rule has
// none) and the stamp it is written from.
struct BlockFields {
    uint8_t mid;
    size_t logCount;
    uint64_t stamp;  // the rule's stamp (SettledRuleSet), 0: none
};

// Writes the RuleRecord of a block at `block`: scalar fields, the remaining
// count, the list counts (at most 128, validated, so they fit their 8-bit
// fields), the log capacity, the address of each list, laid out directly
// behind the record in the order of the layout, and that of the next block.
// The record is built on the stack and copied in whole.  Returns the
// block's size.
uint32_t WriteRuleRecord(const FilterRule& rule, const BlockFields& fields, uint8_t* block, uint8_t remaining,
                         bool last) {
    uint8_t record[VEX_RR_SIZE] = {};
    rb::Store<uint16_t>(record, VEX_RR_ACTION, rule.Action);
    record[VEX_RR_DIRECTION] = rule.Direction;
    rb::Store<uint16_t>(record, VEX_RR_ETHERNET, rule.Ethernet);
    rb::Store<uint16_t>(record, VEX_RR_PROTOCOL, rule.Protocol);
    record[VEX_RR_REMAINING] = remaining;
    record[VEX_RR_MAC_COUNT] = static_cast<uint8_t>(rule.Macs.size());
    record[VEX_RR_IP_COUNT] = static_cast<uint8_t>(rule.IPs.size());
    record[VEX_RR_PORT_COUNT] = static_cast<uint8_t>(rule.Ports.size());
    record[VEX_RR_PAYLOAD_COUNT] = static_cast<uint8_t>(rule.Payloads.size());
    record[VEX_RR_DOMAIN_COUNT] = static_cast<uint8_t>(rule.DomainsList.size());
    record[VEX_RR_LOG_COUNT] = static_cast<uint8_t>(fields.logCount);
    record[VEX_RR_LOG_CAPACITY] = VEX_LOG_CAPACITY;
    rb::Store<uint64_t>(record, VEX_RR_FLOW, rule.liFlow);
    record[VEX_RR_MID] = fields.mid;
    rb::Store<uint32_t>(record, VEX_RR_ID, rule.ID);
    rb::Store<uint32_t>(record, VEX_RR_PRIORITY, rule.Priority);
    record[VEX_RR_PER_SECONDS] = rule.PerSeconds;
    record[VEX_RR_CNT_IN_TIME] = rule.CntInTime;
    rb::Store<uint16_t>(record, VEX_RR_DNS_PORT, rule.DnsPort);

    uint8_t* place = block + VEX_RR_SIZE;
    rb::Store<uint64_t>(record, VEX_RR_MAC_ADDR, rb::AddressField(place));
    place += VEX_MAC_RECORD_SIZE * rule.Macs.size();
    rb::Store<uint64_t>(record, VEX_RR_IP_ADDR, rb::AddressField(place));
    place += VEX_IP_RECORD_SIZE * rule.IPs.size();
    rb::Store<uint64_t>(record, VEX_RR_PORT_ADDR, rb::AddressField(place));
    place += VEX_PORT_RECORD_SIZE * rule.Ports.size();
    rb::Store<uint64_t>(record, VEX_RR_PAYLOAD_ADDR, rb::AddressField(place));
    place += VEX_PAYLOAD_RECORD_SIZE * rule.Payloads.size();
    rb::Store<uint64_t>(record, VEX_RR_DOMAIN_ADDR, rb::AddressField(place));
    place += VEX_DOMAIN_SLOT_SIZE * rule.DomainsList.size();
    rb::Store<uint64_t>(record, VEX_RR_LOG_ADDR, rb::AddressField(place));
    place += VEX_LOG_AREA_SIZE;
    rb::Store<uint64_t>(record, VEX_RR_NEXT, last ? 0 : rb::AddressField(place));
    std::memcpy(block, record, VEX_RR_SIZE);
    return static_cast<uint32_t>(place - block);
}

// The list writers: each writes its records from `place` and returns where
// the next list starts.

uint8_t* WriteMacs(const std::vector<MacRule>& macs, uint8_t* place) {
    for (const MacRule& mac : macs) {
        // The record as it stands, its padding as 0 whatever the caller
        // left there.
        std::memcpy(place, &mac.Record, VEX_MAC_RECORD_SIZE);
        std::memset(place + offsetof(MacRecord, Reserved1), 0, sizeof mac.Record.Reserved1);
        std::memset(place + offsetof(MacRecord, Reserved2), 0, sizeof mac.Record.Reserved2);
        place += VEX_MAC_RECORD_SIZE;
    }
    return place;
}

uint8_t* WriteIps(const std::vector<IpRange>& ips, uint8_t* place) {
    for (const IpRange& ip : ips) {
        rb::Store<uint32_t>(place, VEX_IP_RECORD_LOW, ip.ipv4AddrLow);
        rb::Store<uint32_t>(place, VEX_IP_RECORD_HIGH, ip.ipv4AddrHigh);
        place += VEX_IP_RECORD_SIZE;
    }
    return place;
}

uint8_t* WritePorts(const std::vector<PortRange>& ports, uint8_t* place) {
    for (const PortRange& port : ports) {
        rb::Store<uint32_t>(place, VEX_PORT_RECORD_LOCAL_LOW, port.localPortLow);
        rb::Store<uint32_t>(place, VEX_PORT_RECORD_LOCAL_HIGH, port.localPortHigh);
        rb::Store<uint32_t>(place, VEX_PORT_RECORD_REMOTE_LOW, port.remotePortLow);
        rb::Store<uint32_t>(place, VEX_PORT_RECORD_REMOTE_HIGH, port.remotePortHigh);
        place += VEX_PORT_RECORD_SIZE;
    }
    return place;
}

uint8_t* WritePayloads(const std::vector<PayloadRule>& payloads, uint8_t* place) {
    for (const PayloadRule& payload : payloads) {
        // The record as it stands, then Size at most 16 and the bytes from
        // Size on (and the reserved byte) zero.
        // (Fixed-size clears compile to a few stores; a variable-size one
        // to a slow string instruction.)
        constexpr size_t kData = offsetof(PayloadRecord, Data);
        const uint8_t size = std::min<uint8_t>(payload.Record.Size, VEX_PAYLOAD_MAX_DATA);
        std::memcpy(place, &payload.Record, kData);
        place[offsetof(PayloadRecord, Size)] = size;
        std::memset(place + kData, 0, VEX_PAYLOAD_RECORD_SIZE - kData);
        std::memcpy(place + kData, payload.Record.Data, size);
        place += VEX_PAYLOAD_RECORD_SIZE;
    }
    return place;
}

// Each name straight into its slot; the slots behind it, written later, are
// room for what the converter writes past its own.
uint8_t* WriteDomains(const std::vector<WString>& names, uint8_t* place, const DomainSlotWriter& domains) {
    const uint8_t* const end = place + VEX_DOMAIN_SLOT_SIZE * names.size();
    for (const WString& name : names) {
        domains.Write(name, place, static_cast<size_t>(end - place));
        place += VEX_DOMAIN_SLOT_SIZE;
    }
    return place;
}

// Writes one whole rule block at `block`; returns its size.  Log slots from
// `zeroFrom` on are left as they are (VEX_LOG_CAPACITY: none).
uint32_t WriteRuleBlock(const FilterRule& rule, const BlockFields& fields, uint8_t* block, uint8_t remaining,
                        bool last, const DomainSlotWriter& domains, size_t zeroFrom) {
    const uint32_t size = WriteRuleRecord(rule, fields, block, remaining, last);
    uint8_t* place = WriteMacs(rule.Macs, block + VEX_RR_SIZE);
    place = WriteIps(rule.IPs, place);
    place = WritePorts(rule.Ports, place);
    place = WritePayloads(rule.Payloads, place);
    place = WriteDomains(rule.DomainsList, place, domains);
    // Log record i goes to slot (i mod capacity); validation bounds the logs
    // to the capacity, so they fill slots 0 to k - 1 and the rest (up to
    // zeroFrom) is zeroed.
    const size_t logCount = fields.logCount;
    if (logCount) std::memcpy(place, rule.Logs.data(), VEX_LOG_RECORD_SIZE * logCount);
    if (zeroFrom > logCount)
        std::memset(place + VEX_LOG_RECORD_SIZE * logCount, 0, VEX_LOG_RECORD_SIZE * (zeroFrom - logCount));
    return size;
}

// Writes rules that validation has passed, in order: rule i goes out with
// fieldsOf(i).  The needed size is stored first; with too small a buffer
// nothing is written.  The writer's line is logged once writing has begun.
// With a memo (RuleBufferMemo), a write of the layout the buffer holds
// leaves alone the log slots known to be zero; the memo then tells what was
// written, or is forgotten when the write failed or did not begin.  With
// UnusedLogSlots::kLeftUnwritten (and no memo: it would call those slots
// zero) no log slot past a block's records is written.
template <class FieldsOf>
int32_t WriteRules(const FilterRule* const* rules, size_t n, const FieldsOf& fieldsOf, uint64_t version, void* buffer,
                   uint32_t size, uint32_t* needed, RuleBufferMemo* memo, UnusedLogSlots unused) {
    RuleBufferMemo forgotten;
    RuleBufferMemo& known = memo ? *memo : forgotten;
    const bool sameBuffer = known.Buffer == buffer && buffer != nullptr;
    const bool zeroed = sameBuffer && known.Zeroed;
    known.Buffer = nullptr;  // until the write is done
    known.Zeroed = false;
    if (n > VEX_RB_MAX_BLOCKS) {
        // The remaining count is 8 bits wide: such a set cannot be expressed.
        VEX_LOG_ERROR(u"%u too many filter rules:%u(>255)\n", __LINE__, static_cast<unsigned>(n));
        return VEX_E_INVALIDARG;
    }
    uint64_t neededSize = VEX_RB_HEADER_SIZE;
    bool sameLayout = sameBuffer && known.BlockSizes.size() == n && known.LogCounts.size() == n &&
                      (known.Stamps.empty() || known.Stamps.size() == n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t blockSize = RuleBlockSize64(*rules[i]);
        neededSize += blockSize;
        sameLayout = sameLayout && known.BlockSizes[i] == blockSize;
    }
    if (needed) *needed = static_cast<uint32_t>(neededSize);
    if (!buffer || size < neededSize) return VEX_E_BUFFER_TOO_SMALL;

    int32_t result = VEX_S_OK;
    try {
        std::vector<uint8_t> oldLogCounts;
        std::vector<uint64_t> oldStamps;
        if (sameLayout) {
            oldLogCounts.swap(known.LogCounts);
            oldStamps.swap(known.Stamps);
        }
        oldStamps.resize(n, 0);
        known.BlockSizes.resize(n);
        known.LogCounts.resize(n);
        known.Stamps.assign(n, 0);
        uint8_t* out = static_cast<uint8_t*>(buffer);
        rb::Store<uint64_t>(out, VEX_RB_VERSION, version);
        rb::Store<uint32_t>(out, VEX_RB_RESERVED0, 0);
        rb::Store<uint32_t>(out, VEX_RB_RESERVED1, 0);
        uint8_t* place = out + VEX_RB_HEADER_SIZE;
        const DomainSlotWriter domains;
        for (size_t i = 0; i < n; ++i) {
            const BlockFields fields = fieldsOf(i);
            const size_t zeroFrom = unused == UnusedLogSlots::kLeftUnwritten || zeroed ? 0
                                    : sameLayout                                      ? oldLogCounts[i]
                                                                                      : VEX_LOG_CAPACITY;
            // The same rule, unchanged, written here before, without log
            // records then and now: its lists stand, its log area is zero.
            const bool unchanged = sameLayout && fields.stamp != 0 && oldStamps[i] == fields.stamp &&
                                   fields.logCount == 0 && zeroFrom == 0;
            const uint8_t remaining = static_cast<uint8_t>(n - i);
            const uint32_t written =
                unchanged ? WriteRuleRecord(*rules[i], fields, place, remaining, i + 1 == n)
                          : WriteRuleBlock(*rules[i], fields, place, remaining, i + 1 == n, domains, zeroFrom);
            known.BlockSizes[i] = written;
            known.LogCounts[i] = static_cast<uint8_t>(fields.logCount);
            known.Stamps[i] = fields.stamp;
            place += written;
        }
        if (memo) known.Buffer = buffer;
    } catch (...) {
        known.Forget();
        result = VEX_E_FAIL;
    }
    VEX_LOG_ERROR(u"<===%s %d\n", u"SerializeFilterRule", static_cast<int>(neededSize));
    return result;
}

// SerializeFilterRule with a memo or the choice of what becomes of the
// unused log slots.
int32_t SerializeArray(RuleArray* array, void* buffer, uint32_t size, uint32_t* needed, RuleBufferMemo* memo,
                       UnusedLogSlots unused) {
    if (memo && !array) memo->Forget();
    if (!array) return VEX_E_INVALIDARG;
    BorrowedRules working;
    int32_t validation;
    try {
        working.array.Version = array->Version;
        working.array.Reserved[0] = array->Reserved[0];
        working.array.Reserved[1] = array->Reserved[1];
        working.array.Rules = array->Rules;
        // Rejected rules stay owned by the caller's array.
        RuleSequence rejected;
        validation = ValidateFilterRules(&working.array, &rejected);
    } catch (...) {
        if (memo) memo->Forget();
        return VEX_E_FAIL;
    }
    if (validation < 0) {
        if (memo) memo->Forget();
        return validation;
    }

    const RuleSequence& rules = working.array.Rules;
    const int32_t written = WriteRules(
        rules.data(), rules.size(), [&](size_t i) { return BlockFields{rules[i]->MID, rules[i]->Logs.size(), 0}; },
        working.array.Version, buffer, size, needed, memo, unused);
    return written < 0 ? written : validation;
}

}  // namespace

uint32_t RuleBufferSize(const RuleArray* array) {
    if (!array) return 0;
    return RuleBufferSize(array->Rules.data(), array->Rules.size());
}

uint32_t RuleBufferSize(const FilterRule* const* rules, size_t count) {
    uint64_t total = VEX_RB_HEADER_SIZE;
    for (size_t i = 0; i < count; ++i) {
        if (rules[i]) total += RuleBlockSize64(*rules[i]);
    }
    // A set too large for a 32-bit size asks for the largest one, which no
    // allocation satisfies, rather than for a wrapped, too small size.
    return static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
}

int32_t SerializeFilterRule(RuleArray* array, void* buffer, uint32_t size, uint32_t* needed) {
    return SerializeArray(array, buffer, size, needed, nullptr, UnusedLogSlots::kZeroed);
}

int32_t SerializeFilterRule(RuleArray* array, void* buffer, uint32_t size, uint32_t* needed, RuleBufferMemo* memo) {
    return SerializeArray(array, buffer, size, needed, memo, UnusedLogSlots::kZeroed);
}

int32_t SerializeFilterRule(RuleArray* array, void* buffer, uint32_t size, uint32_t* needed, UnusedLogSlots unused) {
    return SerializeArray(array, buffer, size, needed, nullptr, unused);
}

int32_t SerializeSettledRules(const SettledRuleSet& set, void* buffer, uint32_t size, uint32_t* needed) {
    return SerializeSettledRules(set, buffer, size, needed, nullptr);
}

int32_t SerializeSettledRules(const SettledRuleSet& set, void* buffer, uint32_t size, uint32_t* needed,
                              RuleBufferMemo* memo) {
    const std::vector<const FilterRule*>& rules = set.Rules;
    return WriteRules(
        rules.data(), rules.size(),
        [&](size_t i) {
            return BlockFields{i < set.Overridden ? set.Mid : rules[i]->MID, 0,
                               set.Stamps.size() == rules.size() ? set.Stamps[i] : 0};
        },
        VEX_RB_VERSION_VALUE, buffer, size, needed, memo, UnusedLogSlots::kZeroed);
}

}  // namespace vex
