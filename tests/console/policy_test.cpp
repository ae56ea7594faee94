// The access white-list policy: the common configuration's texts, the two
// host lists made of them, the super rules of the configured policy and
// the console hosts report.
#include <string>
#include <vector>

#include "console/policy.h"
#include "console_test_util.h"

namespace {

using consoletest::ConsoleTest;
using consoletest::Describe;
using consoletest::WriteCommonConfig;
using consoletest::WriteConsoleFile;
namespace console = vex::console;

std::string Edge(const char* host, const char* port, const char* priority) {
    return std::string("{\"edge\":{\"value\":\"") + host + "\"},\"port\":{\"value\":\"" + port +
           "\"},\"priority\":\"" + priority + "\"}";
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct PolicyCase {
    const char* name;
    std::string edge;
    std::string white;
    uint32_t result;
    const char* ip;
    const char* domain;
    const char* logged;  // a line the parse logs, or null
};

TEST(ParsePolicyToWhiteList, ListsFromEveryShapeOfPolicy) {
    const uint32_t kBad = console::kPolicyError;
    const std::string ok = "[{\"type\":\"0\",\"remote_address\":\"10.1.1.1\"}]";
    const PolicyCase cases[] = {
        {"priorities order the edge list",
         "[" + Edge("10.0.0.1", "443", "normal") + "," + Edge("10.0.0.2", "80", "preferred") + "]", "[]", 0,
         ";10.0.0.2:80;10.0.0.1:443", "", "ALL：白名单IP地址列表[;10.0.0.2:80;10.0.0.1:443]"},
        {"a name goes to the domain list with its port", "[" + Edge("console.test", "8443", "normal") + "]", "[]", 0,
         "", ";console.test:8443", "ALL：白名单域名地址列表[;console.test:8443]"},
        {"an unknown priority ranks with the alternatives",
         "[" + Edge("10.0.0.3", "1", "best") + "," + Edge("10.0.0.4", "2", "alternative") + "," +
             Edge("10.0.0.5", "3", "normal") + "," + Edge("10.0.0.6", "4", "Preferred") + "]",
         "[]", 0, ";10.0.0.5:3;10.0.0.3:1;10.0.0.4:2;10.0.0.6:4", "", "priority type is invalid:best"},
        {"a port that is a number fails its element only",
         "[{\"edge\":{\"value\":\"10.0.0.1\"},\"port\":443,\"priority\":\"normal\"}," +
             Edge("10.0.0.2", "80", "normal") + "]",
         ok, kBad, ";10.0.0.2:80;10.1.1.1", "", "error access whilte list properties is not exist"},
        {"a value that is a number fails its element",
         "[{\"edge\":{\"value\":5},\"port\":{\"value\":\"1\"},\"priority\":\"normal\"}]", ok, kBad, ";10.1.1.1", "",
         "error access whilte list properties is not exist"},
        {"a priority that is no string", "[{\"edge\":{\"value\":\"10.0.0.1\"},\"port\":{\"value\":\"1\"},\"priority\":0}]",
         ok, kBad, ";10.1.1.1", "", "error access whilte list properties is not exist"},
        {"white-list types", "",
         "[{\"type\":\"0\",\"remote_address\":\"10.1.1.1\"},{\"type\":\"1\",\"remote_address\":\"a.test\"},"
         "{\"type\":\"2\",\"remote_address\":\"b.test\"}]",
         kBad, ";10.1.1.1", ";a.test", "invalid host name type:2"},
        {"a type that is a number", "", "[{\"type\":0,\"remote_address\":\"10.1.1.1\"}]", kBad, "", "",
         "error access whilte list properties is not exist"},
        {"an empty type", "", "[{\"type\":\"\",\"remote_address\":\"10.1.1.1\"}]", kBad, "", "",
         "error:invalid parameter(type: address:10.1.1.1)"},
        {"an empty access white list keeps the edge list", "[" + Edge("10.0.0.1", "443", "normal") + "]", "", kBad,
         ";10.0.0.1:443", "", "pase rule file error"},
        {"an access white list that is no array", "", "{\"type\":\"0\"}", kBad, "", "",
         "access white list policy is not array"},
        {"an edge list that is no JSON", "[{", ok, kBad, ";10.1.1.1", "", "pase rule file error"},
        {"an edge list of numbers", "[1,2]", ok, kBad, ";10.1.1.1", "", "error access whilte list properties is not exist"},
        {"an edge list nested too deep", Nested(100), ok, kBad, ";10.1.1.1", "", "pase rule file error"},
        {"an edge list nested as deep as allowed", Nested(64), ok, kBad, ";10.1.1.1", "",
         "error access whilte list properties is not exist"},
        {"both lists empty", "[]", "[]", console::kErrorNoHosts, "", "", "management console server ip is null"},
    };
    for (const PolicyCase& c : cases) {
        vextest::LogCapture log;
        std::string ip = "stale", domain = "stale";
        EXPECT_EQ(console::ParsePolicyToWhiteList(c.edge, c.white, &ip, &domain), c.result) << c.name;
        EXPECT_EQ(ip, c.ip) << c.name;
        EXPECT_EQ(domain, c.domain) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << c.name << "\n" << log.Text();
        }
        if (c.result == kBad) {
            EXPECT_TRUE(log.Contains("parse policy to white list error")) << c.name;
        }
    }
}

TEST_F(ConsoleTest, TheCommonConfigurationGivesTrimmedTexts) {
    std::string edge = "x", white = "x";
    vextest::LogCapture log;
    EXPECT_EQ(console::GetCommonServerConfig(&edge, &white), console::kErrorInvalidParameter) << "no section";
    EXPECT_TRUE(log.Contains("can not get common server configuration")) << log.Text();
    EXPECT_EQ(edge, "");

    WriteCommonConfig(" ;[1]; ", "\t[2];;");
    EXPECT_EQ(console::GetCommonServerConfig(&edge, &white), 0u);
    EXPECT_EQ(edge, "[1]");
    EXPECT_EQ(white, "[2]");
    EXPECT_TRUE(log.Contains("注册表项：控制台服务器地址列表[[1]], 白名单列表[[2]]")) << log.Text();

    WriteCommonConfig("[3]", nullptr);
    EXPECT_EQ(console::GetCommonServerConfig(&edge, &white), 0u);
    EXPECT_EQ(edge, "[3]");
    EXPECT_EQ(white, "") << "a missing key is an empty text";
}

TEST_F(ConsoleTest, AnEmptyAccessWhiteListStillBuildsRulesFromTheEdgeList) {
    WriteCommonConfig(("[" + Edge("10.0.0.1", "443", "normal") + "]").c_str(), "");
    vextest::LogCapture log;
    uint32_t needed = 0;
    VEX_SUPER_BLOCK block{};
    EXPECT_EQ(console::GetConfigSuperRules(&block, nullptr, 0, &needed), VEX_E_SUPER_TOO_SMALL);
    EXPECT_TRUE(log.Contains("get common config white list error")) << log.Text();
    std::vector<uint8_t> buffer(needed);
    uint32_t written = 0;
    EXPECT_EQ(console::GetConfigSuperRules(&block, buffer.data(), needed, &written), 0);
    vex::RuleArray rules;
    ASSERT_EQ(vex::DeserializeFilterRule(buffer.data(), written, &rules), 0);
    EXPECT_EQ(Describe(rules), (std::vector<std::string>{"2 p=17 ip=10.0.0.53 ports=*-*/53-53",
                                                        "1 p=65535 ip=255.255.255.255,10.0.0.1",
                                                        "3 p=65535 ip=10.0.0.1 ports=*-*/443-443"}));
    EXPECT_EQ(consoletest::Block(block), "10.0.0.1:443 0.0.0.0:* 0.0.0.0:* 0");
}

TEST_F(ConsoleTest, TheConsoleHostsReportAndItsBuffer) {
    Network("");
    WriteCommonConfig("", "[{\"type\":\"1\",\"remote_address\":\"a.test\"}]");
    const std::u16string expected = u";a.test;";  // the empty IP list sorts first
    std::vector<char16_t> buffer(64, u'#');
    uint32_t length = 0;
    EXPECT_EQ(console::GetConsoleHosts(buffer.data(), 64, &length), VEX_E_FAIL) << "no configuration file";
    EXPECT_EQ(std::u16string(buffer.data()), expected);
    EXPECT_EQ(length, expected.size() + 1);

    std::fill(buffer.begin(), buffer.end(), u'#');
    EXPECT_EQ(console::GetConsoleHosts(buffer.data(), static_cast<uint32_t>(expected.size()), &length),
              VEX_E_SUPER_TOO_SMALL);
    EXPECT_EQ(length, expected.size() + 1);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], u'#');

    std::fill(buffer.begin(), buffer.end(), u'#');
    EXPECT_EQ(console::GetConsoleHosts(buffer.data(), 0, &length), VEX_E_INVALIDARG);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer[0], u'#') << "a buffer of no characters is not written";
    EXPECT_EQ(console::GetConsoleHosts(nullptr, 64, &length), VEX_E_INVALIDARG);
    EXPECT_EQ(console::GetConsoleHosts(buffer.data(), 64, nullptr), VEX_E_FAIL);
}

TEST_F(ConsoleTest, TheConsoleHostsReportCoversEverySource) {
    Network("adapter address=10.0.0.5 mask=255.255.255.0 gateway=10.0.0.1 dhcp=10.0.0.2 dns=10.0.0.53\n");
    WriteCommonConfig(("[" + Edge("10.0.0.9", "443", "normal") + "]").c_str(),
                      "[{\"type\":\"0\",\"remote_address\":\"10.0.0.8\"},{\"type\":\"1\",\"remote_address\":\"b.test\"}]");
    WriteConsoleFile("[info]\nsev= ;10.0.0.21;10.0.0.20;\nap_list=10.0.0.30;10.0.0.30\nedge_addr=10.0.0.40\n");
    std::vector<char16_t> buffer(512);
    uint32_t length = 0;
    EXPECT_EQ(console::GetConsoleHosts(buffer.data(), 512, &length), 0);
    const std::u16string expected =
        u"10.0.0.1;10.0.0.2;10.0.0.20;10.0.0.21;10.0.0.30;10.0.0.40;10.0.0.53;10.0.0.8;10.0.0.9:443;b.test;";
    EXPECT_EQ(std::u16string(buffer.data()), expected);
    EXPECT_EQ(length, expected.size() + 1);

    vextest::LogCapture log;
    WriteConsoleFile("[info]\nsev=;;\nedge_addr=;\n");
    EXPECT_EQ(console::GetConsoleHosts(buffer.data(), 512, &length), VEX_E_FAIL);
    EXPECT_TRUE(log.Contains("获取sev：IP获取域名信息无效")) << log.Text();
    EXPECT_TRUE(log.Contains("获取ap_list：IP获取域名信息为空")) << log.Text();
    EXPECT_TRUE(log.Contains("获取edge_addr：IP获取域名信息无效")) << log.Text();
}

}  // namespace
