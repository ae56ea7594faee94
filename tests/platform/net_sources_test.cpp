// The POSIX network part's readers of the routing table, the resolver
// configuration and the DHCP lease files, and which files they trust.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "platform/posix/net_sources.h"
#include "test_env.h"

namespace {

using plat::posix::ParseDefaultGateways;

TEST(RouteTable, TheUpDefaultGatewayWithTheLowestMetricPerInterface) {
    // Addresses are hex with the first byte lowest, so 0200000A reads as 0A 00 00 02 from the low
    // end, which is 10.0.0.2. In the flags, 1 means up and 2 means gateway: 0003 qualifies, while
    // 0002 on eth1 is a gateway route that is down.
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0100000A\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0200000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"   // lower metric wins
        "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"      // the local net, no gateway
        "eth1\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"      // not up
        "eth2\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth3\t0000000A\t0101A8C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"      // a route to 10/8, not the default
        "eth4\tnothex\t0101A8C0\t0003\t0\t0\t0\t00000000\n";                // malformed
    const auto gateways = ParseDefaultGateways(table);
    // Stops the test here if an entry is missing, since at() would throw. Two entries also prove
    // that eth1, eth3 and eth4 left nothing behind, not even an empty text.
    ASSERT_EQ(gateways.size(), 2u);
    EXPECT_EQ(gateways.at("eth0"), "10.0.0.2");
    EXPECT_EQ(gateways.at("eth2"), "192.168.1.1");
    // Text without even the header line gives an empty map.
    EXPECT_TRUE(ParseDefaultGateways("").empty());
}

TEST(ResolverConfiguration, IPv4NameServersInFileOrder) {
    const std::string conf =
        "# written by hand\n"
        "search example.test\n"
        "nameserver 10.0.0.53\n"
        "nameserver fe80::1\n"
        "  nameserver\t10.0.0.54  \r\n"
        "nameserver 300.1.1.1\n"
        "nameserver\n"
        "options ndots:2 nameserver 1.1.1.1\n";
    // Blanks, a tab and a carriage return around an address are tolerated. Dropped are the IPv6
    // server, the address with a part above 255, the keyword without a value, and the keyword that
    // does not begin its line.
    EXPECT_EQ(plat::posix::ParseNameServers(conf), (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));
}

TEST(LeaseFiles, TheLastLeaseOfTheInterfaceNamesTheServer) {
    const std::string leases =
        "default-duid \"\\000\\001\";\n"
        "lease {\n  interface \"eth0\";\n  fixed-address 10.0.0.5;\n"
        "  option dhcp-server-identifier 10.0.0.2;\n  option dhcp-lease-time 600;\n}\n"
        "lease {\n  interface \"eth1\";\n  option dhcp-server-identifier 192.168.1.1;\n}\n"
        "lease {\n  interface \"eth0\";\n  option dhcp-server-identifier 10.0.0.3;\n  renew 4 2024/01/01 00:00:00;\n}\n";
    EXPECT_EQ(plat::posix::ParseDhclientServer(leases, "eth0"), "10.0.0.3");
    EXPECT_EQ(plat::posix::ParseDhclientServer(leases, "eth1"), "192.168.1.1");
    EXPECT_EQ(plat::posix::ParseDhclientServer(leases, "eth9"), "");
    EXPECT_EQ(plat::posix::ParseDhclientServer("lease { option dhcp-server-identifier 10.9.9.9; }", "any"),
              "10.9.9.9")
        << "a lease file of one interface need not name it";
    // A block cut off before its server and closing brace gives an empty text.
    EXPECT_EQ(plat::posix::ParseDhclientServer("lease { interface \"eth0\"; ", "eth0"), "");

    EXPECT_EQ(plat::posix::ParseLeaseServerAddress("# networkd\nADDRESS=10.0.0.5\nSERVER_ADDRESS=10.0.0.2\n"),
              "10.0.0.2");
    // The value has to be an address; other text counts as no server.
    EXPECT_EQ(plat::posix::ParseLeaseServerAddress("SERVER_ADDRESS=not-an-address\n"), "");
    EXPECT_EQ(plat::posix::ParseLeaseServerAddress("ADDRESS=10.0.0.5\n"), "");
}

TEST(SystemFiles, OnlyFilesNoOtherAccountCouldHaveWritten) {
    const std::string folder = vextest::ProductDir();
    const std::string own = folder + "/resolv.conf";
    vextest::WriteFile(own, "nameserver 10.0.0.53\n");
    // The mode is set explicitly because the umask influences the mode a new file gets.
    ASSERT_EQ(chmod(own.c_str(), 0644), 0);
    std::string text;
    EXPECT_TRUE(plat::posix::ReadSystemFile(own, &text));
    EXPECT_EQ(text, "nameserver 10.0.0.53\n");

    // The content stays the same, so only the added group write bit can cause the refusal.
    ASSERT_EQ(chmod(own.c_str(), 0664), 0);
    EXPECT_FALSE(plat::posix::ReadSystemFile(own, &text)) << "group-writable";
    // The successful read above had filled the text, so this shows that a refusal clears it.
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(chmod(own.c_str(), 0646), 0);
    EXPECT_FALSE(plat::posix::ReadSystemFile(own, &text)) << "writable by others";

    const std::string big = folder + "/big.conf";
    // 1048577 bytes, one more than the limit. The 0644 mode below leaves size as the only reason
    // to refuse.
    vextest::WriteFile(big, std::string((1 << 20) + 1, '#'));
    ASSERT_EQ(chmod(big.c_str(), 0644), 0);
    EXPECT_FALSE(plat::posix::ReadSystemFile(big, &text)) << "above 1 MiB";
    EXPECT_FALSE(plat::posix::ReadSystemFile(folder, &text)) << "a folder";
    EXPECT_FALSE(plat::posix::ReadSystemFile(folder + "/missing", &text));
}

}  // namespace
