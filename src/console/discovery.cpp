// Console server discovery.
#include "console/discovery.h"

#include <memory>
#include <new>

#include "console/console_text.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "support/hostbase.h"
#include "support/ipv4_text.h"
#include "support/log.h"

namespace vex::console {
namespace {

// Turns host texts from the caller and from a profile-style configuration file into IPv4 endpoints
// for the firewall white list. Texts are split at separators, checked for a possible port and
// resolved to addresses. CollectConsoleEndpoints drives this: it fills a ConsoleMap that holds one
// port per address, copies that map into the endpoint list and the super block, then adds the
// "ap_list" and "edge_addr" hosts to the endpoint list alone. One value buffer serves its
// configuration reads in turn. ReadLocalNetworkConfig stands apart and reports the adapters'
// gateways, DHCP and DNS servers.
constexpr size_t kMostHostCharacters = 255;

// The addresses of a host part: a dotted address as it is, else the name
// lookup's answer (each address logged).  False when the name has no
// answer or the socket library cannot be started.
bool Addresses(const std::u16string& host, std::vector<uint32_t>* addresses) {
    const std::string text = host::ToUtf8(host);
    const uint32_t dotted = plat::InetAddr(text.c_str());
    if (dotted != plat::kAddressNone) {
        addresses->push_back(plat::NetworkToHost(dotted));
        return true;
    }
    std::vector<uint32_t> answer;
    if (plat::LookupIpv4(text, &answer) != plat::LookupResult::kFound) return false;
    for (uint32_t address : answer) {
        VEX_LOGN_INFO("解析IP：%s", Ipv4ToDottedText(address).c_str());
        addresses->push_back(address);
    }
    return true;
}

// One value of the console configuration file's section; empty when it has
// none (or there is no file to read).
std::u16string ReadValue(const std::u16string& path, const char16_t* key, const char16_t* fallback,
                         char16_t* buffer, uint32_t* error = nullptr) {
    if (error) *error = 0;
    // A refused configuration file arrives here as an empty path and has to read like a missing
    // value.
    if (path.empty()) return {};
    const uint32_t count = plat::GetPrivateProfileString(kConsoleSection, key, fallback, buffer,
                                                         kValueBufferCharacters, path);
    // Fetched right after the read, before another system call can replace it.
    if (error) *error = plat::GetLastError();
    return std::u16string(buffer, count);
}

// A piece that fails is only logged and the remaining ones still go on. An empty piece, as in
// "a;;b", counts as a failure too.
void ResolveInto(const std::u16string& text, ConsoleMap* map, uint32_t defaultPort) {
    for (const std::u16string& piece : SplitText(text, u';')) {
        if (ResolveConsoleHost(piece, map, defaultPort))
            VEX_LOG_INFO(u"console host: %s successfully\n", piece.c_str());
        else
            VEX_LOG_ERROR(u"%u convert host to ip error:%s\n", __LINE__, piece.c_str());
    }
}

// The console map into the endpoints; its three lowest addresses, with
// their ports, into the super block.
void TakeConsoleMap(const ConsoleMap& console, VEX_SUPER_BLOCK* block, EndpointList* endpoints) {
    // The map runs in ascending address order, so the first three entries are the lowest. With
    // fewer entries the remaining pairs keep the values AnyBlock gave them.
    uint32_t* pairs[3][2] = {{&block->Address1, &block->Port1},
                             {&block->Address2, &block->Port2},
                             {&block->Address3, &block->Port3}};
    size_t filled = 0;
    for (const auto& entry : console) {
        if (filled < 3) {
            *pairs[filled][0] = entry.first;
            *pairs[filled][1] = entry.second;
            ++filled;
        }
        endpoints->emplace(entry.first, entry.second);
    }
}

// The two host lists of the console configuration file besides "sev".
enum class ListedHosts {
    kAccessPoints,  // "ap_list": pieces between "|" (kept: the hosts report splits it at ";")
    kEdges,         // "edge_addr": pieces between ";"
};

// Every piece of the list that resolves goes to the endpoints with its
// port (80 unless it names one); each piece is logged as the list's own.
void AddListedHosts(const std::u16string& text, ListedHosts list, EndpointList* endpoints) {
    const bool accessPoints = list == ListedHosts::kAccessPoints;
    std::vector<uint32_t> addresses;
    for (const std::u16string& piece : SplitText(text, accessPoints ? u'|' : u';')) {
        // ResolveHostAddresses appends, so without clearing, the addresses of earlier pieces would
        // be added again with this piece's port.
        addresses.clear();
        uint32_t port = kDefaultPort;
        if (!ResolveHostAddresses(piece, &addresses, &port)) {
            if (accessPoints)
                VEX_LOG_ERROR(u"%u ap_list：域名 %s 解析失败", __LINE__, piece.c_str());
            else
                VEX_LOG_ERROR(u"%u edge_addr host:%s parse error\n", __LINE__, piece.c_str());
            continue;
        }
        if (accessPoints) VEX_LOG_INFO(u"ap_list：域名 %s 解析成功", piece.c_str());
        for (uint32_t address : addresses) {
            if (!accessPoints) VEX_LOG_INFO(u"edge_addr：域名 %s 解析成功\n", piece.c_str());  // kept: once per address
            endpoints->emplace(address, port);
        }
    }
}

}  // namespace

// Port 65536 is one above the highest real port, so it cannot be confused with a configured one.
VEX_SUPER_BLOCK AnyBlock() { return {0, kAnyPort, 0, kAnyPort, 0, kAnyPort, 0}; }

// Compares the three address and port pairs; the block's last member takes no part.
bool IsAnyBlock(const VEX_SUPER_BLOCK& b) {
    return b.Address1 == 0 && b.Port1 == kAnyPort && b.Address2 == 0 && b.Port2 == kAnyPort && b.Address3 == 0 &&
           b.Port3 == kAnyPort;
}

// Nothing is inserted between the two parts, so the folder must end with a backslash: "C:\App\"
// gives "C:\App\data\smart.dat".
std::u16string ConsoleConfigPathIn(const std::u16string& productFolder) {
    return productFolder.empty() ? std::u16string() : productFolder + u"data\\smart.dat";
}

std::u16string GetConsoleConfigPath() {
    return ConsoleConfigPathIn(host::GetHeldPath(hb::kPathProductFolder));
}

std::u16string TrustedConsoleConfigPath() {
    const std::u16string path = GetConsoleConfigPath();
    if (path.empty()) return path;
    std::string reason;
    const uint32_t error = plat::CheckTrustedFile(path, plat::kMostConfigurationFileBytes, &reason);
    // An error without a reason does not refuse the file, so a returned path does not prove that
    // the file exists. CollectConsoleEndpoints and GetConsoleHosts test that themselves.
    if (error == 0 || reason.empty()) return path;
    VEX_LOG_ERROR(u"%u console configuration file %s refused: %s (error %u)\n", __LINE__, path.c_str(),
                  plat::Utf8ToUtf16(reason).c_str(), error);
    return {};
}

int ReadLocalNetworkConfig(std::vector<std::string>* gateways, std::vector<std::string>* dhcpServers,
                           std::vector<std::string>* dnsServers) {
    std::vector<plat::NetAdapter> adapters;
    uint32_t error = 0;
    const plat::AdapterQuery query = plat::ReadNetAdapters(&adapters, &error);
    if (query == plat::AdapterQuery::kFailed) VEX_LOG_ERROR(u"%u GetAdaptersInfo error %u", __LINE__, error);
    // Results are appended to the caller's lists, and on this return nothing has been added to
    // them.
    if (query != plat::AdapterQuery::kDone) return 0;
    for (const plat::NetAdapter& adapter : adapters) {
        if (!plat::IsConfiguredAdapter(adapter)) continue;
        gateways->push_back(adapter.gateway);
        if (!adapter.dhcpServer.empty() && adapter.dhcpServer != "0.0.0.0") dhcpServers->push_back(adapter.dhcpServer);
        for (const std::string& dns : adapter.dnsServers)
            if (!dns.empty()) dnsServers->push_back(dns);
    }
    return 1;
}

int ResolveConsoleHost(const std::u16string& hostText, ConsoleMap* map, uint32_t defaultPort) {
    if (hostText.empty()) return 0;
    // Cut before the port check, so that HostPortInRange, HostPort and HostPart all see the same
    // text.
    const std::u16string text = hostText.substr(0, kMostHostCharacters);
    if (!HostPortInRange(text)) {
        VEX_LOG_ERROR(u"%u console host %s skipped: its port is no port\n", __LINE__, text.c_str());
        return 0;
    }
    const uint32_t port = HostPort(text, defaultPort);
    std::vector<uint32_t> addresses;
    if (!Addresses(HostPart(text), &addresses)) return 0;
    for (uint32_t address : addresses) map->emplace(address, port);  // the first port of an address stays
    return 1;
}

int ResolveHostAddresses(const std::u16string& hostText, std::vector<uint32_t>* addresses, uint32_t* port) {
    // A longer text would be cut, which could change its port or its name.
    if (hostText.empty() || hostText.size() > kMostHostCharacters) return 0;
    if (!HostPortInRange(hostText)) {
        VEX_LOG_ERROR(u"%u console host %s skipped: its port is no port\n", __LINE__, hostText.c_str());
        return 0;
    }
    // Set before the lookup, so *port may have changed even when the result is 0.
    if (port) *port = HostPort(hostText, kDefaultPort);
    // The vector may already hold entries, so success is measured by growth; a lookup that answers
    // with no address counts as failed.
    const size_t before = addresses->size();
    return Addresses(HostPart(hostText), addresses) && addresses->size() > before ? 1 : 0;
}

SystemError CollectConsoleEndpoints(const std::u16string& consoleHosts, const std::u16string& whiteListHosts,
                                 DomainList* domains, EndpointList* endpoints, VEX_SUPER_BLOCK* block) {
    // The endpoints and the block start afresh here, while `domains` is only appended to.
    endpoints->clear();
    *block = AnyBlock();
    const std::u16string path = TrustedConsoleConfigPath();
    std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[kValueBufferCharacters]);
    if (!buffer) return kErrorNotEnoughMemory;

    for (const std::u16string& piece : SplitText(whiteListHosts, u';')) {
        std::u16string name = HostPart(piece);
        // The port is dropped, and a piece with no name before its ":" is left out:
        // "a.example:443;:80;b" adds "a.example" and "b".
        if (!name.empty()) domains->push_back(std::move(name));
    }

    std::u16string hosts;
    // Each part ends with ";" so the two lists join without merging hosts: "a" and "b;c" become
    // "a;b;c;", which splits into three pieces.
    if (!consoleHosts.empty()) hosts += consoleHosts + u";";
    if (!whiteListHosts.empty()) hosts += whiteListHosts + u";";
    ConsoleMap console;
    if (hosts.empty())
        VEX_LOG_ERROR(u"%u input white list is empty\n", __LINE__);
    else
        ResolveInto(hosts, &console, kAnyPort);

    uint32_t result = 0;
    if (!path.empty() && plat::FileExists(path)) {
        uint32_t error = 0;
        const std::u16string servers = ReadValue(path, u"sev", nullptr, buffer.get(), &error);
        if (servers.empty()) {
            VEX_LOG_ERROR(u"%u error %u\n", __LINE__, error);
            result = error ? error : kErrorNoConfiguration;
        } else {
            VEX_LOG_INFO(u"%u get center server info %s\n", __LINE__, servers.c_str());
            // Replaces the text only; addresses already resolved from the caller's hosts stay in
            // the map.
            hosts = servers;
        }
    } else {
        VEX_LOG_ERROR(u"%u get kd configuration file error\n", __LINE__);
        // Remembered, not returned at once: the caller's hosts still have to reach the endpoints
        // and the block.
        result = kErrorNotFound;
    }

    // Without a "sev" value the caller's hosts are resolved once more: only
    // those that failed before can be added, now with port 80.
    if (hosts.empty())
        VEX_LOG_WARN(u"获取ap_list：IP获取域名信息为空");
    else
        ResolveInto(hosts, &console, kDefaultPort);

    // Hosts that do not resolve are logged and leave the block as AnyBlock made it, but they do
    // not change the result.
    if (console.empty()) {
        VEX_LOG_ERROR(u"防火墙加白当前控制台%s失败\n", hosts.c_str());
    } else {
        TakeConsoleMap(console, block, endpoints);
        VEX_LOG_INFO(u"防火墙加白当前控制台%s成功\n", hosts.c_str());
    }

    const std::u16string accessPoints = ReadValue(path, u"ap_list", u"", buffer.get());
    if (accessPoints.empty())
        VEX_LOG_WARN(u"获取ap_list：IP获取域名信息为空");
    else
        AddListedHosts(accessPoints, ListedHosts::kAccessPoints, endpoints);
    const std::u16string edges = ReadValue(path, u"edge_addr", u"", buffer.get());
    if (edges.empty())
        VEX_LOG_ERROR(u"获取edge_addr：IP获取域名信息为空");
    else
        AddListedHosts(edges, ListedHosts::kEdges, endpoints);
    // Reflects the configuration file and its "sev" value; failures in "ap_list" or "edge_addr"
    // appear in the log alone.
    return result;
}

}  // namespace vex::console
