// Readers of the system files the POSIX network part takes its answers
// from: the kernel's routing table, the resolver configuration and the
// lease files of the DHCP clients.  Pure text readers, so that tests can
// hand them any text; ReadSystemFile decides which files count.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace plat::posix {

// The default gateway of each interface from the text of /proc/net/route:
// the up gateway route to 0.0.0.0/0 with the lowest metric (the first of
// equal ones), as a dotted text.
std::map<std::string, std::string> ParseDefaultGateways(const std::string& routeTable);

// The IPv4 "nameserver" entries of a resolver configuration, in file order,
// as dotted texts; other entries and IPv6 servers are left out.
std::vector<std::string> ParseNameServers(const std::string& resolvConf);

// The DHCP server of an interface in a dhclient lease file: the
// "dhcp-server-identifier" of the last lease block of that interface (or of
// a block that names none); empty when there is none.
std::string ParseDhclientServer(const std::string& leases, const std::string& interfaceName);

// The DHCP server of a lease file of key=value lines (systemd-networkd,
// NetworkManager's internal client): its SERVER_ADDRESS; empty when none.
std::string ParseLeaseServerAddress(const std::string& lease);

// Reads a system file the answers may come from: only when it is a regular
// file owned by root or by this process's user, writable by no one else,
// and at most 1 MiB long; any other file gives false.
bool ReadSystemFile(const std::string& path, std::string* text);

}  // namespace plat::posix
