// Platform layer, network part: the local adapters' addresses, gateways,
// DHCP and DNS servers, IPv4 name lookup and the dotted-address conversion.
//
// Win32: the IP Helper API (GetAdaptersInfo, GetPerAdapterInfo) and Windows
// Sockets 2.2.  POSIX: the real system: addresses and masks from
// getifaddrs, default gateways from the kernel's routing table, DNS servers
// from the resolver configuration, DHCP servers from the lease files of the
// DHCP clients where the system keeps them (none otherwise).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace plat {

// One adapter as the system describes it, in dotted texts: its first IPv4
// address and mask, its first gateway ("0.0.0.0" where there is none), its
// DHCP server ("" or "0.0.0.0" when none) and its DNS servers.
struct NetAdapter {
    std::string address;
    std::string mask;
    std::string gateway;
    std::string dhcpServer;
    std::vector<std::string> dnsServers;
};

// An adapter with an address, a mask and a gateway: the only kind whose
// servers count.  The DNS servers are asked for these only.
inline bool IsConfiguredAdapter(const NetAdapter& adapter) {
    return adapter.address != "0.0.0.0" && adapter.mask != "0.0.0.0" && adapter.gateway != "0.0.0.0";
}

enum class AdapterQuery {
    kDone,      // *adapters holds the system's adapters, in its order
    kFailed,    // the adapter query failed; *error holds the system's code
    kNoMemory,  // a buffer could not be allocated
};

AdapterQuery ReadNetAdapters(std::vector<NetAdapter>* adapters, uint32_t* error);

// The dotted-address conversion (inet_addr): the address in network byte
// order, or kAddressNone when the text is no address ("255.255.255.255"
// included).
constexpr uint32_t kAddressNone = 0xFFFFFFFFu;
uint32_t InetAddr(const char* text);
// Network to host byte order (ntohl).
uint32_t NetworkToHost(uint32_t value);

enum class LookupResult {
    kFound,        // the name has an answer (which may hold no address)
    kNoAnswer,     // the name is unknown or the lookup failed
    kStartFailed,  // the socket library could not be started (Win32)
};

// IPv4 addresses of a host name, as host-order numbers (10.0.0.1 is
// 0x0A000001), in the answer's order.  On Win32 the socket library is
// started before and cleaned up after each lookup; on POSIX the lookup is
// thread-safe.
LookupResult LookupIpv4(const std::string& name, std::vector<uint32_t>* addresses);

// Test builds replace the adapters and consult a hosts table before the
// name lookup through this seam; the library itself never sets it, so the
// shipped DLL always reads the real system.  Not exported.
class NetDouble {
public:
    virtual ~NetDouble() = default;
    virtual AdapterQuery Adapters(std::vector<NetAdapter>* adapters, uint32_t* error) = 0;
    // True when the double answers for the name (result and addresses set);
    // false lets the system look it up.
    virtual bool Lookup(const std::string& name, LookupResult* result, std::vector<uint32_t>* addresses) = 0;
};
// Null restores the system.  The double must outlive its use.
void SetNetDouble(NetDouble* double_);

}  // namespace plat
