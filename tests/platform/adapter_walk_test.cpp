// The walk over the IP Helper API's answers, fed with answers of chosen
// shapes: the buffer sizes it asks with, which adapters it asks DNS servers
// for, and where its list walks stop.  Win32 only.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/win32/adapter_walk.h"

namespace {

constexpr ULONG kRecord = 648;  // the system's adapter record

struct AdapterSpec {
    const char* address;
    const char* mask;
    const char* gateway;
    const char* dhcp;
    ULONG index;
};

// How a per-adapter answer lays out its DNS list: the texts, and for each
// entry the entry its Next points to (-1: none, -2: outside the buffer).
struct DnsSpec {
    std::vector<const char*> texts;
    std::vector<int> next;
    DWORD failure = 0;  // answer this instead (after the size question)
};

struct Fake {
    std::vector<AdapterSpec> adapters;
    ULONG adaptersResult = NO_ERROR;
    std::map<ULONG, DnsSpec> dns;
    std::vector<ULONG> adapterSizes;  // the size of each GetAdaptersInfo call
    std::vector<std::pair<ULONG, ULONG>> perAdapterCalls;  // (index, size)
} fake;

void Copy(char (&field)[16], const char* text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text, strnlen(text, sizeof field));
}

ULONG WINAPI FakeGetAdaptersInfo(PIP_ADAPTER_INFO info, PULONG size) {
    fake.adapterSizes.push_back(*size);
    if (fake.adaptersResult != NO_ERROR) return fake.adaptersResult;
    const ULONG needed = kRecord * static_cast<ULONG>(fake.adapters.size());
    if (*size < needed) {
        *size = needed;
        return ERROR_BUFFER_OVERFLOW;
    }
    auto* base = reinterpret_cast<unsigned char*>(info);
    std::memset(base, 0, needed);
    for (size_t i = 0; i < fake.adapters.size(); ++i) {
        auto* record = reinterpret_cast<IP_ADAPTER_INFO*>(base + i * kRecord);
        const AdapterSpec& spec = fake.adapters[i];
        record->Next = i + 1 < fake.adapters.size() ? reinterpret_cast<IP_ADAPTER_INFO*>(base + (i + 1) * kRecord)
                                                     : nullptr;
        record->Index = spec.index;
        Copy(record->IpAddressList.IpAddress.String, spec.address);
        Copy(record->IpAddressList.IpMask.String, spec.mask);
        Copy(record->GatewayList.IpAddress.String, spec.gateway);
        Copy(record->DhcpServer.IpAddress.String, spec.dhcp);
    }
    return NO_ERROR;
}

DWORD WINAPI FakeGetPerAdapterInfo(ULONG index, PIP_PER_ADAPTER_INFO info, PULONG size) {
    fake.perAdapterCalls.push_back({index, *size});
    const DnsSpec& spec = fake.dns.at(index);
    // The list head sits in the record; the other entries follow it.
    const ULONG needed = sizeof(IP_PER_ADAPTER_INFO) + 40 * static_cast<ULONG>(spec.texts.size() - 1);
    if (*size < needed || !info) {
        *size = needed;
        return ERROR_BUFFER_OVERFLOW;
    }
    if (spec.failure) return spec.failure;
    std::vector<IP_ADDR_STRING*> entries;
    entries.push_back(&info->DnsServerList);
    auto* extra = reinterpret_cast<IP_ADDR_STRING*>(info + 1);
    for (size_t i = 1; i < spec.texts.size(); ++i) entries.push_back(extra + (i - 1));
    for (size_t i = 0; i < entries.size(); ++i) {
        Copy(entries[i]->IpAddress.String, spec.texts[i]);
        const int next = spec.next[i];
        entries[i]->Next = next == -1 ? nullptr : next == -2 ? entries[0] + 1000 : entries[next];
    }
    return NO_ERROR;
}

const plat::win32::AdapterApi kFakeApi = {&FakeGetAdaptersInfo, &FakeGetPerAdapterInfo};

std::vector<plat::NetAdapter> Walk(plat::AdapterQuery expected = plat::AdapterQuery::kDone) {
    std::vector<plat::NetAdapter> adapters;
    uint32_t error = 0;
    EXPECT_EQ(plat::win32::WalkAdapters(kFakeApi, &adapters, &error), expected);
    return adapters;
}

class AdapterWalk : public ::testing::Test {
protected:
    void SetUp() override { fake = Fake(); }
};

TEST_F(AdapterWalk, AsksWithOneRecordThenWithTheReportedSize) {
    fake.adapters = {{"10.0.0.5", "255.255.255.0", "10.0.0.1", "10.0.0.2", 7},
                     {"192.168.1.5", "255.255.255.0", "0.0.0.0", "", 8},
                     {"10.1.0.5", "255.255.0.0", "10.1.0.1", "0.0.0.0", 9}};
    fake.dns[7] = {{"10.0.0.53", "10.0.0.54", "", "10.0.0.55"}, {1, 2, 3, 3}};  // the last links to itself
    fake.dns[9] = {{"10.1.0.53", "x", "y", "z"}, {-1, -1, -1, -1}, ERROR_ACCESS_DENIED};
    const std::vector<plat::NetAdapter> adapters = Walk();

    EXPECT_EQ(fake.adapterSizes, (std::vector<ULONG>{648, 3 * 648}));
    ASSERT_EQ(adapters.size(), 3u);
    EXPECT_EQ(adapters[0].address, "10.0.0.5");
    EXPECT_EQ(adapters[0].mask, "255.255.255.0");
    EXPECT_EQ(adapters[0].gateway, "10.0.0.1");
    EXPECT_EQ(adapters[0].dhcpServer, "10.0.0.2");
    EXPECT_EQ(adapters[0].dnsServers, (std::vector<std::string>{"10.0.0.53", "10.0.0.54", "10.0.0.55"}));
    EXPECT_TRUE(adapters[1].dnsServers.empty());
    EXPECT_TRUE(adapters[2].dnsServers.empty()) << "a failing per-adapter query costs that adapter's servers";

    // Adapter 8 has no gateway: no question for it.  Adapter 9 is asked with
    // the buffer kept from adapter 7.
    const ULONG grown = sizeof(IP_PER_ADAPTER_INFO) + 3 * 40;
    EXPECT_EQ(fake.perAdapterCalls,
              (std::vector<std::pair<ULONG, ULONG>>{{7, 0}, {7, grown}, {9, grown}}));
}

TEST_F(AdapterWalk, DnsListWalksEndInsideTheBuffer) {
    fake.adapters = {{"10.0.0.5", "255.255.255.0", "10.0.0.1", "", 1},
                     {"10.0.0.6", "255.255.255.0", "10.0.0.1", "", 2},
                     {"10.0.0.7", "255.255.255.0", "10.0.0.1", "", 3}};
    fake.dns[1] = {{"10.0.0.53", "10.0.0.54"}, {-2, -1}};   // the head links outside the buffer
    fake.dns[2] = {{"10.0.0.53", "10.0.0.54"}, {1, 0}};     // a cycle of two entries
    fake.dns[3] = {{"10.0.0.53", "10.0.0.54", "10.0.0.55", "10.0.0.56"}, {1, 2, 1, -1}};  // a cycle behind the head
    const std::vector<plat::NetAdapter> adapters = Walk();
    ASSERT_EQ(adapters.size(), 3u);
    EXPECT_EQ(adapters[0].dnsServers, (std::vector<std::string>{"10.0.0.53"}));
    // Each buffer holds as many entries as it was given; the walk reads no more.
    EXPECT_EQ(adapters[1].dnsServers, (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));
    EXPECT_EQ(adapters[2].dnsServers,
              (std::vector<std::string>{"10.0.0.53", "10.0.0.54", "10.0.0.55", "10.0.0.54"}));
}

TEST_F(AdapterWalk, AFailingAdapterQueryGivesTheSystemCode) {
    fake.adaptersResult = ERROR_NO_DATA;
    std::vector<plat::NetAdapter> adapters;
    uint32_t error = 0;
    EXPECT_EQ(plat::win32::WalkAdapters(kFakeApi, &adapters, &error), plat::AdapterQuery::kFailed);
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_NO_DATA));
    EXPECT_TRUE(adapters.empty());
    EXPECT_EQ(fake.adapterSizes, (std::vector<ULONG>{648}));
}

}  // namespace
