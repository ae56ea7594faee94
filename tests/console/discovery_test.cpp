// Console server discovery: host texts, the console configuration file, the
// local network and what CollectConsoleEndpoints gathers from them.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "console/console_text.h"
#include "console/discovery.h"
#include "console_test_util.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using consoletest::Block;
using consoletest::ConsoleTest;
using consoletest::WriteConsoleFile;
namespace console = vex::console;
constexpr uint32_t kAny = console::kAnyPort;

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

Pairs Entries(const console::EndpointList& list) { return Pairs(list.begin(), list.end()); }
Pairs Entries(const console::ConsoleMap& map) { return Pairs(map.begin(), map.end()); }

TEST(ConsoleText, SplittingKeepsEmptyPiecesButNoneAtTheEnd) {
    using P = std::vector<std::u16string>;
    EXPECT_EQ(console::SplitText(std::u16string(u"a;b"), u';'), (P{u"a", u"b"}));
    EXPECT_EQ(console::SplitText(std::u16string(u";a;;b;"), u';'), (P{u"", u"a", u"", u"b"}));
    EXPECT_EQ(console::SplitText(std::u16string(u";"), u';'), (P{u""}));
    EXPECT_EQ(console::SplitText(std::u16string(u""), u';'), P{});
    EXPECT_EQ(console::SplitText(std::u16string(u"a|b;c"), u'|'), (P{u"a", u"b;c"}));
}

TEST(ConsoleText, TrimmingDropsBlanksThenSemicolons) {
    EXPECT_EQ(console::TrimValue(std::string("  ;;a;b; \t")), "a;b");
    EXPECT_EQ(console::TrimValue(std::u16string(u"; a ;")), u" a ") << "blanks inside the semicolons stay";
    EXPECT_EQ(console::TrimValue(std::string(" ;; a ; ")), " a ") << "blanks first, then semicolons, once each";
    EXPECT_EQ(console::TrimValue(std::string("")), "");
}

TEST(ConsoleText, PortsAreReadAsTheCRuntimeReadsThem) {
    struct Case {
        const char16_t* text;
        uint32_t port;
    } cases[] = {
        {u"10.0.0.1:443", 443},
        {u"10.0.0.1", 77},                     // no port: the default
        {u"10.0.0.1:", 77},                    // no digits
        {u"10.0.0.1:0", 77},                   // 0 gives the default
        {u"10.0.0.1:abc", 77},
        {u"10.0.0.1: 8080x", 8080},            // blanks, then the leading digits
        {u"10.0.0.1:+81", 81},
        {u"10.0.0.1:-5", static_cast<uint32_t>(-5)},  // kept as it is
        {u"10.0.0.1:65537", 65537},            // no range check
        {u"10.0.0.1:99999999999", 2147483647},  // saturates
        {u"10.0.0.1:-99999999999", 0x80000000u},
        {u"a:1:2", 1},                         // after the first ":"
    };
    for (const Case& c : cases)
        EXPECT_EQ(console::HostPort(c.text, 77), c.port) << plat::Utf16ToUtf8(c.text);
    EXPECT_EQ(console::HostPart(u"host-a:443"), u"host-a");
    EXPECT_EQ(console::HostPart(u"host-b"), u"host-b");
}

TEST(ConsoleConfigPath, TheProductFolderAndDataSmartDat) {
    const std::u16string path = console::GetConsoleConfigPath();
    const std::u16string tail = u"data\\smart.dat";
    ASSERT_GT(path.size(), tail.size());
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail) << "joined exactly as written";
    EXPECT_EQ(console::ConsoleConfigPathIn(u"C:\\Product\\"), u"C:\\Product\\data\\smart.dat");
    EXPECT_EQ(console::ConsoleConfigPathIn(u""), u"") << "no folder, no path relative to the current one";
}

TEST_F(ConsoleTest, LocalNetworkFromConfiguredAdaptersOnly) {
    Network("adapter address=10.0.0.5 mask=255.255.255.0 gateway=10.0.0.1 dhcp=10.0.0.2 dns=10.0.0.53,10.0.0.54\n"
            "adapter address=10.1.0.5 mask=255.255.0.0 gateway=10.1.0.1 dhcp=0.0.0.0 dns=10.0.0.53\n"
            "adapter address=10.2.0.5 mask=255.255.0.0 dhcp=10.2.0.2\n"          // no gateway
            "adapter mask=255.255.0.0 gateway=10.3.0.1 dhcp=10.3.0.2\n");        // no address
    std::vector<std::string> gateways, dhcp, dns;
    EXPECT_EQ(console::ReadLocalNetworkConfig(&gateways, &dhcp, &dns), 1);
    EXPECT_EQ(gateways, (std::vector<std::string>{"10.0.0.1", "10.1.0.1"}));
    EXPECT_EQ(dhcp, (std::vector<std::string>{"10.0.0.2"}));
    EXPECT_EQ(dns, (std::vector<std::string>{"10.0.0.53", "10.0.0.54", "10.0.0.53"}));

    vextest::LogCapture log;
    Network("fail 1234\n");
    gateways.clear();
    EXPECT_EQ(console::ReadLocalNetworkConfig(&gateways, &dhcp, &dns), 0);
    EXPECT_TRUE(log.Contains("GetAdaptersInfo error 1234")) << log.Text();
    Network("nomemory\n");
    EXPECT_EQ(console::ReadLocalNetworkConfig(&gateways, &dhcp, &dns), 0);
    EXPECT_TRUE(gateways.empty());
}

TEST_F(ConsoleTest, HostsResolveByAddressOrByName) {
    Network(std::string(kOneAdapter) + "host three.test 10.3.0.1 10.3.0.2 10.3.0.3\nhost dead.test\n" +
            "host 255.255.255.255 10.9.0.1\n");
    console::ConsoleMap map;
    vextest::LogCapture log;
    EXPECT_EQ(console::ResolveConsoleHost(u"three.test:8443", &map, kAny), 1);
    EXPECT_EQ(Entries(map), (Pairs{{0x0A030001, 8443}, {0x0A030002, 8443}, {0x0A030003, 8443}}));
    size_t lines = 0;
    for (size_t at = log.Find("解析IP："); at != std::string::npos; at = log.Find("解析IP：", at + 1)) ++lines;
    EXPECT_EQ(lines, 3u) << log.Text();
    EXPECT_TRUE(log.Contains("解析IP：10.3.0.2")) << log.Text();

    EXPECT_EQ(console::ResolveConsoleHost(u"dead.test", &map, kAny), 0);
    EXPECT_EQ(console::ResolveConsoleHost(u"", &map, kAny), 0);
    map.clear();
    EXPECT_EQ(console::ResolveConsoleHost(u"255.255.255.255", &map, 80), 1);
    EXPECT_EQ(Entries(map), (Pairs{{0x0A090001, 80}})) << "refused by the dotted conversion, found by the lookup";

    // Only the first 255 characters count: the port behind them is lost.
    map.clear();
    const std::u16string padded = u"10.0.0.9" + std::u16string(247, u' ') + u":443";
    EXPECT_EQ(console::ResolveConsoleHost(padded, &map, kAny), 1);
    EXPECT_EQ(Entries(map), (Pairs{{0x0A000009, kAny}}));

    std::vector<uint32_t> addresses;
    uint32_t port = 0;
    EXPECT_EQ(console::ResolveHostAddresses(u"10.0.0.7", &addresses, &port), 1);
    EXPECT_EQ(port, 80u);
    EXPECT_EQ(console::ResolveHostAddresses(u"10.0.0.8:8080", &addresses, &port), 1);
    EXPECT_EQ(addresses, (std::vector<uint32_t>{0x0A000007, 0x0A000008}));
    EXPECT_EQ(port, 8080u);
    EXPECT_EQ(console::ResolveHostAddresses(u"10.0.0.7" + std::u16string(248, u' '), &addresses, &port), 0)
        << "256 characters are refused, not cut";
    EXPECT_EQ(console::ResolveHostAddresses(u"10.0.0.7" + std::u16string(247, u' '), &addresses, &port), 1);
    addresses.clear();
    Network("host bare.test -\n");
    EXPECT_EQ(console::ResolveHostAddresses(u"bare.test", &addresses, nullptr), 0) << "an answer without addresses";
    EXPECT_EQ(console::ResolveConsoleHost(u"bare.test", &map, kAny), 1) << "counts for the console map";
}

// A port up to 65536, the any-port, is the host's port; a port that is no
// port never widens the white list: such an entry is skipped with its
// message, where it would have opened a range past the any-port or from 0
// (a negative value).
TEST_F(ConsoleTest, PortsUpToTheAnyPortAreKeptAndOthersSkipped) {
    constexpr uint32_t kSkipped = 0;
    struct Case {
        const char16_t* text;
        uint32_t consolePort;  // ResolveConsoleHost, default any port
        uint32_t hostPort;     // ResolveHostAddresses, default 80
    } cases[] = {
        {u"10.0.0.1:443", 443, 443},          {u"10.0.0.1:65535", 65535, 65535},
        {u"10.0.0.1:65536", kAny, kAny},      {u"10.0.0.1:65537", kSkipped, kSkipped},
        {u"10.0.0.1:-5", kSkipped, kSkipped}, {u"10.0.0.1", kAny, 80},
        {u"10.0.0.1:", kAny, 80},             {u"10.0.0.1:0", kAny, 80},
        {u"10.0.0.1:99999", kSkipped, kSkipped}, {u"10.0.0.1:99999999999", kSkipped, kSkipped},
    };
    for (const Case& c : cases) {
        const std::string name = plat::Utf16ToUtf8(c.text);
        const bool kept = c.consolePort != kSkipped;
        EXPECT_EQ(console::HostPortInRange(c.text), kept) << name;
        console::ConsoleMap map;
        vextest::LogCapture log;
        EXPECT_EQ(console::ResolveConsoleHost(c.text, &map, kAny), kept ? 1 : 0) << name;
        EXPECT_EQ(Entries(map), (kept ? Pairs{{0x0A000001, c.consolePort}} : Pairs{})) << name;
        EXPECT_EQ(log.Contains("skipped: its port is no port"), !kept) << name << "\n" << log.Text();
        std::vector<uint32_t> addresses;
        uint32_t port = kSkipped;
        EXPECT_EQ(console::ResolveHostAddresses(c.text, &addresses, &port), kept ? 1 : 0) << name;
        EXPECT_EQ(port, c.hostPort) << name;
    }
}

struct Collected {
    uint32_t result;
    console::DomainList domains;
    console::EndpointList endpoints;
    VEX_SUPER_BLOCK block;
};

Collected Collect(const std::u16string& a, const std::u16string& b) {
    Collected c{};
    c.block = VEX_SUPER_BLOCK{1, 2, 3, 4, 5, 6, 7};
    c.endpoints.emplace(1, 1);  // cleared first
    c.result = console::CollectConsoleEndpoints(a, b, &c.domains, &c.endpoints, &c.block);
    return c;
}

TEST_F(ConsoleTest, CallersHostsWithoutAConfigurationFile) {
    vextest::LogCapture log;
    const Collected c = Collect(u"10.0.0.1:8443;10.0.0.2", u"");
    EXPECT_EQ(c.result, 1168u);
    EXPECT_EQ(Entries(c.endpoints), (Pairs{{0x0A000001, 8443}, {0x0A000002, kAny}}));
    EXPECT_EQ(Block(c.block), "10.0.0.1:8443 10.0.0.2:* 0.0.0.0:* 0");
    EXPECT_TRUE(c.domains.empty());
    EXPECT_TRUE(log.Contains("get kd configuration file error")) << log.Text();
    EXPECT_TRUE(log.Contains("console host: 10.0.0.1:8443 successfully")) << log.Text();
    EXPECT_TRUE(log.Contains("防火墙加白当前控制台10.0.0.1:8443;10.0.0.2;成功")) << log.Text();
}

// A console configuration file that fails the trust check of the files
// the library reads is not used: its servers are not white-listed, the log
// names the file and the reason, and discovery goes on as without a file.
// The size bound holds in both builds; links, modes and owners are POSIX's.
TEST_F(ConsoleTest, AConsoleFileThatCannotBeTrustedIsRefused) {
    const std::string planted = "[info]\nsev=10.0.0.66:8443\nap_list=10.0.0.67\n";
    struct Case {
        const char* tag;
        void (*plant)(const std::string& text);
        const char* reason;
        const char* reasonEnd = "";  // after the product folder, when the reason names a folder
    } cases[] = {
        {"too large", [](const std::string& text) { WriteConsoleFile(text + std::string(1u << 20, ';')); },
         "holds more than 1048576 bytes"},
        {"a second name",
         [](const std::string& text) {
             WriteConsoleFile("");
             const std::string other = vextest::ProductDir() + "/second-name.dat";
             vextest::WriteFile(other, text);
             ASSERT_TRUE(std::filesystem::remove(std::filesystem::u8path(consoletest::ConsoleFile())));
             std::filesystem::create_hard_link(std::filesystem::u8path(other),
                                               std::filesystem::u8path(consoletest::ConsoleFile()));
         },
         "has 2 hard links"},
#ifndef _WIN32
        {"data/ a link to another folder",
         [](const std::string& text) {
             const std::string real = vextest::ProductDir() + "/data-elsewhere";
             plat::RemoveTree(plat::Utf8ToUtf16(real));
             ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
             vextest::WriteFile(real + "/smart.dat", text);
             ASSERT_EQ(symlink(real.c_str(), (vextest::ProductDir() + "/data").c_str()), 0);
         },
         "lies in folder ", "/data, which is a link"},
        {"data/ open to others' writes",
         [](const std::string& text) {
             WriteConsoleFile(text);
             ASSERT_EQ(chmod((vextest::ProductDir() + "/data").c_str(), 0777), 0);
         },
         "lies in folder ", "/data, which may be written by others (mode 0777)"},
        {"world-writable",
         [](const std::string& text) {
             WriteConsoleFile(text);
             ASSERT_EQ(chmod(consoletest::ConsoleFile().c_str(), 0666), 0);
         },
         "may be written by others (mode 0666)"},
        {"link",
         [](const std::string& text) {
             WriteConsoleFile("");
             const std::string target = vextest::ProductDir() + "/elsewhere.dat";
             vextest::WriteFile(target, text);
             ASSERT_EQ(unlink(consoletest::ConsoleFile().c_str()), 0);
             ASSERT_EQ(symlink(target.c_str(), consoletest::ConsoleFile().c_str()), 0);
         },
         "is a link"},
        {"link to /dev/zero",
         [](const std::string&) {
             WriteConsoleFile("");
             ASSERT_EQ(unlink(consoletest::ConsoleFile().c_str()), 0);
             ASSERT_EQ(symlink("/dev/zero", consoletest::ConsoleFile().c_str()), 0);
         },
         "is a link"},
        {"another account's",
         [](const std::string& text) {
             WriteConsoleFile(text);
             ASSERT_EQ(chown(consoletest::ConsoleFile().c_str(), 65534, 65534), 0);
         },
         "is owned by uid 65534"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
#ifndef _WIN32
        if (std::string(c.tag) == "another account's" && geteuid() != 0) {
            std::printf("skipped \"%s\": a file of another account needs root to make (chown)\n", c.tag);
            continue;
        }
#endif
        consoletest::RemoveConsoleFile();
        c.plant(planted);
        vextest::LogCapture log;
        const Collected got = Collect(u"10.0.0.1", u"");
        EXPECT_EQ(got.result, 1168u) << "as without a file";
        EXPECT_EQ(Entries(got.endpoints), (Pairs{{0x0A000001, kAny}})) << "nothing of the planted file";
        EXPECT_TRUE(log.Contains("console configuration file ")) << log.Text();
        const std::string reason = *c.reasonEnd ? c.reason + vextest::ProductDir() + c.reasonEnd : c.reason;
        EXPECT_TRUE(log.Contains(std::string("smart.dat refused: ") + reason)) << log.Text();
        EXPECT_TRUE(log.Contains("get kd configuration file error")) << log.Text();
    }
    consoletest::RemoveConsoleFile();
    WriteConsoleFile(planted);
    const Collected trusted = Collect(u"10.0.0.1", u"");
    EXPECT_EQ(trusted.result, 0u);
    EXPECT_EQ(Entries(trusted.endpoints), (Pairs{{0x0A000001, kAny}, {0x0A000042, 8443}, {0x0A000043, 80}}))
        << "the same file, trusted, is used";
    consoletest::RemoveConsoleFile();
}

TEST_F(ConsoleTest, TheFirstPortOfAnAddressWinsAndTheThreeLowestFillTheBlock) {
    EXPECT_EQ(Entries(Collect(u"10.0.0.1;10.0.0.1:443", u"").endpoints), (Pairs{{0x0A000001, kAny}}));
    const Collected c = Collect(u"10.0.0.9:9;10.0.0.4:4;10.0.0.7:7;10.0.0.2:2", u"");
    EXPECT_EQ(Block(c.block), "10.0.0.2:2 10.0.0.4:4 10.0.0.7:7 0");
    EXPECT_EQ(c.endpoints.size(), 4u);
}

TEST_F(ConsoleTest, WhiteListHostsNameTheDomains) {
    Network(std::string(kOneAdapter) + "host host-a 10.5.0.1\nhost host-b\n");
    Collected c = Collect(u"", u"host-a:443;host-b");
    EXPECT_EQ(c.domains, (console::DomainList{u"host-a", u"host-b"}));
    EXPECT_EQ(Entries(c.endpoints), (Pairs{{0x0A050001, 443}})) << "host-b has no answer";
    c = Collect(u"", u";10.0.0.5");
    EXPECT_EQ(c.domains, (console::DomainList{u"10.0.0.5"}));
}

TEST_F(ConsoleTest, TheConfigurationFileNamesServersAccessPointsAndEdges) {
    WriteConsoleFile(
        "[info]\r\n"
        "sev=10.0.0.20:8443;10.0.0.21\r\n"
        "ap_list=10.0.0.30|10.0.0.31;10.0.0.32|10.0.0.40\r\n"
        "edge_addr=10.0.0.40:8080;10.0.0.41\r\n");
    Network(std::string(kOneAdapter) + "host 10.0.0.31;10.0.0.32\n");
    vextest::LogCapture log;
    const Collected c = Collect(u"10.0.0.1:443", u"");
    EXPECT_EQ(c.result, 0u);
    // The caller's host keeps its port; "sev" adds its own with port 80 by
    // default.  "ap_list" splits at "|" only: "10.0.0.31;10.0.0.32" is one
    // host text, and no address.
    EXPECT_EQ(Entries(c.endpoints), (Pairs{{0x0A000001, 443},
                                          {0x0A000014, 8443},
                                          {0x0A000015, 80},
                                          {0x0A00001E, 80},
                                          {0x0A000028, 80},
                                          {0x0A000028, 8080},
                                          {0x0A000029, 80}}));
    EXPECT_EQ(Block(c.block), "10.0.0.1:443 10.0.0.20:8443 10.0.0.21:80 0");
    EXPECT_TRUE(log.Contains("get center server info 10.0.0.20:8443;10.0.0.21")) << log.Text();
    EXPECT_TRUE(log.Contains("ap_list：域名 10.0.0.30 解析成功")) << log.Text();
    EXPECT_TRUE(log.Contains("ap_list：域名 10.0.0.31;10.0.0.32 解析失败")) << log.Text();
    EXPECT_TRUE(log.Contains("edge_addr：域名 10.0.0.40:8080 解析成功")) << log.Text();
}

TEST_F(ConsoleTest, AFileWithoutServersResolvesTheCallersHostsAgain) {
    WriteConsoleFile("[info]\nap_list=\n");
    Network(std::string(kOneAdapter) + "host late.test 10.6.0.1\n");
    vextest::LogCapture log;
    const Collected c = Collect(u"10.0.0.1;late.test", u"");
    EXPECT_EQ(c.result, 774u) << "a missing value with no system error";
    EXPECT_EQ(Entries(c.endpoints), (Pairs{{0x0A000001, kAny}, {0x0A060001, kAny}}));
    EXPECT_TRUE(log.Contains("获取ap_list：IP获取域名信息为空")) << log.Text();
    EXPECT_TRUE(log.Contains("获取edge_addr：IP获取域名信息为空")) << log.Text();
}

TEST_F(ConsoleTest, NothingResolvedFailsTheConsoleButNotTheCall) {
    WriteConsoleFile("[info]\nsev=dead.test\n");
    Network(std::string(kOneAdapter) + "host dead.test\n");
    vextest::LogCapture log;
    const Collected c = Collect(u"", u"");
    EXPECT_EQ(c.result, 0u);
    EXPECT_TRUE(c.endpoints.empty());
    EXPECT_EQ(Block(c.block), "0.0.0.0:* 0.0.0.0:* 0.0.0.0:* 0");
    EXPECT_TRUE(log.Contains("input white list is empty")) << log.Text();
    EXPECT_TRUE(log.Contains("convert host to ip error:dead.test")) << log.Text();
    EXPECT_TRUE(log.Contains("防火墙加白当前控制台dead.test失败")) << log.Text();
}

TEST_F(ConsoleTest, LongHostTextsFromTheFileAreSkipped) {
    const std::string longName = std::string(300, 'h') + ".test";
    WriteConsoleFile("[info]\nsev=10.0.0.1\nap_list=" + longName + "|10.0.0.30\nedge_addr=10.0.0.40;" + longName + "\n");
    vextest::LogCapture log;
    const Collected c = Collect(u"", u"");
    EXPECT_EQ(Entries(c.endpoints), (Pairs{{0x0A000001, 80}, {0x0A00001E, 80}, {0x0A000028, 80}}));
    EXPECT_TRUE(log.Contains("ap_list：域名 " + longName + " 解析失败")) << log.Text();
    EXPECT_TRUE(log.Contains("edge_addr host:" + longName + " parse error")) << log.Text();
}

}  // namespace
