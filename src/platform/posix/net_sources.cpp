// Readers of the routing table, the resolver configuration and the lease
// files.
#include "platform/posix/net_sources.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace plat::posix {
namespace {

// Turns the texts of network configuration files into dotted IPv4 addresses: default gateways by
// interface, name servers, and the DHCP server recorded in a lease. Each parser splits its text
// with the small helpers here, passes over entries it cannot read, and gives an empty result
// rather than an error when nothing fits. ReadSystemFile stands apart: it checks a file, reads it
// whole, and its text can then be handed to a parser. Nothing is remembered between calls.
constexpr off_t kMaxSystemFile = 1 << 20;
constexpr unsigned long kRouteUp = 0x1;
constexpr unsigned long kRouteGateway = 0x2;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// A text of hexadecimal digits only, as the routing table writes them.
bool ReadHex(const std::string& text, unsigned long* value) {
    // Eight hexadecimal digits make 32 bits, the width of an IPv4 address or mask, so a longer
    // text is refused.
    if (text.empty() || text.size() > 8) return false;
    char* end = nullptr;
    *value = std::strtoul(text.c_str(), &end, 16);
    return end && *end == '\0';
}

// The canonical dotted text of an IPv4 address text; empty when it is none.
std::string Canonical(const std::string& text) {
    in_addr address{};
    // For AF_INET, inet_pton takes the four-part dotted form alone, so an IPv6 address or a host
    // name ends here as an empty text.
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return {};
    char out[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &address, out, sizeof out) ? std::string(out) : std::string();
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // The second search cannot fail, since a non-blank was found above. For " a b " the ends are 1
    // and 3, giving three characters, "a b".
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::map<std::string, std::string> ParseDefaultGateways(const std::string& routeTable) {
    std::map<std::string, std::pair<unsigned long, std::string>> best;  // interface -> (metric, gateway)
    const std::vector<std::string> lines = Lines(routeTable);
    for (size_t i = 1; i < lines.size(); ++i) {  // the first line names the columns
        const std::vector<std::string> w = Words(lines[i]);
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        if (w.size() < 8) continue;
        unsigned long destination, gateway, flags, mask;
        if (!ReadHex(w[1], &destination) || !ReadHex(w[2], &gateway) || !ReadHex(w[3], &flags) ||
            !ReadHex(w[7], &mask))
            continue;
        // Destination and mask both zero mark the default route; a zero gateway leaves no address
        // to report.
        if (destination != 0 || mask != 0 || gateway == 0) continue;
        // Both bits are required: flags 0003 pass, while 0001, up but without a gateway, do not.
        if ((flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
        char* end = nullptr;
        const unsigned long metric = std::strtoul(w[6].c_str(), &end, 10);
        if (!end || *end != '\0') continue;
        // The table holds the address as the kernel keeps it: network order
        // read as a number of this machine.
        in_addr address{};
        // On a little-endian machine the column 0100A8C0 becomes the bytes C0 A8 00 01 in memory,
        // which print as 192.168.0.1.
        address.s_addr = static_cast<uint32_t>(gateway);
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &address, text, sizeof text)) continue;
        auto found = best.find(w[0]);
        // The strict comparison keeps the earlier of equal routes: metrics 100, 50, 50 on one
        // interface leave the gateway of the second row.
        if (found == best.end() || metric < found->second.first) best[w[0]] = {metric, text};
    }
    std::map<std::string, std::string> gateways;
    for (const auto& entry : best) gateways[entry.first] = entry.second.second;
    return gateways;
}

std::vector<std::string> ParseNameServers(const std::string& resolvConf) {
    std::vector<std::string> servers;
    for (const std::string& line : Lines(resolvConf)) {
        const std::vector<std::string> w = Words(line);
        if (w.size() < 2 || w[0] != "nameserver") continue;
        std::string server = Canonical(w[1]);
        if (!server.empty()) servers.push_back(std::move(server));
    }
    return servers;
}

std::string ParseDhclientServer(const std::string& leases, const std::string& interfaceName) {
    // Blocks are "lease { ... }"; statements end with ";".
    std::string server;
    size_t position = 0;
    while ((position = leases.find("lease", position)) != std::string::npos) {
        const size_t open = leases.find('{', position);
        if (open == std::string::npos) break;
        const size_t close = leases.find('}', open);
        if (close == std::string::npos) break;
        std::string block = leases.substr(open + 1, close - open - 1);
        // Searching on from behind the brace keeps words inside the block, such as
        // "dhcp-lease-time", from being taken for the start of another lease.
        position = close + 1;
        std::string blockInterface;
        std::string blockServer;
        std::istringstream statements(block);
        for (std::string statement; std::getline(statements, statement, ';');) {
            const std::vector<std::string> w = Words(statement);
            if (w.size() == 2 && w[0] == "interface") {
                blockInterface = w[1];
                if (blockInterface.size() >= 2 && blockInterface.front() == '"' && blockInterface.back() == '"')
                    blockInterface = blockInterface.substr(1, blockInterface.size() - 2);
            } else if (w.size() == 3 && w[0] == "option" && w[1] == "dhcp-server-identifier") {
                // An identifier that is not IPv4 becomes empty, and the block then leaves the
                // server found so far unchanged.
                blockServer = Canonical(w[2]);
            }
        }
        if ((blockInterface.empty() || blockInterface == interfaceName) && !blockServer.empty())
            server = blockServer;
    }
    return server;
}

std::string ParseLeaseServerAddress(const std::string& lease) {
    for (const std::string& line : Lines(lease)) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos || Trim(line.substr(0, equals)) != "SERVER_ADDRESS") continue;
        // The first SERVER_ADDRESS line decides, even when its value is no IPv4 address and the
        // result is empty.
        return Canonical(Trim(line.substr(equals + 1)));
    }
    return {};
}

bool ReadSystemFile(const std::string& path, std::string* text) {
    text->clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; neither is a regular file, so both are turned
    // away below.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    // The checks use the descriptor, not the path, so they describe the very file that is read
    // even if the path is replaced meanwhile.
    const bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
                         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= kMaxSystemFile;
    bool read = trusted;
    if (trusted) {
        char chunk[4096];
        ssize_t got;
        // The length is watched again here because files under /proc report a size of 0 and a file
        // may grow after fstat. Leaving the loop with got above 0 (too long) or below 0 (read
        // error) counts as failure.
        while ((got = ::read(fd, chunk, sizeof chunk)) > 0 && text->size() <= static_cast<size_t>(kMaxSystemFile))
            text->append(chunk, static_cast<size_t>(got));
        read = got == 0;
    }
    close(fd);
    // A failed read must not leave the caller with part of a file.
    if (!read) text->clear();
    return read;
}

}  // namespace plat::posix
