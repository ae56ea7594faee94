// Rule validation: rejects the rules the driver cannot take, moving them to
// the caller's rejected sequence, and normalises port ranges in place.
#include "VEXNfDrvCtrlIO.h"
#include "rules/filter_rule.h"
#include "rules/validate.h"
#include "support/format.h"
#include "support/log.h"

namespace vex {

namespace {

// How one rule is checked.  `reason` receives the message of the failing
// check (null: no message is made).  `asCopy` asks about a copy of the rule
// (CopyFilterRule: its log records stay behind) that validation must leave
// unchanged: the port check then changes nothing and fails when its
// normalisation would change the rule.
struct Check {
    std::u16string* reason;
    bool asCopy;
};

// A failing check.
template <class... Args>
bool Reject(const Check& check, const char16_t* format, Args... args) {
    if (check.reason) *check.reason = FormatWide(format, args...);
    return false;
}

bool ListCountsValid(const FilterRule& rule, const Check& check) {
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
        {u"invalid log count %u(>128) of rule\n", check.asCopy ? 0 : rule.Logs.size()},
    };
    for (const Count& c : counts) {
        if (c.count > kMaxListEntries) return Reject(check, c.message, static_cast<unsigned>(c.count));
    }
    return true;
}

bool IpRangesValid(const FilterRule& rule, const Check& check) {
    for (const IpRange& ip : rule.IPs) {
        if (ip.ipv4AddrLow == 0) return Reject(check, u"invalid low ip(0) of rule\n");
        if (ip.ipv4AddrHigh == 0) return Reject(check, u"invalid high ip(0) of rule\n");
        if (ip.ipv4AddrLow > ip.ipv4AddrHigh)
            return Reject(check, u"invalid ip (low ip(%x) > high ip(%x)) of rule\n", ip.ipv4AddrLow,
                          ip.ipv4AddrHigh);
    }
    return true;
}

// One side of a port range that names any port at one end names any port:
// its low end is raised to match.
void NormaliseAnySide(uint32_t& low, uint32_t high) {
    if (low != kAnyPort && high == kAnyPort) low = kAnyPort;
}

// The four ends of a port range, without its key.
struct PortValues {
    uint32_t localLow, localHigh, remoteLow, remoteHigh;
    bool operator==(const PortValues& o) const {
        return localLow == o.localLow && localHigh == o.localHigh && remoteLow == o.remoteLow &&
               remoteHigh == o.remoteHigh;
    }
};

// The range as validation leaves it: false when validation rejects it, with
// the normalisation done up to the failing check.
bool NormalisePortRange(PortValues& p) {
    const bool localAny = p.localLow == kAnyPort || p.localHigh == kAnyPort;
    const bool remoteAny = p.remoteLow == kAnyPort || p.remoteHigh == kAnyPort;
    if (localAny && remoteAny) return false;
    NormaliseAnySide(p.localLow, p.localHigh);
    NormaliseAnySide(p.remoteLow, p.remoteHigh);
    if (p.localLow > p.localHigh || p.remoteLow > p.remoteHigh) return false;
    for (uint32_t* v : {&p.localLow, &p.localHigh, &p.remoteLow, &p.remoteHigh}) {
        if (*v > kAnyPort) *v = kAnyPort;
    }
    return true;
}

// Checks and normalises the ranges in place; the ranges before a failing
// one keep their normalisation.  As a copy: true only when every range
// passes and its normalisation would change nothing (a clamped range may be
// normalised once more by the next validation).
bool PortRangesValid(FilterRule& rule, const Check& check) {
    for (PortRange& range : rule.Ports) {
        const PortValues before{range.localPortLow, range.localPortHigh, range.remotePortLow, range.remotePortHigh};
        PortValues p = before;
        const bool valid = NormalisePortRange(p);
        if (check.asCopy) {
            if (!valid || !(p == before)) return false;
            continue;
        }
        range.localPortLow = p.localLow;
        range.localPortHigh = p.localHigh;
        range.remotePortLow = p.remoteLow;
        range.remotePortHigh = p.remoteHigh;
        if (!valid)
            return Reject(check, u"invalid port (local port(%u-%u), remote port(%u-%u)) of rule\n", p.localLow,
                          p.localHigh, p.remoteLow, p.remoteHigh);
    }
    return true;
}

bool DomainsValid(const FilterRule& rule, const Check& check) {
    for (const WString& domain : rule.DomainsList) {
        if (domain.size() > kMaxDomainLength)
            return Reject(check, u"invalid domain(length %u is > 128) of rule\n",
                          static_cast<unsigned>(domain.size()));
    }
    return true;
}

// The checks in order; the first failing one decides.
bool RuleValid(FilterRule* rule, const Check& check) {
    if (check.reason) check.reason->clear();
    if (!rule) return false;
    if (rule->Action != 1 && rule->Action != 2 && rule->Action != 32)
        return Reject(check, u"invalid action %u of rule\n", unsigned{rule->Action});
    if (rule->Direction < 1 || rule->Direction > 3)
        return Reject(check, u"invalid direction %u of rule\n", unsigned{rule->Direction});
    return ListCountsValid(*rule, check) && IpRangesValid(*rule, check) && PortRangesValid(*rule, check) &&
           DomainsValid(*rule, check);
}

}  // namespace

bool CheckFilterRule(FilterRule* rule, std::u16string* reason) { return RuleValid(rule, Check{reason, false}); }

bool ValidationKeepsCopy(const FilterRule& rule) {
    // As a copy the checks change nothing in the rule.
    return RuleValid(const_cast<FilterRule*>(&rule), Check{nullptr, true});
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
