// Win32 backend of the network part: the IP Helper API and Windows Sockets.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/net_system.h"
#include "platform/win32/adapter_walk.h"

namespace plat {
namespace win32 {
namespace {

// One adapter record as the system lays it out (its two lease times are
// 64-bit); this build's header may count them as 32-bit, so only the part up
// to the DHCP server, which both layouts share, is read.
constexpr ULONG kAdapterRecord = 648;
// With 4-byte pointers the DHCP server field starts at byte 508, so 508 + 40 = 548 bytes of each
// record are read.
constexpr size_t kAdapterPartRead = offsetof(IP_ADAPTER_INFO, DhcpServer) + sizeof(IP_ADDR_STRING);
// 4 + 16 + 16 + 4 bytes, which holds only where pointers have 4 bytes; a 64-bit build stops here.
static_assert(sizeof(IP_ADDR_STRING) == 40, "one address record");
static_assert(kAdapterPartRead <= kAdapterRecord, "the part read lies in one record");

// A dotted text of the API: at most 16 characters, zero-terminated unless
// it fills them.
std::string Text(const char (&field)[16]) { return std::string(field, strnlen(field, sizeof field)); }

// Compares as integers because the record may point outside the block. The order matters: once p
// <= end is known, end - p cannot wrap, and p + size is never formed. With end at 1648, a 548-byte
// record fits at 1100 but not at 1101.
bool Inside(const void* record, size_t size, const void* begin, const void* end) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(record);
    return p >= reinterpret_cast<uintptr_t>(begin) && p <= reinterpret_cast<uintptr_t>(end) &&
           size <= reinterpret_cast<uintptr_t>(end) - p;
}

struct FreeHeap {
    void operator()(void* block) const { HeapFree(GetProcessHeap(), 0, block); }
};
using HeapBlock = std::unique_ptr<unsigned char, FreeHeap>;

HeapBlock Allocate(size_t size, DWORD flags) {
    // A size of 0 still asks for one byte, so a null result means that memory ran out.
    return HeapBlock(static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), flags, size ? size : 1)));
}

// The per-adapter buffer, kept from one adapter to the next.
struct PerAdapterBuffer {
    HeapBlock block;
    // Byte size of `block`, 0 while there is none; the two change together.
    ULONG capacity = 0;
};

// Appends to `dns` and leaves it as it was on failure. The first call passes no buffer and learns
// the size needed; later adapters reuse the block and allocate again only when it is too small.
void ReadDnsServers(const AdapterApi& api, ULONG index, PerAdapterBuffer& buffer, std::vector<std::string>* dns) {
    ULONG size = buffer.capacity;
    DWORD result = api.getPerAdapterInfo(index, reinterpret_cast<PIP_PER_ADAPTER_INFO>(buffer.block.get()), &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
        // Emptied before allocating, so a failed allocation leaves a null block with capacity 0
        // for the next adapter.
        buffer.block.reset();
        buffer.capacity = 0;
        buffer.block = Allocate(size, HEAP_ZERO_MEMORY);
        if (!buffer.block) return;
        // Taken before the second call, which may change `size`.
        buffer.capacity = size;
        result = api.getPerAdapterInfo(index, reinterpret_cast<PIP_PER_ADAPTER_INFO>(buffer.block.get()), &size);
    }
    if (result != NO_ERROR || !buffer.block || buffer.capacity < sizeof(IP_PER_ADAPTER_INFO)) return;

    const auto* info = reinterpret_cast<const IP_PER_ADAPTER_INFO*>(buffer.block.get());
    const IP_ADDR_STRING* head = &info->DnsServerList;
    const unsigned char* end = buffer.block.get() + buffer.capacity;
    // Caps the walk at the entries that fit, which also ends a ring of several entries. The list
    // starts at byte 12, so a capacity of 132 gives (132 - 12) / 40 = 3.
    const size_t most = static_cast<size_t>(end - reinterpret_cast<const unsigned char*>(head)) / sizeof *head;
    const IP_ADDR_STRING* entry = head;
    for (size_t count = 0; entry && count < most; ++count) {
        if (!Inside(entry, sizeof *entry, head, end)) break;
        std::string text = Text(entry->IpAddress.String);
        if (!text.empty()) dns->push_back(std::move(text));
        if (entry->Next == entry) break;
        entry = entry->Next;
    }
}

}  // namespace

// Appends to `adapters`; `error` is written only with kFailed, which also covers ERROR_NO_DATA and
// a list that outgrew the second buffer.
AdapterQuery WalkAdapters(const AdapterApi& api, std::vector<NetAdapter>* adapters, uint32_t* error) {
    ULONG size = kAdapterRecord;
    HeapBlock list = Allocate(size, 0);
    if (!list) return AdapterQuery::kNoMemory;
    ULONG result = api.getAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(list.get()), &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
        list = Allocate(size, 0);
        if (!list) return AdapterQuery::kNoMemory;
        result = api.getAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(list.get()), &size);
    }
    if (result != NO_ERROR) {
        *error = result;
        return AdapterQuery::kFailed;
    }

    const unsigned char* end = list.get() + size;
    // Divides by the part read, so the cap is never below the number of whole records: 1296 / 548
    // gives 2 for two of them.
    const size_t most = size / kAdapterPartRead;
    PerAdapterBuffer perAdapter;
    const auto* adapter = reinterpret_cast<const IP_ADAPTER_INFO*>(list.get());
    for (size_t count = 0; adapter && count < most; ++count) {
        if (!Inside(adapter, kAdapterPartRead, list.get(), end)) break;
        NetAdapter entry;
        entry.address = Text(adapter->IpAddressList.IpAddress.String);
        entry.mask = Text(adapter->IpAddressList.IpMask.String);
        entry.gateway = Text(adapter->GatewayList.IpAddress.String);
        entry.dhcpServer = Text(adapter->DhcpServer.IpAddress.String);
        // Other adapters are still added, but their servers are not asked for.
        if (IsConfiguredAdapter(entry)) ReadDnsServers(api, adapter->Index, perAdapter, &entry.dnsServers);
        adapters->push_back(std::move(entry));
        if (adapter->Next == adapter) break;
        adapter = adapter->Next;
    }
    return AdapterQuery::kDone;
}

}  // namespace win32

namespace {

// Windows Sockets 2.2 for the length of one lookup.
class SocketLibrary {
public:
    SocketLibrary() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~SocketLibrary() {
        // Windows counts startups, so only a successful one may be paired with a cleanup; a copy
        // would clean up twice.
        if (started_) WSACleanup();
    }
    SocketLibrary(const SocketLibrary&) = delete;
    SocketLibrary& operator=(const SocketLibrary&) = delete;
    bool Started() const { return started_; }

private:
    bool started_ = false;
};

}  // namespace

AdapterQuery system::ReadNetAdapters(std::vector<NetAdapter>* adapters, uint32_t* error) {
    return win32::WalkAdapters({&GetAdaptersInfo, &GetPerAdapterInfo}, adapters, error);
}

LookupResult system::LookupIpv4(const std::string& name, std::vector<uint32_t>* addresses) {
    SocketLibrary sockets;
    if (!sockets.Started()) return LookupResult::kStartFailed;
    // An empty name would stand for this computer; it names no host here.
    if (name.empty()) return LookupResult::kNoAnswer;
    // The answer belongs to Windows Sockets and is overwritten by this thread's next lookup, so
    // the addresses are copied out while `sockets` lives.
    const hostent* answer = gethostbyname(name.c_str());
    if (!answer) return LookupResult::kNoAnswer;
    if (answer->h_addrtype == AF_INET && answer->h_length == 4) {
        for (char** entry = answer->h_addr_list; entry && *entry; ++entry) {
            uint32_t address;
            std::memcpy(&address, *entry, sizeof address);
            addresses->push_back(ntohl(address));
        }
    }
    return LookupResult::kFound;
}

// The result stays in network order. Unparsable text gives INADDR_NONE, the same value as
// 255.255.255.255.
uint32_t InetAddr(const char* text) { return text ? inet_addr(text) : kAddressNone; }
uint32_t NetworkToHost(uint32_t value) { return ntohl(value); }

}  // namespace plat
