// Rule validation: rejects the rules the driver cannot take, moving them to
// the caller's rejected sequence, and normalises port ranges in place.
#include "VEXNfDrvCtrlIO.h"
#include "rules/filter_rule.h"
#include "rules/validate.h"
#include "support/format.h"
#include "support/log.h"

namespace vex {

namespace {

// A failing check: its message goes to the caller that asked for the reason.
template <class... Args>
bool Reject(std::u16string* reason, const char16_t* format, Args... args) {
    *reason = FormatWide(format, args...);
    return false;
}

bool ListCountsValid(const FilterRule& rule, std::u16string* reason) {
    struct Count {
        const char16_t* message;
        size_t count;
    };
    const Count counts[] = {
        {u"invalid mac count %u(>128) of rule\n", rule.Macs.size()},
        {u"invalid ip count %u(>128) of rule\n", rule.IPs.size()},
        {u"invalid port count %u(>128) of rule\n", rule.Ports.size()},
        {u"invalid payload count %u(>128) of rule\n", rule.Payloads.size()},
        {u"invalid domain count %u(>128) of rule\n", rule.DomainsList.size()},
        {u"invalid log count %u(>128) of rule\n", rule.Logs.size()},
    };
    for (const Count& c : counts) {
        if (c.count > kMaxListEntries) return Reject(reason, c.message, static_cast<unsigned>(c.count));
    }
    return true;
}

bool IpRangesValid(const FilterRule& rule, std::u16string* reason) {
    for (const IpRange& ip : rule.IPs) {
        if (ip.ipv4AddrLow == 0) return Reject(reason, u"invalid low ip(0) of rule\n");
        if (ip.ipv4AddrHigh == 0) return Reject(reason, u"invalid high ip(0) of rule\n");
        if (ip.ipv4AddrLow > ip.ipv4AddrHigh)
            return Reject(reason, u"invalid ip (low ip(%x) > high ip(%x)) of rule\n", ip.ipv4AddrLow,
                          ip.ipv4AddrHigh);
    }
    return true;
}

// One side of a port range that names any port at one end names any port:
// its low end is raised to match.
void NormaliseAnySide(uint32_t& low, uint32_t high) {
    if (low != kAnyPort && high == kAnyPort) low = kAnyPort;
}

// Checks and normalises the ranges in place; the ranges before a failing
// one keep their normalisation.
bool PortRangesValid(FilterRule& rule, std::u16string* reason) {
    for (PortRange& p : rule.Ports) {
        const bool localAny = p.localPortLow == kAnyPort || p.localPortHigh == kAnyPort;
        const bool remoteAny = p.remotePortLow == kAnyPort || p.remotePortHigh == kAnyPort;
        bool valid = !(localAny && remoteAny);
        if (valid) {
            NormaliseAnySide(p.localPortLow, p.localPortHigh);
            NormaliseAnySide(p.remotePortLow, p.remotePortHigh);
            valid = p.localPortLow <= p.localPortHigh && p.remotePortLow <= p.remotePortHigh;
        }
        if (!valid)
            return Reject(reason, u"invalid port (local port(%u-%u), remote port(%u-%u)) of rule\n",
                          p.localPortLow, p.localPortHigh, p.remotePortLow, p.remotePortHigh);
        for (uint32_t* v : {&p.localPortLow, &p.localPortHigh, &p.remotePortLow, &p.remotePortHigh}) {
            if (*v > kAnyPort) *v = kAnyPort;
        }
    }
    return true;
}

bool DomainsValid(const FilterRule& rule, std::u16string* reason) {
    for (const WString& domain : rule.DomainsList) {
        if (domain.size() > kMaxDomainLength)
            return Reject(reason, u"invalid domain(length %u is > 128) of rule\n",
                          static_cast<unsigned>(domain.size()));
    }
    return true;
}

}  // namespace

// The checks in order; the first failing one decides.
bool CheckFilterRule(FilterRule* rule, std::u16string* reason) {
    reason->clear();
    if (!rule) return false;
    if (rule->Action != 1 && rule->Action != 2 && rule->Action != 32)
        return Reject(reason, u"invalid action %u of rule\n", unsigned{rule->Action});
    if (rule->Direction < 1 || rule->Direction > 3)
        return Reject(reason, u"invalid direction %u of rule\n", unsigned{rule->Direction});
    return ListCountsValid(*rule, reason) && IpRangesValid(*rule, reason) && PortRangesValid(*rule, reason) &&
           DomainsValid(*rule, reason);
}

int32_t ValidateFilterRules(RuleArray* array, RuleSequence* rejected) {
    if (!array || !rejected) return VEX_E_INVALIDARG;
    if (array->Version != 2) return VEX_E_FAIL;
    try {
        int32_t result = VEX_S_OK;
        RuleSequence& rules = array->Rules;
        std::u16string reason;
        size_t i = 0;
        while (i < rules.size()) {
            if (CheckFilterRule(rules[i], &reason)) {
                ++i;
                continue;
            }
            if (!reason.empty()) VEX_LOG_ERROR(u"%s", reason.c_str());
            rejected->push_back(rules[i]);  // ownership moves with the pointer
            rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
            result = VEX_S_DROPPED;
        }
        return result;
    } catch (...) {
        return VEX_E_FAIL;
    }
}

int32_t CompleteRuleArray(RuleArray* array, bool privateArp) {
    if (privateArp) {
        const int32_t added = AddPrivateFilterRule(&array->Rules);
        if (added < 0) {
            VEX_LOG_ERROR(u"%u add private filter rule error\n", __LINE__);
            return added;
        }
    }
    RuleSequence rejected;
    const int32_t result = ValidateFilterRules(array, &rejected);
    ReleaseFilterRulesEx(&rejected);
    return result;
}

}  // namespace vex
