// The super white-list builder: the rules GetSuperRules and
// ApplySuperRules write, read back from their RuleBuffer, and the rules
// AddSuperConfigurations and AppendBaseWhiteList append.
#include <string>
#include <vector>

#include "console/super_rules.h"
#include "console_test_util.h"

namespace {

using consoletest::Block;
using consoletest::ConsoleTest;
using consoletest::Describe;
using consoletest::WriteConsoleFile;
using Texts = std::vector<std::string>;
namespace console = vex::console;
constexpr uint32_t kAny = console::kAnyPort;

// result, count and block come from the building call, while rules is what that call's bytes
// deserialize to, so the tests judge what a reader of the buffer gets.
struct Built {
    int32_t result;
    uint32_t count;
    VEX_SUPER_BLOCK block;
    vex::RuleArray rules;
};

// Asks for the size first, then builds into a buffer of exactly that size
// and reads the RuleBuffer back.
void Build(const std::u16string& consoleHosts, const std::u16string& whiteList, Built* out) {
    uint32_t needed = 0;
    VEX_SUPER_BLOCK block{};
    // The size query returns an error and still fills needed. A fatal assertion here only leaves
    // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE; otherwise a test would go on
    // with a half-filled Built.
    ASSERT_EQ(console::ApplySuperRules(consoleHosts, whiteList, &block, nullptr, 0, &needed), VEX_E_SUPER_TOO_SMALL);
    // The 64 extra bytes are a guard: the builder is told a capacity of needed only, so a write
    // running on past it changes the 0xCD at index needed.
    std::vector<uint8_t> buffer(needed + 64, 0xCD);
    out->block = VEX_SUPER_BLOCK{};
    out->count = 0;
    out->result = console::ApplySuperRules(consoleHosts, whiteList, &out->block, buffer.data(), needed, &out->count);
    ASSERT_EQ(out->count, needed);
    EXPECT_EQ(buffer[needed], 0xCD) << "written past the size asked for";
    vex::InitRuleArray(&out->rules);
    ASSERT_EQ(vex::DeserializeFilterRule(buffer.data(), out->count, &out->rules), 0);
    consoletest::ExpectSuperFields(out->rules);
}

TEST_F(ConsoleTest, OneConsoleOneDnsServerOneGateway) {
    vextest::LogCapture log;
    Built b;
    ASSERT_NO_FATAL_FAILURE(Build(u"10.0.0.1:443", u"", &b));
    EXPECT_EQ(b.result, 0);
    // IDs depend on n, the number of rules already in the array: n + 1 for the network addresses,
    // n + 2 for DNS, n + 3 onward for console rules. The DNS rule is appended ahead of the network
    // rule, so n = 0 reads 2, 1, 3.
    EXPECT_EQ(Describe(b.rules), (Texts{"2 p=17 ip=10.0.0.53 ports=*-*/53-53",
                                       "1 p=65535 ip=255.255.255.255,10.0.0.1",
                                       "3 p=65535 ip=10.0.0.1 ports=*-*/443-443"}));
    EXPECT_EQ(Block(b.block), "10.0.0.1:443 0.0.0.0:* 0.0.0.0:* 0");
    EXPECT_TRUE(log.Contains("set super error")) << "no configuration file: " << log.Text();
    for (const char* line : {"例外特殊广播地址：255.255.255.255", "例外DNS地址：[10.0.0.53]",
                             "例外Gateway地址：[10.0.0.1]", "例外控制台端口：443", "例外控制台IP：10.0.0.1"})
        EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();

    // Slot 19 is the same with no white-list hosts.
    uint32_t count = 0;
    VEX_SUPER_BLOCK block{};
    std::vector<uint8_t> buffer(b.count);
    EXPECT_EQ(console::GetSuperRules(u"10.0.0.1:443", &block, buffer.data(), b.count, &count), 0);
    EXPECT_EQ(count, b.count);
    EXPECT_EQ(Block(block), Block(b.block));
}

TEST_F(ConsoleTest, ConsoleRulesGroupAddressesByTheirPortLists) {
    Built b;
    ASSERT_NO_FATAL_FAILURE(Build(u"10.0.0.3;10.0.0.1:443;10.0.0.4:80;10.0.0.2:443", u"", &b));
    EXPECT_EQ(Describe(b.rules), (Texts{"2 p=17 ip=10.0.0.53 ports=*-*/53-53",
                                       "1 p=65535 ip=255.255.255.255,10.0.0.1",
                                       "3 p=65535 ip=10.0.0.4 ports=*-*/80-80",
                                       "4 p=65535 ip=10.0.0.1,10.0.0.2 ports=*-*/443-443",
                                       "5 p=65535 ip=10.0.0.3"}))
        << "equal port lists share a rule; port lists in ascending order; any port gives no range";
}

TEST_F(ConsoleTest, AnAddressWithAPortAndAnyPortGetsThePortOnly) {
    console::EndpointList endpoints{{0x0A000001, 80}, {0x0A000001, kAny}, {0x0A000002, kAny}, {0x0A000003, 80},
                                    {0x0A000003, 80}, {0x0A000004, 8080}, {0x0A000004, 80}};
    vex::RuleArray rules;
    vex::InitRuleArray(&rules);
    EXPECT_EQ(console::AddSuperConfigurations(endpoints, &rules), 0u);
    // Port lists compare by value, any port being 65536:
    // (80, 80) < (80, any) < (8080, 80) < (any).
    EXPECT_EQ(Describe(rules), (Texts{"2 p=17 ip=10.0.0.53 ports=*-*/53-53",
                                     "1 p=65535 ip=255.255.255.255,10.0.0.1",
                                     "3 p=65535 ip=10.0.0.3 ports=*-*/80-80",
                                     "4 p=65535 ip=10.0.0.1 ports=*-*/80-80",
                                     "5 p=65535 ip=10.0.0.4 ports=*-*/8080-8080,*-*/80-80",
                                     "6 p=65535 ip=10.0.0.2"}));
}

// A console host's port up to 65536 is its rule's port and the super
// block's; 65536 is the any-port: a rule for every port of the host.  A port
// past it, or a negative one, adds no console rule and leaves the block empty.
TEST_F(ConsoleTest, AConsolePortUpToTheAnyPortIsTheRulesAndTheBlocks) {
    const std::string network[] = {"2 p=17 ip=10.0.0.53 ports=*-*/53-53", "1 p=65535 ip=255.255.255.255,10.0.0.1"};
    struct Case {
        const char16_t* host;
        const char* rule;  // the console rule, null for none
        uint32_t port1;
        const char* block;
    } cases[] = {
        {u"10.0.0.9:443", "3 p=65535 ip=10.0.0.9 ports=*-*/443-443", 443, "10.0.0.9:443 0.0.0.0:* 0.0.0.0:* 0"},
        {u"10.0.0.9:65535", "3 p=65535 ip=10.0.0.9 ports=*-*/65535-65535", 65535,
         "10.0.0.9:65535 0.0.0.0:* 0.0.0.0:* 0"},
        {u"10.0.0.9:65536", "3 p=65535 ip=10.0.0.9", kAny, "10.0.0.9:* 0.0.0.0:* 0.0.0.0:* 0"},
        {u"10.0.0.9:65537", nullptr, kAny, "0.0.0.0:* 0.0.0.0:* 0.0.0.0:* 0"},
        {u"10.0.0.9:-5", nullptr, kAny, "0.0.0.0:* 0.0.0.0:* 0.0.0.0:* 0"},
    };
    for (const Case& c : cases) {
        const std::string name = plat::Utf16ToUtf8(c.host);
        Built b;
        ASSERT_NO_FATAL_FAILURE(Build(c.host, u"", &b)) << name;
        Texts expected(std::begin(network), std::end(network));
        if (c.rule) expected.push_back(c.rule);
        EXPECT_EQ(Describe(b.rules), expected) << name;
        EXPECT_EQ(b.block.Port1, c.port1) << name;
        EXPECT_EQ(Block(b.block), c.block) << name;
    }
}

TEST_F(ConsoleTest, NoDnsServerNoDnsRule) {
    Network("adapter address=10.0.0.5 mask=255.255.255.0 gateway=10.0.0.1\n"
            "adapter address=10.1.0.5 mask=255.255.0.0 gateway=10.0.0.1 dhcp=10.1.0.2\n");
    Built b;
    ASSERT_NO_FATAL_FAILURE(Build(u"10.0.0.1:443", u"", &b));
    // ID 2 belongs to the DNS rule and stays a gap when there is none. The DHCP server joins the
    // broadcast address and the gateway in the network rule.
    EXPECT_EQ(Describe(b.rules), (Texts{"1 p=65535 ip=255.255.255.255,10.1.0.2,10.0.0.1",
                                       "3 p=65535 ip=10.0.0.1 ports=*-*/443-443"}))
        << "the same gateway on two adapters is one range; console rules still start at n + 3";
}

TEST_F(ConsoleTest, AFailedAdapterQueryCostsTheNetworkRulesOnly) {
    Network("fail 5\n");
    vextest::LogCapture log;
    Built b;
    ASSERT_NO_FATAL_FAILURE(Build(u"10.0.0.1", u"", &b));
    EXPECT_EQ(b.result, 0);
    // The console rule keeps ID 3 although neither network rule was appended. With a result of 0,
    // the caller learns of the failure from the log alone.
    EXPECT_EQ(Describe(b.rules), (Texts{"3 p=65535 ip=10.0.0.1"}));
    EXPECT_TRUE(log.Contains("get host local network configuration error")) << log.Text();
    EXPECT_TRUE(log.Contains("add super configurations error:0x00000306")) << log.Text();
}

TEST_F(ConsoleTest, WhiteListHostsGiveTheDomainRuleFirst) {
    Network(std::string(kOneAdapter) + "host a.test\nhost b.test 10.7.0.1\n");
    Built b;
    ASSERT_NO_FATAL_FAILURE(Build(u"", u"a.test;b.test:443", &b));
    // The domain rule is in the array before the others are numbered, so n is 1: network 2, DNS 3,
    // addresses from 4.
    EXPECT_EQ(Describe(b.rules), (Texts{"1 p=65535 dom=a.test,b.test", "3 p=17 ip=10.0.0.53 ports=*-*/53-53",
                                       "2 p=65535 ip=255.255.255.255,10.0.0.1",
                                       "4 p=65535 ip=10.7.0.1 ports=*-*/443-443"}));
}

TEST_F(ConsoleTest, SizeQueriesAndRefusedArguments) {
    uint32_t count = 99;
    VEX_SUPER_BLOCK block{};
    EXPECT_EQ(console::GetSuperRules(u"10.0.0.1:443", &block, nullptr, 0, &count), VEX_E_SUPER_TOO_SMALL);
    const uint32_t needed = count;
    EXPECT_GT(needed, 16u);
    std::vector<uint8_t> buffer(needed, 0xCD);
    // One byte short is refused like no buffer at all: count again reports the full size, so a
    // caller can allocate that much and retry.
    EXPECT_EQ(console::GetSuperRules(u"10.0.0.1:443", &block, buffer.data(), needed - 1, &count),
              VEX_E_SUPER_TOO_SMALL);
    EXPECT_EQ(count, needed);
    EXPECT_EQ(buffer[0], 0xCD) << "nothing written";
    EXPECT_EQ(console::GetSuperRules(u"10.0.0.1:443", &block, buffer.data(), needed, &count), 0);
    EXPECT_EQ(count, needed);

    vextest::LogCapture log;
    EXPECT_EQ(console::GetSuperRules(u"10.0.0.1", &block, buffer.data(), needed, nullptr), VEX_E_INVALIDARG);
    EXPECT_TRUE(log.Contains("return data size variable is null")) << log.Text();
    count = 99;
    EXPECT_EQ(console::GetSuperRules(u"10.0.0.1", nullptr, buffer.data(), needed, &count), VEX_E_INVALIDARG)
        << "no super block to fill";
    // The 99 set above is gone: count is cleared even when the call is refused for the missing
    // block.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(console::GetSuperRules(nullptr, &block, nullptr, 0, &count), VEX_E_SUPER_TOO_SMALL)
        << "no console host: the network rules alone";
}

// Validation would reject a whole rule for one bad entry or one entry too
// many: the builder skips bad entries and cuts long lists.
TEST_F(ConsoleTest, BadEntriesAreSkippedAndLongListsCut) {
    console::DomainList domains;
    for (int i = 0; i < 130; ++i) domains.push_back(u"d" + plat::Utf8ToUtf16(std::to_string(i)) + u".test");
    domains.push_back(std::u16string(129, u'x'));
    console::EndpointList endpoints;
    for (uint32_t i = 0; i < 300; ++i) endpoints.emplace(0x0B000001 + i, 443);
    endpoints.emplace(0, 443);
    endpoints.emplace(0, 8443);  // a group of address 0 alone: no rule of bare ports

    vextest::LogCapture log;
    vex::RuleArray rules;
    vex::InitRuleArray(&rules);
    EXPECT_EQ(console::AddNameSuperConfigurations(domains, &rules), 0u);
    EXPECT_EQ(console::AddSuperConfigurations(endpoints, &rules), 0u);
    EXPECT_TRUE(log.Contains("skip white list domain longer than 128 characters")) << log.Text();
    EXPECT_TRUE(log.Contains("skip white list address 0.0.0.0")) << log.Text();

    std::vector<std::string> shapes;
    for (const vex::FilterRule* rule : rules.Rules)
        shapes.push_back(std::to_string(rule->ID) + ":" + std::to_string(rule->DomainsList.size()) + "d" +
                         std::to_string(rule->IPs.size()) + "i" + std::to_string(rule->Ports.size()) + "p");
    // Each entry reads ID:domains, addresses, ports. The 130 short names split into 128 + 2 under
    // one ID, and the 300 addresses into 128 + 128 + 44, each part repeating the port range. Had
    // address 0 been kept, the last part would hold 45. Two domain rules make n = 2, hence network
    // 3, DNS 4 and console 5, although both domain rules have ID 1.
    EXPECT_EQ(shapes, (Texts{"1:128d0i0p", "1:2d0i0p", "4:0d1i1p", "3:0d2i0p", "5:0d128i1p", "5:0d128i1p",
                             "5:0d44i1p"}));

    // Every rule passes validation: nothing is lost on the way to the driver.
    uint32_t needed = 0;
    vex::SerializeFilterRule(&rules, nullptr, 0, &needed);
    std::vector<uint8_t> buffer(needed);
    uint32_t written = 0;
    EXPECT_EQ(vex::SerializeFilterRule(&rules, buffer.data(), needed, &written), 0);
    vex::RuleArray back;
    EXPECT_EQ(vex::DeserializeFilterRule(buffer.data(), written, &back), 0);
    EXPECT_EQ(back.Rules.size(), rules.Rules.size());
}

TEST_F(ConsoleTest, TheBaseWhiteListComesFromTheConfigurationFile) {
    vex::RuleArray rules;
    vex::InitRuleArray(&rules);
    // Two rules of the caller's make n = 2, so the appended IDs start at 3. The sevens in the
    // block below make any write to it visible.
    rules.Rules.push_back(vex::NewFilterRule());
    rules.Rules.push_back(vex::NewFilterRule());
    VEX_SUPER_BLOCK block{7, 7, 7, 7, 7, 7, 7};
    vextest::LogCapture log;
    EXPECT_EQ(console::AppendBaseWhiteList(&block, &rules), VEX_E_FAIL) << "no configuration file";
    EXPECT_TRUE(log.Contains("set super error")) << log.Text();
    EXPECT_EQ(rules.Rules.size(), 2u);
    EXPECT_EQ(block.Address1, 7u) << "the block is not written";

    WriteConsoleFile("[info]\nsev=10.0.0.1:443\n");
    EXPECT_EQ(console::AppendBaseWhiteList(&block, &rules), 0);
    EXPECT_EQ(Block(block), "10.0.0.1:443 0.0.0.0:* 0.0.0.0:* 0");
    // The array holds plain pointers, so the caller's two rules are released through a copy of
    // those pointers before the erase, which by itself would free nothing. What remains is only
    // what AppendBaseWhiteList added.
    vex::RuleSequence callers(rules.Rules.begin(), rules.Rules.begin() + 2);
    vex::ReleaseFilterRulesEx(&callers);
    rules.Rules.erase(rules.Rules.begin(), rules.Rules.begin() + 2);
    EXPECT_EQ(Describe(rules), (Texts{"4 p=17 ip=10.0.0.53 ports=*-*/53-53",
                                     "3 p=65535 ip=255.255.255.255,10.0.0.1",
                                     "5 p=65535 ip=10.0.0.1 ports=*-*/443-443"}))
        << "IDs count from the rules already there";
    EXPECT_EQ(console::AppendBaseWhiteList(nullptr, &rules), VEX_E_INVALIDARG);
    EXPECT_EQ(console::AppendBaseWhiteList(&block, nullptr), VEX_E_INVALIDARG);
}

}  // namespace
