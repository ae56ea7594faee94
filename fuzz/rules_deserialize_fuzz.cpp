// Feeds any bytes to DeserializeFilterRule, then checks that what it gives
// back is a valid rule set the writer takes and the reader reads back again.
// The reader without list keys must give the same result and rules, but for
// the keys, and the writer the same bytes from them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"
#include "kept_block.h"
#include "rules_fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rulesfuzz::SetUpQuietHost();
    return 0;
}

namespace {

// Every field of two rules but the list keys, which `bare` must not have.
bool SameButKeys(const vex::FilterRule& a, const vex::FilterRule& bare) {
    bool same = a.Action == bare.Action && a.Direction == bare.Direction && a.Ethernet == bare.Ethernet &&
                a.Protocol == bare.Protocol && a.liFlow == bare.liFlow && a.MID == bare.MID && a.ID == bare.ID &&
                a.Priority == bare.Priority && a.PerSeconds == bare.PerSeconds && a.CntInTime == bare.CntInTime &&
                a.DnsPort == bare.DnsPort && a.Macs.size() == bare.Macs.size() && a.IPs.size() == bare.IPs.size() &&
                a.Ports.size() == bare.Ports.size() && a.Payloads.size() == bare.Payloads.size() &&
                a.DomainsList == bare.DomainsList && a.Logs.size() == bare.Logs.size();
    if (!same) return false;
    for (size_t i = 0; i < a.Macs.size(); ++i)
        same &= std::memcmp(&a.Macs[i].Record, &bare.Macs[i].Record, sizeof a.Macs[i].Record) == 0 &&
                bare.Macs[i].Key.empty();
    for (size_t i = 0; i < a.IPs.size(); ++i)
        same &= a.IPs[i].ipv4AddrLow == bare.IPs[i].ipv4AddrLow && a.IPs[i].ipv4AddrHigh == bare.IPs[i].ipv4AddrHigh &&
                bare.IPs[i].Key.empty();
    for (size_t i = 0; i < a.Ports.size(); ++i)
        same &= a.Ports[i].localPortLow == bare.Ports[i].localPortLow &&
                a.Ports[i].localPortHigh == bare.Ports[i].localPortHigh &&
                a.Ports[i].remotePortLow == bare.Ports[i].remotePortLow &&
                a.Ports[i].remotePortHigh == bare.Ports[i].remotePortHigh && bare.Ports[i].Key.empty();
    for (size_t i = 0; i < a.Payloads.size(); ++i)
        same &= std::memcmp(&a.Payloads[i].Record, &bare.Payloads[i].Record, sizeof a.Payloads[i].Record) == 0 &&
                bare.Payloads[i].Key.empty();
    return same && (a.Logs.empty() || std::memcmp(a.Logs.data(), bare.Logs.data(), a.Logs.size() * sizeof a.Logs[0]) == 0);
}

// Written sets: up to 255 rules of about 80 KB each, in a block kept
// across inputs and lent at exactly the size of each write.
fuzzhost::KeptBlock& Place() {
    static fuzzhost::KeptBlock place;
    return place;
}

// Both arrays written into one allocation: the same result and bytes.
bool SameWrite(vex::RuleArray& a, vex::RuleArray& b) {
    static std::vector<uint8_t> bytesA;
    uint32_t sizeA = 0, sizeB = 0;
    vex::SerializeFilterRule(&a, nullptr, 0, &sizeA);
    vex::SerializeFilterRule(&b, nullptr, 0, &sizeB);
    if (sizeA != sizeB) return false;
    uint8_t* place = Place().Lend(sizeA, 0);
    const int32_t resultA = vex::SerializeFilterRule(&a, place, sizeA, &sizeA);
    bytesA.assign(place, place + sizeA);
    std::memset(place, 0x5A, sizeA);
    const int32_t resultB = vex::SerializeFilterRule(&b, place, sizeB, &sizeB);
    return resultA == resultB && std::equal(bytesA.begin(), bytesA.end(), place);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x1000000) return 0;
    rulesfuzz::ExactBuffer buffer(data, size);
    rulesfuzz::ExactBuffer keyless(data, size);
    vex::RuleArray out, bare;
    bool whole = false, bareWhole = false;
    const int32_t result = vex::DeserializeFilterRule(buffer.data(), buffer.size(), &out, &whole);
    const int32_t bareResult =
        vex::DeserializeFilterRule(keyless.data(), keyless.size(), &bare, &bareWhole, vex::ListKeys::kLeftOut);
    rulesfuzz::Check(result == bareResult && whole == bareWhole && out.Rules.size() == bare.Rules.size());
    for (size_t i = 0; i < out.Rules.size(); ++i) rulesfuzz::Check(SameButKeys(*out.Rules[i], *bare.Rules[i]));
    rulesfuzz::Check(SameWrite(out, bare));
    if (result < 0) {
        rulesfuzz::Check(size < 16 || result == VEX_E_FAIL);
        return 0;
    }
    rulesfuzz::Check(result == 0 || result == 1);
    rulesfuzz::Check(out.Version == 2 && out.Rules.size() <= 255);

    // Every rule read passed validation, so the writer takes them all.
    uint32_t needed = 0;
    vex::SerializeFilterRule(&out, nullptr, 0, &needed);
    rulesfuzz::Check(needed >= 16 && needed <= vex::RuleBufferSize(&out));
    uint8_t* again = Place().Lend(needed, 0);
    rulesfuzz::Check(vex::SerializeFilterRule(&out, again, needed, &needed) >= 0);
    vex::RuleArray reread;
    rulesfuzz::Check(vex::DeserializeFilterRule(again, needed, &reread) >= 0);
    return 0;
}
