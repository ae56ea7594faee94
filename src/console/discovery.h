// Console server discovery: the console hosts the caller names, those of
// the product's console configuration file ("data\smart.dat") and the local
// network's gateways, DHCP and DNS servers, gathered into the inputs of the
// super white-list builder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "platform/platform.h"

namespace vex::console {

// What the console steps answer besides the control interface's result
// codes: a system error number as Windows numbers them, 0 for success.
using SystemError = uint32_t;

constexpr uint32_t kAnyPort = 65536;
constexpr uint32_t kDefaultPort = 80;
// Results of CollectConsoleEndpoints (system error numbers).
using plat::kErrorNotEnoughMemory;
using plat::kErrorNotFound;         // no console configuration file
using plat::kErrorNoConfiguration;  // a failed read without a system error
// The console configuration file's section and its value buffer.
constexpr char16_t kConsoleSection[] = u"info";
constexpr uint32_t kValueBufferCharacters = 26000;

// Console map: one port per address (the first one added), by address.
using ConsoleMap = std::map<uint32_t, uint32_t>;
// Endpoint list: address and port by address; equal addresses keep the
// order in which they were added.
using EndpointList = std::multimap<uint32_t, uint32_t>;
using DomainList = std::vector<std::u16string>;

// The super block that names no console endpoint.
VEX_SUPER_BLOCK AnyBlock();
bool IsAnyBlock(const VEX_SUPER_BLOCK& block);

// The product folder followed directly by "data\smart.dat"; empty when the
// path service gives no folder (a path relative to the current folder would
// let a file planted there choose the white-listed hosts).
std::u16string ConsoleConfigPathIn(const std::u16string& productFolder);
// The path of this product's console configuration file, from the path
// service (obtained once per process); empty without it.
std::u16string GetConsoleConfigPath();
// The console configuration file's path when the file may be read: it is
// missing, or it passes the trust check of every file the library reads
// (platform/files.h: a regular file with one name, not a link, of this
// account or the administrator, not writable by others, in no folder that
// is a link or open to others, within plat::kMostConfigurationFileBytes).
// A file that fails it is logged with its path and the reason, and the
// path is empty, as for no file.  The values are then read by the INI
// reader, which checks the file again on the handle it reads.
std::u16string TrustedConsoleConfigPath();

// The local network's gateways, DHCP servers and DNS servers, as dotted
// texts, from the adapters that have an address, a mask and a gateway.
// 1 on success, 0 when the adapters cannot be read.
int ReadLocalNetworkConfig(std::vector<std::string>* gateways, std::vector<std::string>* dhcpServers,
                           std::vector<std::string>* dnsServers);

// A host text (host, optionally ":" and a port; at most its first 255
// characters count) into the console map: a dotted address as it is, a
// name by its addresses.  1 when resolved, else 0.
int ResolveConsoleHost(const std::u16string& hostText, ConsoleMap* map, uint32_t defaultPort);
// The same for the hosts of "ap_list" and "edge_addr" (default port 80):
// the addresses go to `addresses` and the port to *port when given; a text
// of 256 characters or more is refused.  1 when an address was found.
int ResolveHostAddresses(const std::u16string& hostText, std::vector<uint32_t>* addresses, uint32_t* port);

// Gathers the console endpoints: the console hosts A and the white-list
// hosts B (";"-separated), the hosts of the console configuration file, its
// access points and edge servers.  0, 8 (no memory), 1168 (no
// configuration file) or the system error of a failed "sev" read (774 when
// that error is 0).
SystemError CollectConsoleEndpoints(const std::u16string& consoleHosts, const std::u16string& whiteListHosts,
                                 DomainList* domains, EndpointList* endpoints, VEX_SUPER_BLOCK* block);

}  // namespace vex::console
