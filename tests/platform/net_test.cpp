// The network part: the dotted-address conversion, name lookup and the
// adapters, from the real system and through the test double.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net_double.h"
#include "platform/net.h"

namespace {

constexpr uint32_t kNone = plat::kAddressNone;

TEST(InetAddr, ConvertsAsTheSocketLibrary) {
    struct Case {
        const char* text;
        uint32_t hostOrder;  // kNone: refused
    } cases[] = {
        {"10.0.0.1", 0x0A000001},       {"10.1", 0x0A000001},          {"10", 0x0000000A},
        {"0x0a.0.0.1", 0x0A000001},     {"010.0.0.1", 0x08000001},     {"1.2.65535", 0x0102FFFF},
        {"1.16777215", 0x01FFFFFF},     {"4294967294", 0xFFFFFFFE},    {"0.0.0.0", 0},
        {"1.2.3.4 ", 0x01020304},       {"1.2.3.4 junk", 0x01020304},  {"1.2.3.4\t", 0x01020304},
        {"255.255.255.255", kNone},     {"4294967295", kNone},         {"256.0.0.1", kNone},
        {"1.2.3.256", kNone},           {"1.2.3.4x", kNone},           {" 1.2.3.4", kNone},
        {"", kNone},                    {"abc", kNone},                {"1.2.3.4.5", kNone},
        {"1..2.3", kNone},              {"1.2.3.", kNone},             {"0x", kNone},
        {"08.1.1.1", kNone},            {"-1.2.3.4", kNone},           {"+1.2.3.4", kNone},
        {"host-a:443", kNone},
    };
    for (const Case& c : cases) {
        const uint32_t network = plat::InetAddr(c.text);
        // InetAddr answers in network order. The refusal marker is compared before the conversion
        // because it is not an address to be swapped.
        EXPECT_EQ(network == kNone ? kNone : plat::NetworkToHost(network), c.hostOrder) << "[" << c.text << "]";
    }
    EXPECT_EQ(plat::InetAddr(nullptr), kNone);
}

TEST(LookupIpv4, TheSystemKnowsThisHostAndNoEmptyName) {
    std::vector<uint32_t> addresses;
    ASSERT_EQ(plat::LookupIpv4("localhost", &addresses), plat::LookupResult::kFound);
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), 0x7F000001u), addresses.end());
    EXPECT_EQ(plat::LookupIpv4("", &addresses), plat::LookupResult::kNoAnswer);
    // The list still held the localhost result, so a lookup without an answer must clear it.
    EXPECT_TRUE(addresses.empty());
}

TEST(LookupIpv4, TheDoublesHostsTableComesFirst) {
    // Each line gives a name and then its addresses. A name with nothing after it has no answer,
    // while a dash means the name is found but has no address.
    vextest::NetworkDouble network(
        "host console.test 10.1.0.1 10.1.0.2 10.1.0.3\n"
        "host localhost 10.9.9.9\n"
        "host dead.test\n"
        "host bare.test -\n");
    std::vector<uint32_t> addresses;
    EXPECT_EQ(plat::LookupIpv4("console.test", &addresses), plat::LookupResult::kFound);
    EXPECT_EQ(addresses, (std::vector<uint32_t>{0x0A010001, 0x0A010002, 0x0A010003}));
    EXPECT_EQ(plat::LookupIpv4("localhost", &addresses), plat::LookupResult::kFound);
    // The real loopback address is absent, so an entry in the table replaces the system's answer
    // and is not merged with it.
    EXPECT_EQ(addresses, (std::vector<uint32_t>{0x0A090909}));
    EXPECT_EQ(plat::LookupIpv4("dead.test", &addresses), plat::LookupResult::kNoAnswer);
    EXPECT_TRUE(addresses.empty());
    EXPECT_EQ(plat::LookupIpv4("bare.test", &addresses), plat::LookupResult::kFound);
    // kFound does not promise an address, so callers must check for an empty list before taking
    // the first element.
    EXPECT_TRUE(addresses.empty());
    // A new description replaces the old one entirely; with an empty one, names go to the system
    // again.
    network.Describe("");
    EXPECT_EQ(plat::LookupIpv4("localhost", &addresses), plat::LookupResult::kFound) << "the system answers again";
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), 0x7F000001u), addresses.end());
}

bool IsDotted(const std::string& text) { return text == "0.0.0.0" || plat::InetAddr(text.c_str()) != kNone; }

TEST(ReadNetAdapters, TheRealSystemGivesDottedTexts) {
    std::vector<plat::NetAdapter> adapters;
    uint32_t error = 0;
    const plat::AdapterQuery query = plat::ReadNetAdapters(&adapters, &error);
    // The outcome depends on the machine running the test, so both a failure with a code and a
    // full list are accepted; running out of memory is not.
    if (query == plat::AdapterQuery::kFailed) {
        // A machine without adapters says so with a system code.
        EXPECT_NE(error, 0u);
        EXPECT_TRUE(adapters.empty());
        return;
    }
    ASSERT_EQ(query, plat::AdapterQuery::kDone);
    for (const plat::NetAdapter& adapter : adapters) {
        EXPECT_TRUE(IsDotted(adapter.address)) << adapter.address;
        EXPECT_TRUE(IsDotted(adapter.mask)) << adapter.mask;
        EXPECT_TRUE(IsDotted(adapter.gateway)) << adapter.gateway;
        // An adapter without a DHCP server has an empty text here, unlike the gateway, which must
        // always be dotted.
        EXPECT_TRUE(adapter.dhcpServer.empty() || IsDotted(adapter.dhcpServer)) << adapter.dhcpServer;
        // DNS servers may be listed only for a configured adapter; any other must have an empty
        // list.
        if (!plat::IsConfiguredAdapter(adapter)) {
            EXPECT_TRUE(adapter.dnsServers.empty()) << adapter.address;
        }
        for (const std::string& dns : adapter.dnsServers) EXPECT_TRUE(IsDotted(dns)) << dns;
    }
}

TEST(ReadNetAdapters, TheDoubleDescribesAdaptersAndFailures) {
    // Fields are key=value pairs in which dns takes a comma-separated list, and the line starting
    // with # adds no adapter.
    vextest::NetworkDouble network(
        "# two adapters, the second without a gateway\n"
        "adapter address=10.0.0.5 mask=255.255.255.0 gateway=10.0.0.1 dhcp=10.0.0.2 dns=10.0.0.53,10.0.0.54\n"
        "adapter address=192.168.1.5 mask=255.255.255.0 dns=192.168.1.1\n");
    std::vector<plat::NetAdapter> adapters;
    uint32_t error = 0;
    ASSERT_EQ(plat::ReadNetAdapters(&adapters, &error), plat::AdapterQuery::kDone);
    // The indexing below needs both entries, so a wrong count ends the test.
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].address, "10.0.0.5");
    EXPECT_EQ(adapters[0].gateway, "10.0.0.1");
    EXPECT_EQ(adapters[0].dhcpServer, "10.0.0.2");
    EXPECT_EQ(adapters[0].dnsServers, (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));
    EXPECT_EQ(adapters[1].gateway, "0.0.0.0");
    EXPECT_TRUE(adapters[1].dnsServers.empty()) << "no DNS servers for an adapter without a gateway";

    network.Describe("fail 1234\n");
    // The number after fail comes back unchanged as the error code.
    EXPECT_EQ(plat::ReadNetAdapters(&adapters, &error), plat::AdapterQuery::kFailed);
    EXPECT_EQ(error, 1234u);
    network.Describe("nomemory\n");
    // Memory shortage has its own result, so callers can tell it from a failure that carries a
    // system code.
    EXPECT_EQ(plat::ReadNetAdapters(&adapters, &error), plat::AdapterQuery::kNoMemory);
}

}  // namespace
