// The super white-list builder.
//
// Every list of a rule holds at most 128 entries, no domain is longer than
// 128 characters and no address is 0, or validation would reject the whole
// rule and every exception in it: a bad entry is skipped with a message, and
// what remains is cut into rules of at most 128 entries each, which keep the
// rule's ID and its other lists.
#include "console/super_rules.h"

#include <map>
#include <memory>
#include <new>
#include <vector>

#include "platform/net.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "rules/validate.h"
#include "support/format.h"
#include "support/log.h"

namespace vex::console {
namespace {

// Builds the super white-list filter rules from domains, endpoints and the local network, and
// serializes them into a caller's buffer. ApplySuperRules collects the input, lets
// SerializeSuperRules append the domain, local network and console rules to one RuleArray, and
// then releases that array. Rule IDs derive from the array's size, so the order of these steps
// determines them. The array holds raw pointers taken over from unique_ptr, and ReleaseFilterRules
// has to follow. AppendBaseWhiteList instead adds the network and console rules to an array its
// caller owns.
constexpr uint16_t kAction = 2;
constexpr uint8_t kDirection = 3;
constexpr uint16_t kEthernetIpv4 = 0x0800;
constexpr uint16_t kAnyProtocol = 0xFFFF;
constexpr uint16_t kUdp = 17;
constexpr uint32_t kDnsPort = 53;
constexpr uint32_t kBroadcast = 0xFFFFFFFFu;

std::unique_ptr<FilterRule> NewSuperRule(uint32_t id, uint16_t protocol = kAnyProtocol) {
    // Returns null when memory runs out, so callers test the pointer before using it.
    std::unique_ptr<FilterRule> rule(new (std::nothrow) FilterRule());
    if (!rule) return rule;
    // Must come before the assignments below, or the defaults would overwrite them.
    InitFilterRuleDefaults(rule.get());
    rule->Action = kAction;
    rule->Direction = kDirection;
    rule->Ethernet = kEthernetIpv4;
    rule->Protocol = protocol;
    rule->MID = kSuperModuleId;
    rule->Priority = 1;
    rule->ID = id;
    return rule;
}

void AddRange(FilterRule* rule, uint32_t address) {
    if (address == 0) {
        VEX_LOG_ERROR(u"%u skip white list address 0.0.0.0\n", __LINE__);
        return;
    }
    // A single address is stored as a range whose two ends are equal. The key built from them
    // exposes duplicates, so a gateway that is also the DHCP server is entered once.
    WString key = IpRangeKey(address, address);
    for (const IpRange& range : rule->IPs)
        if (range.Key == key) return;
    IpRange range;
    range.Key = std::move(key);
    range.ipv4AddrLow = range.ipv4AddrHigh = address;
    rule->IPs.push_back(std::move(range));
}

template <class Entry>
std::vector<std::vector<Entry>> Chunks(const std::vector<Entry>& entries) {
    std::vector<std::vector<Entry>> chunks;
    // With 300 entries the chunks hold 128, 128 and 44.
    for (size_t at = 0; at < entries.size(); at += kMaxListEntries)
        chunks.emplace_back(entries.begin() + at, entries.begin() + std::min(entries.size(), at + kMaxListEntries));
    // An empty list still yields one empty chunk. Otherwise the nested loops in Append would not
    // run at all for a rule that, say, has addresses but no domains.
    if (chunks.empty()) chunks.emplace_back();
    return chunks;
}

// Appends the rule unless it is empty, in rules of at most 128 entries per
// list.  True when something was appended.
bool Append(RuleArray* rules, std::unique_ptr<FilterRule> rule) {
    if (IsFilterRuleEmpty(rule.get())) return false;
    if (rule->IPs.size() <= kMaxListEntries && rule->Ports.size() <= kMaxListEntries &&
        rule->DomainsList.size() <= kMaxListEntries) {
        // Ownership is given up only after the push has succeeded, so an exception in push_back
        // does not leak the rule.
        rules->Rules.push_back(rule.get());
        rule.release();
        return true;
    }
    // Every combination of chunks becomes a rule, so that each address stays paired with each
    // port: 300 addresses with 5 ports and no domains make 3 × 1 × 1 = 3 rules, all with the same
    // ID.
    for (const auto& ips : Chunks(rule->IPs)) {
        for (const auto& ports : Chunks(rule->Ports)) {
            for (const auto& domains : Chunks(rule->DomainsList)) {
                std::unique_ptr<FilterRule> part(new FilterRule());
                *part = *rule;
                part->IPs = ips;
                part->Ports = ports;
                part->DomainsList = domains;
                rules->Rules.push_back(part.get());
                part.release();
            }
        }
    }
    return true;
}

uint32_t HostOrder(const std::string& dotted) { return plat::NetworkToHost(plat::InetAddr(dotted.c_str())); }

// The console rules: one per distinct port list of the endpoints' addresses.
uint32_t AddConsoleRules(const EndpointList& endpoints, uint32_t n, RuleArray* rules) {
    // Equal addresses follow each other in the order they were added.
    std::map<uint32_t, std::vector<uint32_t>> portsOf;
    for (const auto& endpoint : endpoints) portsOf[endpoint.first].push_back(endpoint.second);
    // Port lists compare element by element; a prefix comes first.
    std::map<std::vector<uint32_t>, std::vector<uint32_t>> groups;
    for (const auto& address : portsOf) groups[address.second].push_back(address.first);

    uint32_t result = 0;
    uint32_t appended = 0;
    for (const auto& group : groups) {
        // IDs n + 1 and n + 2 belong to the exception and DNS rules of AddLocalNetworkRules. Only
        // groups that were really appended advance the number, and a group cut into several rules
        // advances it once.
        std::unique_ptr<FilterRule> rule = NewSuperRule(n + 3 + appended);
        if (!rule) {
            VEX_LOG_ERROR(u"%u allocate filter rule error\n", __LINE__);
            result = kErrorNotEnoughMemory;
            continue;
        }
        // No trailing "," after the last port, which would read as port 0.
        std::string remotePorts;
        for (uint32_t port : group.first) {
            // 65536 is a marker and not a port, so it adds no text; a group of {65536} alone
            // leaves the rule without port ranges.
            if (port == kAnyPort) continue;
            VEX_LOG_INFO(u"例外控制台端口：%d", static_cast<int>(port));
            remotePorts += (remotePorts.empty() ? "" : ",") + FormatNarrow("%d", static_cast<int>(port));
        }
        // The texts are local ports, then remote ports. The console's ports are remote ones, so
        // the local text is empty.
        if (!remotePorts.empty()) AddPortRangesFromText(rule.get(), "", remotePorts.c_str());
        for (uint32_t address : group.second) {
            VEX_LOG_INFO(u"例外控制台IP：%d.%d.%d.%d", static_cast<int>(address >> 24),
                         static_cast<int>((address >> 16) & 0xFF), static_cast<int>((address >> 8) & 0xFF),
                         static_cast<int>(address & 0xFF));
            AddRange(rule.get(), address);
        }
        // Ports without an address would let every host through them.
        if (rule->IPs.empty()) continue;
        if (Append(rules, std::move(rule))) ++appended;
    }
    return result;
}

}  // namespace

// A null host text counts as empty. No white-list hosts are passed, so no domain rule comes from
// this entry.
int32_t GetSuperRules(const char16_t* consoleHosts, VEX_SUPER_BLOCK* block, void* buffer, uint32_t size,
                      uint32_t* count) {
    return ApplySuperRules(consoleHosts ? std::u16string(consoleHosts) : std::u16string(), std::u16string(), block,
                           buffer, size, count);
}

int32_t ApplySuperRules(const std::u16string& consoleHosts, const std::u16string& whiteListHosts,
                        VEX_SUPER_BLOCK* block, void* buffer, uint32_t size, uint32_t* count) {
    if (!count) {
        VEX_LOG_ERROR(u"%u return data size variable is null\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    *count = 0;
    if (!block) return VEX_E_INVALIDARG;
    VEX_SUPER_BLOCK collected = AnyBlock();
    DomainList domains;
    EndpointList endpoints;
    // A failure is logged and does not stop the work: the endpoints found so far and the local
    // network rules are still worth applying.
    if (CollectConsoleEndpoints(consoleHosts, whiteListHosts, &domains, &endpoints, &collected) != 0)
        VEX_LOG_ERROR(u"%u set super error\n", __LINE__);
    *block = collected;
    RuleArray rules;
    InitRuleArray(&rules);
    const int32_t result = SerializeSuperRules(&rules, domains, endpoints, buffer, size, count);
    if (result != 0) VEX_LOG_ERROR(u"%u apply super rules error\n", __LINE__);
    // Runs after success and failure alike, as SerializeSuperRules can return early with rules
    // already in the array.
    ReleaseFilterRules(&rules);
    return result;
}

int32_t SerializeSuperRules(RuleArray* rules, const DomainList& domains, const EndpointList& endpoints,
                            void* buffer, uint32_t size, uint32_t* count) {
    if (!count) {
        VEX_LOG_ERROR(u"%u must return the size of the firewall rules buffer\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    *count = 0;
    // Errors from both adding steps are logged only; the rules that were added are still
    // serialized.
    uint32_t added = AddNameSuperConfigurations(domains, rules);
    if (added != 0) VEX_LOG_ERROR(u"%u add name super configurations error:0x%0.8x\n", __LINE__, added);
    added = AddSuperConfigurations(endpoints, rules);
    if (added != 0) VEX_LOG_ERROR(u"%u add super configurations error:0x%0.8x\n", __LINE__, added);
    const uint32_t needed = RuleBufferSize(rules);
    if (needed == 0) {
        VEX_LOG_ERROR(u"%u get the size of the firewall rules buffer error\n", __LINE__);
        return VEX_E_FAIL;
    }
    // A caller can ask for the size first and call again with a larger buffer. Through
    // ApplySuperRules every call collects the hosts anew, so the needed size may differ the second
    // time.
    if (size < needed) {
        *count = needed;
        return VEX_E_SUPER_TOO_SMALL;
    }
    uint32_t written = 0;
    // The limit passed is the computed size, which the check above has shown to fit into the
    // buffer.
    const int32_t result = SerializeFilterRule(rules, buffer, needed, &written);
    if (result < 0) {
        VEX_LOG_ERROR(u"%u serialize the firewall rules buffer error\n", __LINE__);
        return result;
    }
    *count = written;
    return result;
}

SystemError AddNameSuperConfigurations(const DomainList& domains, RuleArray* rules) {
    // In an empty array the domain rule gets ID 1.
    std::unique_ptr<FilterRule> rule = NewSuperRule(static_cast<uint32_t>(rules->Rules.size()) + 1);
    if (!rule) {
        VEX_LOG_ERROR(u"%u not enought memory\n", __LINE__);
        return kErrorNotEnoughMemory;
    }
    for (const std::u16string& domain : domains) {
        VEX_LOG_INFO(u"例外DNS地址：[%s]", domain.c_str());
        if (domain.size() > kMaxDomainLength) {
            VEX_LOG_ERROR(u"%u skip white list domain longer than %u characters:%s\n", __LINE__,
                          static_cast<uint32_t>(kMaxDomainLength), domain.c_str());
            continue;
        }
        rule->DomainsList.push_back(domain);
    }
    // Without a usable domain Append drops the rule, and the next step then starts from an
    // unchanged count.
    Append(rules, std::move(rule));
    return 0;
}

namespace {

// The DNS rule and the exception rule, from the local network.
uint32_t AddLocalNetworkRules(uint32_t n, RuleArray* rules) {
    std::unique_ptr<FilterRule> exception = NewSuperRule(n + 1);
    if (!exception) {
        VEX_LOG_ERROR(u"%u not enought memory\n", __LINE__);
        return kErrorNotEnoughMemory;
    }
    AddRange(exception.get(), kBroadcast);
    VEX_LOG_INFO(u"例外特殊广播地址：255.255.255.255");
    std::vector<std::string> gateways, dhcpServers, dnsServers;
    if (!ReadLocalNetworkConfig(&gateways, &dhcpServers, &dnsServers)) {
        VEX_LOG_ERROR(u"%u get host local network configuration error\n", __LINE__);
        // Leaves before the exception rule is appended, so the broadcast address is not added
        // either.
        return kErrorNoConfiguration;
    }
    uint32_t result = 0;
    // DNS servers get a rule of their own because it is limited to UDP and remote port 53, while
    // DHCP servers and gateways join the exception rule for any protocol.
    if (!dnsServers.empty()) {
        std::unique_ptr<FilterRule> dns = NewSuperRule(n + 2, kUdp);
        if (!dns) {
            VEX_LOG_ERROR(u"%u not enought memory\n", __LINE__);
            // The exception rule is still completed; the error is only reported at the end.
            result = kErrorNotEnoughMemory;
        } else {
            PortRange port;
            port.Key = PortRangeKey(kAnyPort, kAnyPort, kDnsPort, kDnsPort);
            port.localPortLow = port.localPortHigh = kAnyPort;
            port.remotePortLow = port.remotePortHigh = kDnsPort;
            dns->Ports.push_back(std::move(port));
            for (const std::string& server : dnsServers) {
                VEX_LOGN_INFO("例外DNS地址：[%s]", server.c_str());
                AddRange(dns.get(), HostOrder(server));
            }
            Append(rules, std::move(dns));
        }
    }
    for (const std::string& server : dhcpServers) {
        VEX_LOGN_INFO("例外DHCP地址：[%s]", server.c_str());
        AddRange(exception.get(), HostOrder(server));
    }
    for (const std::string& gateway : gateways) {
        VEX_LOGN_INFO("例外Gateway地址：[%s]", gateway.c_str());
        AddRange(exception.get(), HostOrder(gateway));
    }
    // Appended after the DNS rule although its ID is the lower one; IDs do not follow the order in
    // the array.
    Append(rules, std::move(exception));
    return result;
}

}  // namespace

SystemError AddSuperConfigurations(const EndpointList& endpoints, RuleArray* rules) {
    // Taken before any rule is added here, because both helpers number their rules from this same
    // count. With n = 1 the exception rule is 2, the DNS rule 3 and the first console rule 4, even
    // if there is no DNS rule.
    const uint32_t n = static_cast<uint32_t>(rules->Rules.size());
    const uint32_t result = AddLocalNetworkRules(n, rules);
    if (endpoints.empty()) {
        VEX_LOG_INFO(u"%u input whilte list is empty\n", __LINE__);
        return result;
    }
    const uint32_t console = AddConsoleRules(endpoints, n, rules);
    // A console error hides one from the local network step; both have already been logged by
    // their helpers.
    return console != 0 ? console : result;
}

int32_t AppendBaseWhiteList(VEX_SUPER_BLOCK* block, RuleArray* rules) {
    if (!block || !rules) return VEX_E_INVALIDARG;
    // Collected into a local block, so the caller's block stays untouched on failure.
    VEX_SUPER_BLOCK collected = AnyBlock();
    DomainList domains;
    EndpointList endpoints;
    // With no hosts given, the endpoints come from the configuration file alone and no domains
    // arise. Unlike in ApplySuperRules, any error ends the call before a rule is added.
    if (CollectConsoleEndpoints(u"", u"", &domains, &endpoints, &collected) != 0) {
        VEX_LOG_ERROR(u"%u set super error\n", __LINE__);
        return VEX_E_FAIL;
    }
    *block = collected;
    const uint32_t added = AddSuperConfigurations(endpoints, rules);
    // Not passed on: once the endpoints are collected the call succeeds, with whatever rules could
    // be added.
    if (added != 0) VEX_LOG_ERROR(u"%u add super configurations error:0x%0.8x\n", __LINE__, added);
    return VEX_S_OK;
}

}  // namespace vex::console
