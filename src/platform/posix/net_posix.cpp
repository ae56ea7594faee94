// POSIX backend of the network part: the real system's interfaces, routes,
// resolver and DHCP leases; thread-safe name lookup.
#include <arpa/inet.h>
#include <glob.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "platform/net_system.h"
#include "platform/platform.h"
#include "platform/posix/net_sources.h"

namespace plat {
namespace {

constexpr char kNone[] = "0.0.0.0";

std::string Dotted(const sockaddr* address) {
    if (!address || address->sa_family != AF_INET) return kNone;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) ? std::string(text) : std::string(kNone);
}

std::vector<std::string> Glob(const std::string& pattern) {
    std::vector<std::string> paths;
    glob_t found{};
    // A pattern without a match makes glob fail, which leaves the result empty; matches come
    // sorted, so the callers' "first hit wins" is repeatable.
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    globfree(&found);
    return paths;
}

// The DHCP server of an interface from the lease files of systemd-networkd,
// NetworkManager and dhclient, in that order; empty when none has one.
std::string DhcpServer(const std::string& name) {
    std::string text;
    std::string server;
    // networkd names its lease files by interface index, so index 2 reads ".../leases/2"; index 0
    // means the interface is unknown.
    if (const unsigned index = if_nametoindex(name.c_str())) {
        if (posix::ReadSystemFile("/run/systemd/netif/leases/" + std::to_string(index), &text))
            server = posix::ParseLeaseServerAddress(text);
    }
    for (const std::string& path : Glob("/var/lib/NetworkManager/internal-*-" + name + ".lease")) {
        if (!server.empty()) break;
        if (posix::ReadSystemFile(path, &text)) server = posix::ParseLeaseServerAddress(text);
    }
    // Within a folder, patterns naming the interface precede the shared file. A shared file can
    // hold leases of several interfaces, so the parser is given the name too.
    static const char* const kDhclient[] = {
        "/var/lib/dhcp/dhclient.%s.leases",         "/var/lib/dhcp/dhclient-*-%s.lease",
        "/var/lib/dhcp/dhclient.leases",            "/var/lib/dhclient/dhclient-%s.leases",
        "/var/lib/dhclient/dhclient.leases",        "/var/lib/NetworkManager/dhclient-*-%s.lease",
    };
    for (const char* pattern : kDhclient) {
        if (!server.empty()) break;
        std::string p = pattern;
        const size_t at = p.find("%s");
        // For eth0 the second pattern becomes "/var/lib/dhcp/dhclient-*-eth0.lease"; the "*" is
        // left for Glob.
        if (at != std::string::npos) p.replace(at, 2, name);
        for (const std::string& path : Glob(p)) {
            if (posix::ReadSystemFile(path, &text)) server = posix::ParseDhclientServer(text, name);
            if (!server.empty()) break;
        }
    }
    return server;
}

}  // namespace

AdapterQuery system::ReadNetAdapters(std::vector<NetAdapter>* adapters, uint32_t* error) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        *error = errno == ENOMEM ? uint32_t{kErrorNotEnoughMemory} : uint32_t{kErrorNoData};
        return errno == ENOMEM ? AdapterQuery::kNoMemory : AdapterQuery::kFailed;
    }
    std::string text;
    const std::map<std::string, std::string> gateways =
        posix::ReadSystemFile("/proc/net/route", &text) ? posix::ParseDefaultGateways(text)
                                                         : std::map<std::string, std::string>();
    const std::vector<std::string> dns =
        posix::ReadSystemFile("/etc/resolv.conf", &text) ? posix::ParseNameServers(text) : std::vector<std::string>();

    AdapterQuery result = AdapterQuery::kDone;
    try {
        // One adapter per interface with an IPv4 address (its first one), in
        // the system's order; the loopback interface is no adapter.
        std::map<std::string, size_t> seen;
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            // Interfaces without an address have a null ifa_addr. Other families must be skipped
            // before the name is recorded below, or an IPv6 entry would hide the interface's IPv4
            // one.
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
            if (entry->ifa_flags & IFF_LOOPBACK) continue;
            if (!seen.emplace(entry->ifa_name, adapters->size()).second) continue;
            NetAdapter adapter;
            adapter.address = Dotted(entry->ifa_addr);
            adapter.mask = Dotted(entry->ifa_netmask);
            auto gateway = gateways.find(entry->ifa_name);
            adapter.gateway = gateway == gateways.end() ? kNone : gateway->second;
            adapter.dhcpServer = DhcpServer(entry->ifa_name);
            // Tested last, as the check is handed the adapter with its addresses, gateway and DHCP
            // server filled in.
            if (IsConfiguredAdapter(adapter)) adapter.dnsServers = dns;  // the resolver serves every adapter
            adapters->push_back(std::move(adapter));
        }
    } catch (const std::bad_alloc&) {
        // A partly built list is not handed out; entries the caller already had go as well.
        adapters->clear();
        result = AdapterQuery::kNoMemory;
    }
    freeifaddrs(list);
    return result;
}

LookupResult system::LookupIpv4(const std::string& name, std::vector<uint32_t>* addresses) {
    if (name.empty()) return LookupResult::kNoAnswer;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may return the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* first = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &first) != 0) return LookupResult::kNoAnswer;
    // Frees the answer even when push_back throws.
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> answer(first, freeaddrinfo);
    for (const addrinfo* entry = answer.get(); entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
        addresses->push_back(ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr));
    }
    return LookupResult::kFound;
}

uint32_t InetAddr(const char* text) { return text ? inet_addr(text) : kAddressNone; }
uint32_t NetworkToHost(uint32_t value) { return ntohl(value); }

}  // namespace plat
