// vexnfctl started as operators start it: its exit codes and what it prints,
// against the real control library, the real named objects and (POSIX) the
// driver stand-in.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "driver/device_channel.h"
#include "json/json_rules.h"
#include "persist/rule_notify.h"
#include "platform/device.h"
#include "platform/testplat.h"
#include "rule_blocks.h"
#include "rule_buffer_layout.h"
#include "rules/rule_buffer.h"
#include "support/child_host.h"
#include "support/squatter.h"
#include "support/test_env.h"
#include "json/rule_samples.h"

#include "tools/tool_run.h"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
// The platform layer's own names, not the system's macros.
#undef GetModuleFileName
#else
#include <sys/stat.h>
#include <unistd.h>

#include "support/other_account.h"
#endif

namespace {

using namespace tooltest;

// --- no control object -------------------------------------------------------

TEST(ToolCheck, ExitCodesAndOneLinePerRejectedRule) {
    vextest::WriteFile(InProduct("broken.json"), "[{\"Action\": 1,}]");
    vextest::WriteFile(InProduct("broken-lines.json"), "[\n  {},\n  {} {}\n]");
    // Deep enough that a recursive parse ran out of stack, natively and under Wine.
    vextest::WriteFile(InProduct("deep.json"), std::string(200000, '[') + std::string(200000, ']'));
    // The same depth test with objects. The braces are never closed, which does not matter: the
    // nesting limit has to stop the parse long before the text ends, and the expected message is
    // the one about nesting.
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    vextest::WriteFile(InProduct("deep-objects.json"), objects);
    // Two ways to fall short of a set. Here the path to the rules ends early, so the file counts
    // as no rule document (exit 2). In the next file the path is whole and the rule list is empty,
    // but the set's Version is refused (exit 1).
    vextest::WriteFile(InProduct("envelope.json"), "{\"root\": {\"NetFilterCtrl\": {}}}");
    vextest::WriteFile(InProduct("version3.json"),
                       "{\"root\":{\"NetFilterCtrl\":{\"Call\":{\"Version\":3,\"Rules\":[]}}}}");
    // The texts in `out` must occur in standard output in the given order, and an empty list
    // demands that nothing was printed there. `err` is a part of standard error.
    struct Case {
        std::string file;
        uint32_t code;
        std::vector<std::string> out;  // in this order
        std::string err;
    };
    // The exit codes form a scale: 0 when set would take the file, 1 when it was read but a rule
    // or the set is rejected, 2 when it could not be read as rules at all. Rules are numbered from
    // 0, so in with-mistakes.json rule 0 is the one that passes.
    const Case cases[] = {
        {Sample("fw.module.json"), 0, {}, "all 3 rules pass: set would apply them all"},
        {Sample("netoutmgr.white-list.json"), 0, {}, "all 2 rules pass"},
        {Sample("with-mistakes.json"),
         1,
         {"rule 1: Action: invalid action 3 of rule\n",
          "rule 2: IPs: invalid ip (low ip(10.0.0.9) > high ip(10.0.0.1)) of rule\n",
          "rule 3: IPs[0].ipv4AddrHigh: missing\n"},
         "1 of 4 rules passes: set would apply nothing"},
        {InProduct("broken.json"), 2, {}, "not JSON: line 1, column 15: Missing a name for object member."},
        {InProduct("broken-lines.json"), 2, {}, "not JSON: line 3, column 6: Missing a comma or ']'"},
        {InProduct("deep.json"), 2, {}, "not JSON: line 1, column 66: arrays and objects nested deeper than 64"},
        // Stopped right after the 65th brace: 64 times {"a": before it.
        {InProduct("deep-objects.json"), 2, {}, "not JSON: line 1, column 322: arrays and objects nested deeper"},
        {InProduct("envelope.json"), 2, {}, "not a rule document"},
        {InProduct("version3.json"), 1, {"the set: the set's Version is 3"}, "the file holds no rules, but not as one set"},
        {InProduct("missing.json"), 2, {}, "missing.json: no such file"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Tool({"check", c.file});
        EXPECT_EQ(run.code, c.code) << c.file << "\n" << Shown(run);
        // Each search starts where the previous text was found, so lines printed in another order
        // fail even though each of them is present.
        size_t at = 0;
        for (const std::string& line : c.out) {
            at = run.out.find(line, at);
            EXPECT_NE(at, std::string::npos) << c.file << ": " << line << "\n" << Shown(run);
        }
        if (c.out.empty()) {
            EXPECT_EQ(run.out, "") << c.file;
        }
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.file << "\n" << Shown(run);
    }
}

TEST(ToolCheck, JsonReportNamesEachRejectedRule) {
    const ToolRun run = Tool({"check", "--json", Sample("with-mistakes.json")});
    EXPECT_EQ(run.code, 1u) << Shown(run);
    rapidjson::Document report;
    report.Parse(run.out.c_str());
    // The members are read only after the parse is known to have succeeded: rapidjson's operator[]
    // asserts on a value that is not an object, which would end the whole test program instead of
    // failing this one test.
    ASSERT_FALSE(report.HasParseError()) << run.out;
    EXPECT_EQ(report["rules"].GetUint(), 4u);
    EXPECT_EQ(report["passed"].GetUint(), 1u);
    const auto& rejected = report["rejected"];
    // The size is asserted before the loop indexes three entries. With 4 rules and 3 rejected,
    // `passed` must be 1, and the indexes 1, 2, 3 match the rule numbers of the plain text report.
    ASSERT_EQ(rejected.Size(), 3u);
    const unsigned indexes[] = {1, 2, 3};
    for (rapidjson::SizeType i = 0; i < 3; ++i) EXPECT_EQ(rejected[i]["index"].GetUint(), indexes[i]);
    EXPECT_STREQ(rejected[0]["reason"].GetString(), "Action: invalid action 3 of rule");
    EXPECT_STREQ(rejected[2]["reason"].GetString(), "IPs[0].ipv4AddrHigh: missing");
    // Problems of the set as a whole have a list of their own; here the rules alone are to blame.
    EXPECT_EQ(report["set"].Size(), 0u);
}

TEST(ToolCodec, EncodeThenDecodeGivesTheSameBytes) {
    // Every field and list of the rules set: what a form loses shows.
    vex::RuleArray rules;
    vextest::FillSampleRules(&rules, 3, 4);
    // The sample values are brought into what validation accepts without changing it. Otherwise
    // encode would refuse the file, or the comparison below would measure the validation rather
    // than the codec.
    for (vex::FilterRule* rule : rules.Rules) {
        rule->Action = 2;
        rule->Direction = 3;
        for (vex::PortRange& port : rule->Ports) port.remotePortHigh = 30000;  // as validation keeps it
    }
    WriteRules(InProduct("rich.json"), rules);

    // The chain is rich.json, rich.bin, decoded text, rich2.bin, decoded text again. The first
    // text was written by the test, so the comparisons start from the tool's own output: the two
    // decoded texts with each other, and the two binaries with each other.
    const ToolRun first = Tool({"encode", InProduct("rich.json"), "-o", InProduct("rich.bin")});
    ASSERT_EQ(first.code, 0u) << Shown(first);
    EXPECT_NE(first.out.find("3 rules"), std::string::npos) << first.out;
    const ToolRun json1 = Tool({"decode", "--json", InProduct("rich.bin")});
    ASSERT_EQ(json1.code, 0u) << Shown(json1);
    vextest::WriteFile(InProduct("rich-decoded.json"), json1.out);  // as an operator saves it
    const ToolRun second = Tool({"encode", InProduct("rich-decoded.json"), "-o", InProduct("rich2.bin")});
    ASSERT_EQ(second.code, 0u) << Shown(second);
    const ToolRun json2 = Tool({"decode", "--json", InProduct("rich2.bin")});
    ASSERT_EQ(json2.code, 0u) << Shown(json2);

    EXPECT_EQ(json1.out, json2.out) << "decode(encode(decoded text)) differs from the decoded text";
    const std::string bin1 = vextest::ReadFile(InProduct("rich.bin"));
    const std::string bin2 = vextest::ReadFile(InProduct("rich2.bin"));
    // Sizes are compared first, so a lost or added block shows as such. The contents can only be
    // equal once the address fields are zeroed, because two separate processes wrote the buffers.
    ASSERT_EQ(bin1.size(), bin2.size());
    EXPECT_EQ(WithoutAddresses(bin1), WithoutAddresses(bin2)) << "beyond the address fields";

    // The decoded text is the library's own document of the buffer's rules.
    std::vector<uint8_t> buffer(bin1.begin(), bin1.end());
    vex::RuleArray read;
    ASSERT_EQ(vex::DeserializeFilterRule(buffer.data(), static_cast<uint32_t>(buffer.size()), &read), VEX_S_OK);
    std::string expected;
    ASSERT_EQ(vex::RulesToJsonText(&read, &expected), VEX_S_OK);
    EXPECT_EQ(json1.out, expected + "\n");
}

TEST(ToolCodec, DecodeReadsCacheFilesAndRefusesWhatIsNoRuleFile) {
    vex::RuleArray cached;
    vex::InitRuleArray(&cached);
    // One rule for each of three module numbers, which the table must turn into names: 1 is
    // fw.module, 7 is netoutmgr.module and 249 is 10.custom.module. The IDs follow as 101, 107 and
    // 349.
    for (uint32_t mid : {1u, 7u, 249u}) {
        vex::FilterRule* rule = vex::NewFilterRule();
        rule->Action = 1;
        rule->Direction = 1;
        rule->MID = static_cast<uint8_t>(mid);
        rule->ID = 100 + mid;
        cached.Rules.push_back(rule);
    }
    // The cache file is a JSON rule document, so decode has to take that form as well as the
    // binary one that encode writes.
    WriteRules(InProduct("nf_rules_cache"), cached);
    const ToolRun table = Tool({"decode", InProduct("nf_rules_cache")});
    ASSERT_EQ(table.code, 0u) << Shown(table);
    const size_t fw = table.out.find("fw.module"), netout = table.out.find("netoutmgr.module"),
                 custom = table.out.find("10.custom.module");
    // All three names must be there, and in the order in which the rules stand in the file.
    EXPECT_TRUE(fw != std::string::npos && netout != std::string::npos && custom != std::string::npos &&
                fw < netout && netout < custom)
        << table.out;

    // The lengths 16 and 3 are passed explicitly because the texts hold zero bytes: built from the
    // literal alone, a std::string would end at the first of them. One file is long enough to have
    // a beginning but starts wrongly, the other is cut short.
    vextest::WriteFile(InProduct("garbage.bin"), std::string("\x07\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    vextest::WriteFile(InProduct("short.bin"), std::string("\x02\0\0", 3));
    for (const char* name : {"garbage.bin", "short.bin"}) {
        const ToolRun run = Tool({"decode", InProduct(name)});
        EXPECT_EQ(run.code, 2u) << name << "\n" << Shown(run);
        EXPECT_NE(run.err.find("not a rule file"), std::string::npos) << Shown(run);
    }
}

TEST(ToolUsage, ErrorsSayWhatToDo) {
    // One command line and what it must give. The runs get no library folder of their own, as each
    // is expected to end before a control object is needed.
    struct Case {
        std::vector<std::string> args;
        uint32_t code;
        std::string err;  // in standard error, or standard output for --help
    };
    // A misspelt module, and one in the wrong case, must be answered with the list of valid names;
    // the two expected texts are from the start and the end of that list. "shwo" stands behind a
    // global option, to show that the command is still recognised as the wrong word and the
    // option's value "x" is not.
    const Case cases[] = {
        {{"set", "fw.modul", Sample("fw.module.json")}, 2, "the modules are: super.module netoutmgr.module"},
        {{"show", "Fw.module"}, 2, "16.custom.module all"},
        {{"set", "fw.module"}, 2, "set takes a FILE, or --empty"},
        {{"set", "fw.module", Sample("fw.module.json"), "--empty"}, 2, "set takes a FILE, or --empty"},
        {{"set", "fw.module", "--empty", "--partial"}, 2, "excludes"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'; the commands are: set show check"},
        {{"--library-dir", "x", "shwo", "all"}, 2, "unknown command 'shwo'"},
        {{"--version"}, 0, "vexnfctl 1.1"},
        {{}, 2, "subcommand"},
        {{"driver", "reboot"}, 2, "reboot"},
        {{"show", "--json", "--dump"}, 2, "excludes"},
        {{"check", "--help"}, 0, "index from 0"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Tool(c.args);
        EXPECT_EQ(run.code, c.code) << Shown(run);
        // Both streams are searched together, since --help and --version are expected to succeed
        // and the other lines to fail.
        EXPECT_NE((run.err + run.out).find(c.err), std::string::npos) << Shown(run);
    }
}

TEST(ToolClear, WithoutADriverSaysHowToInstallIt) {
    if (DeviceOpens()) GTEST_SKIP() << "a driver answers here";
    // The copied library has no installer beside it, so the missing driver cannot be put right on
    // the way and has to be reported. The exit code is 1, a failed action, and not the 2 of a
    // wrong command line.
    const ToolRun run = Tool({"clear", "--library-dir", LibraryCopy("clear-nodriver")});
    EXPECT_EQ(run.code, 1u) << Shown(run);
    EXPECT_NE(run.err.find("does not open"), std::string::npos) << Shown(run);
    EXPECT_NE(run.err.find("vexnfctl driver install"), std::string::npos) << Shown(run);
    const ToolRun status = Tool({"driver", "status"});
    EXPECT_EQ(status.code, 1u) << Shown(status);
    EXPECT_NE(status.out.find("does not open"), std::string::npos) << Shown(status);
}

// --- the control object ------------------------------------------------------

TEST_F(DriverFixture, SetStoresCachesAndANewProcessRearmsTheDriver) {
    // All runs of this test share this folder. As each run is a new process, state passes from one
    // to the next only through the cache files in it and through the driver.
    const std::string lib = LibraryCopy("set-show");
    const ToolRun fw =
        Tool({"--library-dir", lib, "set", "fw.module", Sample("with-mistakes.json"), "--cache", "--partial"});
    // Applied and cached, but rules were left out: a failure all the same.
    ASSERT_EQ(fw.code, 1u) << Shown(fw);
    EXPECT_NE(fw.out.find("not applied: rule 1: Action: invalid action 3 of rule"), std::string::npos) << fw.out;
    EXPECT_NE(fw.out.find("not applied: rule 3: IPs[0].ipv4AddrHigh: missing"), std::string::npos) << fw.out;
    EXPECT_NE(fw.out.find("1 of the file's 4 rules stored"), std::string::npos) << fw.out;
    EXPECT_NE(fw.out.find("cached in"), std::string::npos) << fw.out;
    // The file must lie beside the library copy: that is where the later runs look for it, and it
    // keeps this test's rules apart from those of other tests.
    EXPECT_TRUE(plat::FileExists(plat::Utf8ToUtf16(lib + "/nf_rules_cache")));
    const ToolRun white = Tool({"--library-dir", lib, "set", "netoutmgr.module", Sample("netoutmgr.white-list.json"),
                            "--white-list", "--cache"});
    ASSERT_EQ(white.code, 0u) << Shown(white);
    EXPECT_NE(white.out.find("2 of the file's 2 rules stored"), std::string::npos) << white.out;

    // Each run is a process of its own: what it shows came from the cache.
    const ToolRun stored = Tool({"--library-dir", lib, "show"});
    ASSERT_EQ(stored.code, 0u) << Shown(stored);
    // IDs 7001 and 7002 are the white-list rules of netoutmgr.module, 9001 is the one rule of
    // with-mistakes.json that passed. The white list has to be listed before the normal table.
    const size_t w1 = stored.out.find("7001"), w2 = stored.out.find("7002"), n1 = stored.out.find("9001");
    EXPECT_TRUE(w1 != std::string::npos && w1 < w2 && w2 < n1) << stored.out;
    EXPECT_NE(stored.out.find("white list"), std::string::npos);

    const ToolRun document = Tool({"--library-dir", lib, "show", "fw.module", "--json"});
    ASSERT_EQ(document.code, 0u) << Shown(document);
    vex::RuleArray shown;
    // The JSON that show prints is read back by the library's own parser, so it can be given to
    // set again. Limited to fw.module, it holds the single rule 9001 and none of the white list.
    ASSERT_EQ(vex::RulesFromJsonText(document.out.c_str(), &shown), VEX_S_OK) << document.out;
    ASSERT_EQ(shown.Rules.size(), 1u);
    EXPECT_EQ(shown.Rules[0]->ID, 9001u);
    // Both tables, each rule naming its module and table.
    const ToolRun both = Tool({"--library-dir", lib, "show", "--json"});
    ASSERT_EQ(both.code, 0u) << Shown(both);
    rapidjson::Document all;
    all.Parse(both.out.c_str());
    ASSERT_FALSE(all.HasParseError()) << both.out;
    const rapidjson::Value& listed = all["root"]["NetFilterCtrl"]["Call"]["Rules"];
    // Two white-list rules and one normal rule make three. Entries 0 and 2 are looked at because
    // they lie on either side of the change from one table to the other.
    ASSERT_EQ(listed.Size(), 3u) << both.out;
    EXPECT_STREQ(listed[0]["table"].GetString(), "white list");
    EXPECT_STREQ(listed[0]["module"].GetString(), "netoutmgr.module");
    EXPECT_STREQ(listed[2]["table"].GetString(), "normal");
    EXPECT_STREQ(listed[2]["module"].GetString(), "fw.module");

    // The driver loses its rules: looking at it changes nothing; the next
    // control object arms it again, and says so.
    const ToolRun cleared = Tool({"--library-dir", lib, "clear"});
    ASSERT_EQ(cleared.code, 0u) << Shown(cleared);
    EXPECT_EQ(drvtest::DriverStatus()["rules"], "0");
    const ToolRun empty = Tool({"--library-dir", lib, "show", "--driver"});
    ASSERT_EQ(empty.code, 0u) << Shown(empty);
    EXPECT_EQ(empty.out, "no rules\n") << Shown(empty);
    const ToolRun again = Tool({"--library-dir", lib, "set", "netoutmgr.module", Sample("netoutmgr.white-list.json"),
                                "--white-list", "--cache"});
    ASSERT_EQ(again.code, 0u) << Shown(again);
    // Three rules of two modules are 7001 and 7002 of netoutmgr.module and 9001 of fw.module. The
    // restore is work of the new control object, apart from the set asked for, which names
    // netoutmgr.module alone.
    EXPECT_NE(again.err.find("the new control object restored 3 rules of 2 modules from the cache"),
              std::string::npos)
        << Shown(again);
    const ToolRun driver = Tool({"--library-dir", lib, "show", "--driver"});
    ASSERT_EQ(driver.code, 0u) << Shown(driver);
    // The driver's view differs from the stored one: the white-list rules were set for
    // netoutmgr.module but appear under super.module.
    const size_t super = driver.out.find("super.module"), fwRow = driver.out.find("fw.module");
    EXPECT_TRUE(super != std::string::npos && fwRow != std::string::npos && super < fwRow &&
                driver.out.find("7002") < driver.out.find("9001"))
        << "white-list rules reach the driver first, as the super module's\n"
        << driver.out;
    EXPECT_EQ(drvtest::DriverStatus()["rule_order"], "5:7001,5:7002,1:9001");
    const ToolRun status = Tool({"driver", "status"});
    EXPECT_EQ(status.code, 0u) << Shown(status);
    EXPECT_NE(status.out.find("rule order: super.module 7001,7002; fw.module 9001\n"), std::string::npos)
        << status.out;
    const ToolRun statusJson = Tool({"driver", "status", "--json"});
    EXPECT_EQ(statusJson.code, 0u) << Shown(statusJson);
    rapidjson::Document held;
    held.Parse(statusJson.out.c_str());
    ASSERT_FALSE(held.HasParseError()) << statusJson.out;
    EXPECT_TRUE(held["opens"].GetBool());
    // The rules are grouped by module in the driver's order: first super.module with two IDs, then
    // fw.module with 9001.
    ASSERT_EQ(held["modules"].Size(), 2u) << statusJson.out;
    EXPECT_STREQ(held["modules"][0]["module"].GetString(), "super.module");
    EXPECT_EQ(held["modules"][0]["ids"].Size(), 2u);
    EXPECT_EQ(held["modules"][1]["ids"][0].GetUint(), 9001u);
    const ToolRun dump = Tool({"--library-dir", lib, "show", "--driver", "fw.module", "--dump"});
    ASSERT_EQ(dump.code, 0u) << Shown(dump);
    // rfind with start 0 can match only at the very beginning, so this asks whether the dump
    // starts with the given bytes. They are written as escapes to make the comparison independent
    // of the encoding the source is compiled with.
    EXPECT_EQ(dump.out.rfind("*************\xe4\xb8\x8b\xe5\x8f\x91", 0), 0u) << dump.out;
    EXPECT_NE(dump.out.find("Ver:2 RuleArray.size:1\n"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("[IPsList]Key:a000001-a000009 High:10.0.0.9 Low:10.0.0.1\n"), std::string::npos)
        << dump.out;
}

// check is the dry run of set: on a table of good and bad files both give
// the same exit code, a bad file is refused whole with every reason, and a
// refused set changes nothing: the cache file and the driver's rules stay
// byte for byte.
TEST_F(DriverFixture, SetIsAllOrNothingAndCheckAgrees) {
    const std::string lib = LibraryCopy("all-or-nothing");
    const ToolRun base = Tool({"--library-dir", lib, "set", "fw.module", Sample("fw.module.json"), "--cache"});
    ASSERT_EQ(base.code, 0u) << Shown(base);
    const std::string cache = lib + "/nf_rules_cache";
    // The state every refused set is measured against. It must not be empty: with no rules in the
    // driver, "unchanged" would prove nothing, hence the assertion on `held`.
    const std::string cached = vextest::ReadFile(cache);
    const std::string held = DriverRules();
    ASSERT_NE(held, "");

    // Two empty arguments give the rule as it is, which passes. Placed before a bad rule it shifts
    // the bad one to index 1, which tests the numbering and shows that a good neighbour is not
    // applied alone.
    const std::string good = RuleText("", "");
    struct Case {
        const char* name;
        std::string text;
        uint32_t code;
        std::string reason;  // in standard output
    };
    // The two accepted cases must stay last. They really change the cache and the driver, after
    // which `cached` and `held` no longer describe the state that a refused set has to leave. In
    // "open-end" every number is in range, yet the rule is refused: validation would widen remote
    // 22-any to any port, so the applied rule would not be the written one.
    const Case cases[] = {
        {"typo-key", "[" + good + "," + RuleText("ipv4AddrHigh", "ipv4AddrHihg") + "]", 1,
         "rule 1: IPs[0].ipv4AddrHigh: missing"},
        {"protocol-text", "[" + RuleText("\"Protocol\":6", "\"Protocol\":\"tcp\"") + "]", 1,
         "rule 0: Protocol: \"tcp\" is not a number from 0 to 65535"},
        {"negative-port", "[" + RuleText("\"remotePortLow\":22", "\"remotePortLow\":-1") + "]", 1,
         "rule 0: Ports[0].remotePortLow: -1 is not a number from 0 to 65536"},
        {"port-text", "[" + RuleText("\"remotePortLow\":22", "\"remotePortLow\":\"22\"") + "]", 1,
         "rule 0: Ports[0].remotePortLow: \"22\" is not a number"},
        {"port-70000", "[" + RuleText("\"remotePortHigh\":22", "\"remotePortHigh\":70000") + "]", 1,
         "rule 0: Ports[0].remotePortHigh: 70000 is not a number from 0 to 65536"},
        {"bad-address", "[" + good + "," + RuleText("10.1.2.3", "10.1.2.300") + "]", 1,
         "rule 1: IPs[0].ipv4AddrLow: 10.1.2.300 is not an address"},
        {"low-above-high", "[" + RuleText("10.1.2.3", "10.1.2.99") + "]", 1,
         "rule 0: IPs: invalid ip (low ip(10.1.2.99) > high ip(10.1.2.9)) of rule"},
        {"open-end",
         "[" + RuleText("\"localPortLow\":65536,\"localPortHigh\":65536,\"remotePortLow\":22,\"remotePortHigh\":22",
                        "\"localPortLow\":1000,\"localPortHigh\":2000,\"remotePortLow\":22,\"remotePortHigh\":65536") +
             "]",
         1, "rule 0: Ports[0]: validation would change local 1000-2000, remote 22-any into local 1000-2000, remote any"},
        {"bad-action", "[" + good + "," + RuleText("\"Action\":2", "\"Action\":3") + "]", 1,
         "rule 1: Action: invalid action 3 of rule"},
        {"all-dropped", "[" + RuleText("\"Action\":2,", "") + "]", 1, "rule 0: Action: missing"},
        {"good", "[" + good + "]", 0, ""},
        {"empty", "[]", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = InProduct(std::string(c.name) + ".json");
        vextest::WriteFile(file, c.text);
        const ToolRun check = Tool({"check", file});
        // Run with --cache on purpose: without it the cache file would stay the same in any case,
        // and the comparison below would say nothing. check gets neither a library folder nor a
        // module, as it only judges the file.
        const ToolRun set = Tool({"--library-dir", lib, "set", "fw.module", file, "--cache"});
        EXPECT_EQ(check.code, c.code) << Shown(check);
        EXPECT_EQ(set.code, c.code) << Shown(set);
        // Accepted files end here: they give no reason to look for, and they may change the stored
        // rules.
        if (c.code == 0) continue;
        EXPECT_NE(check.out.find(c.reason), std::string::npos) << Shown(check);
        EXPECT_NE(set.out.find(c.reason), std::string::npos) << Shown(set);
        EXPECT_NE(set.err.find("nothing applied"), std::string::npos) << Shown(set);
        EXPECT_EQ(vextest::ReadFile(cache), cached) << "a refused set changed the cache";
        EXPECT_EQ(DriverRules(), held) << "a refused set changed the driver";
    }

    // The refusal as JSON: every problem, nothing applied.
    const ToolRun json = Tool({"--library-dir", lib, "set", "fw.module", InProduct("bad-address.json"), "--json"});
    EXPECT_EQ(json.code, 1u) << Shown(json);
    rapidjson::Document report;
    report.Parse(json.out.c_str());
    ASSERT_FALSE(report.HasParseError()) << Shown(json);
    EXPECT_FALSE(report["applied"].GetBool());
    EXPECT_EQ(report["rules"].GetUint(), 2u);
    EXPECT_EQ(report["passed"].GetUint(), 1u);
    ASSERT_EQ(report["problems"].Size(), 1u);
    EXPECT_EQ(report["problems"][0]["index"].GetUint(), 1u);
    EXPECT_STREQ(report["problems"][0]["reason"].GetString(), "IPs[0].ipv4AddrLow: 10.1.2.300 is not an address");

    // --partial applies what passes; --empty clears.
    vextest::WriteFile(InProduct("partial.json"), "[" + good + "," + RuleText("10.1.2.3", "10.1.2.300") + "]");
    // The good rule is stored and the exit code is still 1, so a script can tell a partly applied
    // file from one applied whole.
    const ToolRun partial =
        Tool({"--library-dir", lib, "set", "fw.module", InProduct("partial.json"), "--partial", "--cache"});
    EXPECT_EQ(partial.code, 1u) << Shown(partial);
    EXPECT_NE(partial.out.find("1 of the file's 2 rules stored"), std::string::npos) << Shown(partial);
    const ToolRun empty = Tool({"--library-dir", lib, "set", "fw.module", "--empty", "--cache", "--json"});
    EXPECT_EQ(empty.code, 0u) << Shown(empty);
    rapidjson::Document cleared;
    cleared.Parse(empty.out.c_str());
    ASSERT_FALSE(cleared.HasParseError()) << Shown(empty);
    EXPECT_TRUE(cleared["applied"].GetBool());
    EXPECT_EQ(cleared["stored"].GetInt(), 0);
    // No file was read, so `file` is null instead of an empty text. `cached` still names a place,
    // because clearing with --cache is itself a change to keep.
    EXPECT_TRUE(cleared["file"].IsNull());
    EXPECT_TRUE(cleared["cached"].IsString());
}

// An instance guard made first, open to all, by another process of this
// account (Win32: under a restricted token), held or not, is no control
// object that the tool waits for: it says what refused it, with the
// guard's owner and (Win32) the entry of its DACL that is too wide, after
// the text of a held control object.
TEST(ToolGuard, AGuardMadeFirstOpenToAllIsToldWithItsOwner) {
    const std::string lib = LibraryCopy("squatted-guard");
    // The empty u"" in front turns the macro's narrow literal into UTF-16 through literal
    // concatenation, so the same name serves as the squatter's argument and, converted, as text to
    // search for.
    const std::string guard = plat::Utf16ToUtf8(u"" VEX_INSTANCE_GUARD_NAME);
#ifndef _WIN32
    std::string file = guard;
    // The file behind a named object bears the object's name with the first backslash replaced by
    // "_" and ".mutex" added, in the folder that VEX_NAMESPACE_DIR names. This relies on a
    // backslash in the guard's name.
    file[file.find('\\')] = '_';
    file = plat::GetEnv("VEX_NAMESPACE_DIR") + "/" + file + ".mutex";
    // The squatter runs under this test's account, so the effective user ID here is the owner the
    // tool must name. Root is written with its name, other accounts by number.
    const std::string owner = geteuid() == 0 ? "root (uid 0)" : "uid " + std::to_string(geteuid());
    const std::vector<std::string> told = {"permission denied: the object file " + file + " belongs to " + owner,
                                           "mode 0666", "cannot take the control object's instance guard"};
#else
    // The message is cut in two around the owner's SID, which differs from machine to machine. The
    // quoted entry grants the rights to S-1-1-0, which is Everyone.
    const std::vector<std::string> told = {
        "another process holds the control object: permission denied: the object " + guard + " (owner S-1-",
        ") grants more than the product's own: (A;;0x001F0001;;;S-1-1-0); this account cannot take the control "
        "object's instance guard; end the process that made it"};
#endif
    // Both rounds expect the same text: what matters is who may open the guard, not whether
    // somebody holds it at the moment.
    for (const bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        vextest::Squatter squatter("tool-guard-squatter", u"" VEX_INSTANCE_GUARD_NAME, "mutex", hold);
        ASSERT_EQ(squatter.Ready(), "");
        // A wait of one second is allowed, and the check for "waiting" below shows that it is not
        // used: waiting cannot change the rights on the guard.
        const ToolRun run = Tool({"--library-dir", lib, "--wait=1", "set", "fw.module", Sample("fw.module.json")});
        EXPECT_EQ(run.code, 1u) << Shown(run);
        for (const std::string& part : told) EXPECT_NE(run.err.find(part), std::string::npos) << Shown(run);
        EXPECT_EQ(run.err.find("waiting"), std::string::npos) << Shown(run);
        // The squatter has to be gone before the next round, which makes the same object with the
        // other value of `hold`.
        EXPECT_TRUE(squatter.Kill());
#ifndef _WIN32
        unlink(file.c_str());  // its file outlives it
#endif
    }
}

TEST_F(DriverFixture, AHeldControlObjectIsToldAndClearStillWorks) {
    // A second program makes the control object and keeps it. Its "done" line is awaited before
    // any tool run, since otherwise the tool could get there first and succeed.
    vextest::ChildHost holder("scenario_host", "holder", {u"hold"});
    // Its lines end in "\r\n" on Windows (text mode).
    auto line = [](std::string text) {
        while (!text.empty() && text.back() == '\r') text.pop_back();
        return text;
    };
    ASSERT_EQ(line(holder.WaitFor("done")), "0x00000001");
    ASSERT_EQ(line(holder.Value("create")), "0x00000000");
    const std::string lib = LibraryCopy("held");
    // Once without waiting and once with a wait of one second that must run out. Unlike a guard
    // that is too open, a held object can become free, so the message has to mention --wait in
    // both cases.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"set", "fw.module", Sample("fw.module.json")}, {"--wait=1", "set", "fw.module", Sample("fw.module.json")}}) {
        std::vector<std::string> all = {"--library-dir", lib};
        all.insert(all.end(), args.begin(), args.end());
        const ToolRun run = Tool(all);
        EXPECT_EQ(run.code, 1u) << Shown(run);
        EXPECT_NE(run.err.find("another process holds the control object"), std::string::npos) << Shown(run);
        EXPECT_NE(run.err.find("--wait"), std::string::npos) << Shown(run);
    }
    // The commands that do not need the object run beside its holder.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"show"}, {"show", "--driver"}, {"driver", "status"}}) {
        std::vector<std::string> all = {"--library-dir", lib};
        all.insert(all.end(), args.begin(), args.end());
        const ToolRun run = Tool(all);
        EXPECT_EQ(run.code, 0u) << Shown(run);
    }
    // Clear reaches the driver without the control object, so it succeeds beside the holder. The
    // holder still has its rules, however, and the output must say so, or the operator would take
    // them for gone.
    const ToolRun cleared = Tool({"--library-dir", lib, "clear"});
    EXPECT_EQ(cleared.code, 0u) << Shown(cleared);
    EXPECT_NE(cleared.out.find("ClearFirewallRules: 0x00000000"), std::string::npos) << cleared.out;
    EXPECT_NE(cleared.out.find("another process holds the control object: it keeps its stored rules"),
              std::string::npos)
        << cleared.out;
    const ToolRun decoded = Tool({"decode", Sample("fw.module.json")});
    EXPECT_EQ(decoded.code, 0u) << Shown(decoded);
    // The holder must end before the last clear, which checks that the remark about another
    // process depends on a holder and is not printed every time.
    EXPECT_TRUE(holder.Kill());

    // Without a holder the same clear says nothing of one.
    const ToolRun alone = Tool({"--library-dir", lib, "clear"});
    EXPECT_EQ(alone.code, 0u) << Shown(alone);
    EXPECT_EQ(alone.out.find("another process"), std::string::npos) << alone.out;
}

// The watcher, started before a change that another process makes: the
// rule-state objects exist (this process holds them, as the product's
// service would), so it reports what changes after it began.
TEST(ToolWatch, OnceSeesAChangeMadeByAnotherProcess) {
    // Lives until the end of the test, so the objects exist during both rounds and the watcher
    // finds them at its start instead of waiting for them.
    vex::RuleChangeNotifier objects;
    ASSERT_EQ(objects.CreateRuleStateObjects(), VEX_S_OK);
    // A mark made before the watch began is not reported.
    ASSERT_EQ(objects.AnnounceRuleChange(u"arp.module", 0), VEX_S_OK);
    const std::string lib = LibraryCopy("watch");
    // Each round starts its own watcher, makes one change with the set command and looks for
    // `line` in the watcher's output. The two rounds differ in output form and in table.
    struct Case {
        std::vector<std::string> watchArgs;
        std::vector<std::string> setArgs;
        std::string line;
    };
    const Case cases[] = {
        {{"watch", "--once", "--timeout", "120"},
         {"set", "fw.module", Sample("fw.module.json")},
         "  fw.module  normal\n"},
        {{"watch", "--once", "--json", "--timeout", "120"},
         {"set", "netoutmgr.module", Sample("netoutmgr.white-list.json"), "--white-list"},
         "\"again\":false,\"module\":\"netoutmgr.module\",\"table\":\"white list\"}\n"},
    };
    int round = 0;
    for (const Case& c : cases) {
        const std::string out = InProduct("watch-" + std::to_string(++round));
        std::vector<std::u16string> argv = {plat::Utf8ToUtf16(ProgramFolder() + "/vexnfctl" + kExe)};
        for (const std::string& a : c.watchArgs) argv.push_back(plat::Utf8ToUtf16(a));
        // Started directly and not through Tool(), which would wait for its end: the watcher has
        // to be running while the set is made.
        plat::Process watcher =
            plat::SpawnProcessToFiles(argv, plat::Utf8ToUtf16(out + ".out"), plat::Utf8ToUtf16(out + ".err"));
        ASSERT_NE(watcher, nullptr);
        bool ready = false;
        // Up to 6000 pauses of 10 ms, about a minute. The set may start only once the watcher says
        // that it is watching; a change made earlier would count as an old mark, and --once would
        // then have nothing to report.
        for (int i = 0; i < 6000 && !ready; ++i) {
            ready = Printed(out + ".err").find("watching rule changes") != std::string::npos;
            if (!ready) plat::Sleep(10);
        }
        EXPECT_TRUE(ready) << vextest::ReadFile(out + ".err");
        std::vector<std::string> setArgs = {"--library-dir", lib};
        setArgs.insert(setArgs.end(), c.setArgs.begin(), c.setArgs.end());
        const ToolRun set = Tool(setArgs);
        uint32_t code = 99;
        // A watcher that saw nothing is killed so that it does not outlive the test. The wait
        // after that collects the code in either case, and `ended` remembers whether the watcher
        // stopped by itself.
        const bool ended = plat::WaitProcess(watcher, 120000, &code);
        if (!ended) plat::KillProcess(watcher);
        plat::WaitProcess(watcher, 30000, &code);
        plat::CloseProcess(watcher);
        EXPECT_TRUE(ended) << Shown(set);
        EXPECT_EQ(code, 0u);
        const std::string lines = Printed(out + ".out");
        EXPECT_NE(lines.find(c.line), std::string::npos) << lines << "\n" << Shown(set);
        EXPECT_EQ(lines.find("arp.module"), std::string::npos) << lines;
        // Exactly one newline: --once stops after one change, and neither the earlier arp.module
        // mark nor a message of another kind may appear beside it.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    }
}

// One line per announcement, counted by the change count, not by the
// pulses the watcher happened to see: 100 changes of one module from
// another process give exactly 100 lines (the first names the module, the
// others say it changed again), and nothing comes while all is idle: the
// next line is the one change made after them.
TEST(ToolWatch, OneLinePerChangeAndNothingWhileIdle) {
    vex::RuleChangeNotifier objects;
    ASSERT_EQ(objects.CreateRuleStateObjects(), VEX_S_OK);
    const std::string out = InProduct("watch-count");
    // The count is 101 for the 100 changes of the announcer and the one made below. The watcher
    // therefore cannot end after the hundred, and an extra line printed while idle would use up
    // the last place.
    plat::Process watcher = plat::SpawnProcessToFiles(
        {plat::Utf8ToUtf16(ProgramFolder() + "/vexnfctl" + kExe), u"watch", u"--count", u"101", u"--timeout", u"120"},
        plat::Utf8ToUtf16(out + ".out"), plat::Utf8ToUtf16(out + ".err"));
    ASSERT_NE(watcher, nullptr);
    bool ready = false;
    for (int i = 0; i < 3000 && !ready; ++i) {
        ready = Printed(out + ".err").find("watching rule changes") != std::string::npos;
        if (!ready) plat::Sleep(10);
    }
    // Asserted, not just expected: if the announcer started before the watch began, some of its
    // changes would be taken for old ones and the count would mean nothing.
    ASSERT_TRUE(ready) << Printed(out + ".err");

    plat::Process announcer = plat::SpawnProcess(
        {plat::Utf8ToUtf16(ProgramFolder() + "/announce_host" + kExe), u"100", u"fw.module"});
    ASSERT_NE(announcer, nullptr);
    uint32_t code = 99;
    ASSERT_TRUE(plat::WaitProcess(announcer, 60000, &code));
    plat::CloseProcess(announcer);
    ASSERT_EQ(code, 0u);
    // All hundred, however they were merged into wakes.
    for (int i = 0; i < 3000 && Lines(out + ".out").size() < 100; ++i) plat::Sleep(10);
    ASSERT_EQ(Lines(out + ".out").size(), 100u) << Printed(out + ".out");

    // The 101st change uses another module and the other table, so the last line cannot be
    // mistaken for a late one of the hundred. It also completes --count, which makes the watcher
    // end.
    ASSERT_EQ(objects.AnnounceRuleChange(u"arp.module", VEX_RULE_FLAG_WHITELIST), VEX_S_OK);
    const bool ended = plat::WaitProcess(watcher, 60000, &code);
    if (!ended) plat::KillProcess(watcher);
    plat::WaitProcess(watcher, 30000, &code);
    plat::CloseProcess(watcher);
    EXPECT_TRUE(ended);
    EXPECT_EQ(code, 0u);
    const std::vector<std::string> lines = Lines(out + ".out");
    ASSERT_EQ(lines.size(), 101u) << Printed(out + ".out");
    EXPECT_NE(lines[0].find("  fw.module  normal"), std::string::npos) << lines[0];
    for (size_t i = 1; i < 100; ++i)
        EXPECT_NE(lines[i].find("  again, one of: fw.module  normal"), std::string::npos) << i << ": " << lines[i];
    EXPECT_NE(lines[100].find("  arp.module  white list"), std::string::npos) << lines[100];
    EXPECT_EQ(lines[100].find("again"), std::string::npos) << lines[100];
}

// Marks already set when the objects appear are reported at once, and a
// watch that saw changes ends with 0 at its time-out.
TEST(ToolWatch, MarksFoundWhenTheObjectsAppearAreReported) {
    const std::string out = InProduct("watch-appear");
    // Started before this test has made any rule-state objects. The JSON form puts one whole
    // object on each line, which is how it is read back below.
    plat::Process watcher = plat::SpawnProcessToFiles(
        {plat::Utf8ToUtf16(ProgramFolder() + "/vexnfctl" + kExe), u"watch", u"--json", u"--timeout", u"1"},
        plat::Utf8ToUtf16(out + ".out"), plat::Utf8ToUtf16(out + ".err"));
    ASSERT_NE(watcher, nullptr);
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting; ++i) {
        waiting = Printed(out + ".err").find("do not exist yet") != std::string::npos;
        if (!waiting) plat::Sleep(10);
    }
    // The objects may be made only after the watcher has said that they are missing; otherwise it
    // could find them at its start, and the case of objects that appear later would not be tested.
    ASSERT_TRUE(waiting) << Printed(out + ".err");
    vex::RuleChangeNotifier objects;
    ASSERT_EQ(objects.CreateRuleStateObjects(), VEX_S_OK);
    ASSERT_EQ(objects.AnnounceRuleChange(u"netoutmgr.module", 0), VEX_S_OK);
    uint32_t code = 99;
    const bool ended = plat::WaitProcess(watcher, 120000, &code);
    if (!ended) plat::KillProcess(watcher);
    plat::WaitProcess(watcher, 30000, &code);
    plat::CloseProcess(watcher);
    EXPECT_TRUE(ended);
    EXPECT_EQ(code, 0u) << Printed(out + ".err");
    const std::vector<std::string> lines = Lines(out + ".out");
    // The one-second time-out ends this watch, not a count, so one line also means that the mark
    // was reported once and not on every look.
    ASSERT_EQ(lines.size(), 1u) << Printed(out + ".out");
    rapidjson::Document line;
    line.Parse(lines[0].c_str());
    ASSERT_FALSE(line.HasParseError()) << lines[0];
    EXPECT_STREQ(line["module"].GetString(), "netoutmgr.module");
    EXPECT_STREQ(line["table"].GetString(), "normal");
    EXPECT_FALSE(line["again"].GetBool());
}

// Looking changes nothing: the read-only commands leave the driver's rules
// byte for byte, also where a new control object would have armed it from
// the cache files differently (the rules set here are not cached).
TEST_F(DriverFixture, LookingLeavesTheDriverAsItIs) {
    const std::string lib = LibraryCopy("looking");
    ASSERT_EQ(Tool({"--library-dir", lib, "set", "netoutmgr.module", Sample("netoutmgr.white-list.json"),
                    "--white-list", "--cache"})
                  .code,
              0u);
    // Without --cache, so the driver holds the rules of both modules while the cache files know
    // netoutmgr.module alone. That difference is what makes an unwanted restore visible.
    const ToolRun set = Tool({"--library-dir", lib, "set", "fw.module", Sample("fw.module.json")});
    ASSERT_EQ(set.code, 0u) << Shown(set);
    const std::string held = DriverRules();
    vextest::WriteFile(InProduct("looking.bin"), "");
    // The file already exists and is empty at this point, so encode also has to write over an
    // existing output file.
    ASSERT_EQ(Tool({"encode", Sample("fw.module.json"), "-o", InProduct("looking.bin")}).code, 0u);
    const std::vector<std::vector<std::string>> looks = {
        {"show"},           {"show", "--driver"},        {"show", "fw.module", "--driver", "--json"},
        {"show", "--cache"}, {"driver", "status"},        {"decode", InProduct("looking.bin")},
        {"check", Sample("fw.module.json")},             {"watch", "--timeout", "1"},
    };
    // Every command gets the same --library-dir, also those that only read a file, so one that did
    // make a control object would find this test's cache. The driver is read after each command,
    // which names the guilty one.
    for (const std::vector<std::string>& args : looks) {
        std::vector<std::string> all = {"--library-dir", lib};
        all.insert(all.end(), args.begin(), args.end());
        const ToolRun run = Tool(all);
        // Code 2 would mean that the command line was not understood and nothing was looked at,
        // which would make the comparison empty. Other codes are let through.
        EXPECT_NE(run.code, 2u) << Shown(run);
        EXPECT_EQ(run.err.find("control object restored"), std::string::npos) << Shown(run);
        EXPECT_EQ(DriverRules(), held) << args[0] << " changed the driver\n" << Shown(run);
    }
    // The stored rules shown are the cache files': netoutmgr's, not fw's.
    const ToolRun stored = Tool({"--library-dir", lib, "show"});
    // 7001 is a cached rule of netoutmgr.module and 1001 a rule of fw.module that went to the
    // driver alone. The stored view shows the first without the second, the driver's view both.
    EXPECT_NE(stored.out.find("7001"), std::string::npos) << Shown(stored);
    EXPECT_EQ(stored.out.find("1001"), std::string::npos) << Shown(stored);
    // The driver's, read from the device: both.
    const ToolRun driver = Tool({"--library-dir", lib, "show", "--driver"});
    EXPECT_NE(driver.out.find("7001"), std::string::npos) << Shown(driver);
    EXPECT_NE(driver.out.find("1001"), std::string::npos) << Shown(driver);
}

// Without a driver, looking installs none: the tool's own folder holds the
// installer, which a control object would run.
TEST(ToolLook, LookingInstallsNoDriver) {
    if (DeviceOpens()) GTEST_SKIP() << "a driver answers here already";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"show"}, {"show", "--driver"}, {"driver", "status"}, {"check", Sample("fw.module.json")}}) {
        // No --library-dir here, unlike in most tests: the tool has to use the library in its own
        // folder. The device is tried after each command, so a failure names the command that
        // brought the driver up.
        const ToolRun run = Tool(args);
        EXPECT_FALSE(DeviceOpens()) << args[0] << " installed the driver\n" << Shown(run);
    }
    const ToolRun driver = Tool({"show", "--driver"});
    EXPECT_EQ(driver.code, 1u) << Shown(driver);
    EXPECT_NE(driver.err.find("vexnfctl driver install"), std::string::npos) << Shown(driver);
}

// A corrupt cache file is told by every command that reads it.
TEST(ToolLook, ACorruptCacheFileIsTold) {
    const std::string lib = LibraryCopy("corrupt-cache");
    // The text breaks off after a key, as a file cut short would. The command must fail and name
    // the file and the table concerned, so that it cannot pass for an empty rule set.
    vextest::WriteFile(lib + "/nf_rules_cache", "{\"root\":");
    const ToolRun run = Tool({"--library-dir", lib, "show"});
    EXPECT_EQ(run.code, 1u) << Shown(run);
    EXPECT_NE(run.err.find("nf_rules_cache is not a rule document: its normal rules were not restored"),
              std::string::npos)
        << Shown(run);
}

TEST(ToolDriver, InstallReportsWhetherTheDeviceCameUp) {
    if (DeviceOpens()) GTEST_SKIP() << "a driver answers here already";
    // The library beside the installer stand-in.
    const ToolRun install = Tool({"driver", "install"});
    // The device is tried once, and this result decides which exit code and which text are
    // expected: the tool's report has to match the real state whether or not the installation
    // worked.
    const bool opens = DeviceOpens();
    EXPECT_EQ(install.code, opens ? 0u : 1u) << Shown(install);
    EXPECT_NE(install.out.find(opens ? "the device \\\\.\\VexEntBw opens" : "does not open"), std::string::npos)
        << Shown(install);
    EXPECT_TRUE(opens) << "the installer stand-in starts the driver stand-in";
    if (!opens) return;
    const ToolRun status = Tool({"driver", "status"});
    EXPECT_EQ(status.code, 0u) << Shown(status);
    EXPECT_NE(status.out.find(": opens"), std::string::npos) << status.out;
    // The uninstall is tested and also clears up: the tests that skip when a driver answers would
    // otherwise skip after this one.
    const ToolRun uninstall = Tool({"driver", "uninstall"});
    EXPECT_EQ(uninstall.code, 0u) << Shown(uninstall);
    EXPECT_FALSE(DeviceOpens());
    // Once more: the installer is there, the driver is not.
    const ToolRun again = Tool({"driver", "uninstall"});
    EXPECT_EQ(again.err.find("no installer"), std::string::npos) << Shown(again);
    // Both outcomes of a second uninstall are accepted. If it fails, the reason must be that there
    // was no driver to remove, and it may in no case blame a missing installer.
    if (again.code != 0) {
        EXPECT_NE(again.err.find("the driver was not installed"), std::string::npos) << Shown(again);
    }
}

// A console text that gives no console endpoint is a failure, said as such.
TEST(ToolSuperRules, AHostWithoutAnEndpointFails) {
    const std::string lib = LibraryCopy("super-rules");
    // The word is neither an address nor one with a port. The failure has to repeat it, so the
    // operator sees which argument was meant; the second run shows that the same command succeeds
    // with a usable endpoint.
    const ToolRun bad = Tool({"--library-dir", lib, "super-rules", "not-an-ip"});
    EXPECT_EQ(bad.code, 1u) << Shown(bad);
    EXPECT_NE(bad.err.find("not-an-ip gives no console endpoint"), std::string::npos) << Shown(bad);
    const ToolRun good = Tool({"--library-dir", lib, "super-rules", "10.0.0.1:443"});
    EXPECT_EQ(good.code, 0u) << Shown(good);
    EXPECT_NE(good.out.find("super block 10.0.0.1:443 "), std::string::npos) << Shown(good);
}

// --- output for people and programs ----------------------------------------

// Screen columns of a UTF-8 line: one per character.
size_t Columns(const std::string& line) {
    size_t columns = 0;
    // In UTF-8 every byte after a character's first has the form 10xxxxxx, and those are not
    // counted: "b\xc3\xbc" has three bytes but two columns. Wide characters count as one column as
    // well.
    for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
    return columns;
}

// Rules that stretch every column: the longest module name and ID, full
// lists, long non-ASCII domain names, and one rule per named code.
void WriteWideRules(const std::string& path) {
    vex::RuleArray rules;
    vex::InitRuleArray(&rules);
    struct Codes {
        uint16_t action;
        uint8_t direction;
        uint16_t ethernet, protocol;
        uint8_t mid;
    };
    // Each entry exercises other names in the table: module 255 is 16.custom.module and 249 is
    // 10.custom.module, and action 32 has no name to print. The order matters, since the lists
    // below are attached to entries 0 and 3.
    const Codes codes[] = {{2, 3, 0x0800, 6, 255}, {1, 1, 0x0806, 0x0800, 1}, {32, 2, 0x86DD, 0xFFFF, 249},
                           {2, 2, 0x0800, 17, 7}};
    // Starts at the largest 32-bit value and counts down, so the first rule has the longest
    // possible ID and each rule an ID of its own.
    uint32_t id = 4294967295u;
    for (const Codes& c : codes) {
        vex::FilterRule* rule = vex::NewFilterRule();
        rule->Action = c.action;
        rule->Direction = c.direction;
        rule->Ethernet = c.ethernet;
        rule->Protocol = c.protocol;
        rule->MID = c.mid;
        rule->ID = id--;
        rules.Rules.push_back(rule);
    }
    vex::FilterRule* full = rules.Rules[0];
    for (uint32_t i = 0; i < 128; ++i) {
        vex::IpRange ip;
        ip.ipv4AddrLow = 0x0A000000u + i * 256;
        ip.ipv4AddrHigh = ip.ipv4AddrLow + 255;
        full->IPs.push_back(ip);
        vex::PortRange port;
        port.localPortLow = port.localPortHigh = vex::kAnyPort;
        port.remotePortLow = 10000 + i;
        port.remotePortHigh = 20000 + i;
        full->Ports.push_back(port);
        full->DomainsList.push_back(u"b\u00fccher-\u4f8b\u3048-" + plat::Utf8ToUtf16(std::to_string(i)) +
                                    u".sehr-lange-namen.example.test");
    }
    // Any local port and remote port 53, which the table has to shorten to "any>53".
    vex::PortRange open;
    open.localPortLow = open.localPortHigh = vex::kAnyPort;
    open.remotePortLow = open.remotePortHigh = 53;
    rules.Rules[3]->Ports.push_back(open);
    WriteRules(path, rules);
}

// The table names the codes, says "any" for open port ends and fits 120
// columns, both tables shown or one; --wide prints every entry whole.
TEST(ToolTable, NamesTheCodesAndFits120ColumnsUnlessWide) {
    const std::string lib = LibraryCopy("table");
    // The same rules go into both cache files, so the view of both tables has to fit the same
    // width with twice the rows.
    WriteWideRules(lib + "/nf_rules_cache");
    WriteWideRules(lib + "/nf_white_list_cache");
    const std::vector<std::vector<std::string>> views = {
        {"decode", lib + "/nf_rules_cache"}, {"--library-dir", lib, "show"}, {"--library-dir", lib, "show", "--normal"}};
    for (const std::vector<std::string>& view : views) {
        SCOPED_TRACE(view.back());
        const ToolRun table = Tool(view);
        ASSERT_EQ(table.code, 0u) << Shown(table);
        // Splits the captured output as Lines() does a file: text after the last newline is left
        // out. The lambda is called at once, so that the result can be const.
        const std::vector<std::string> lines = [&] {
            std::vector<std::string> all;
            for (size_t start = 0, end; (end = table.out.find('\n', start)) != std::string::npos; start = end + 1)
                all.push_back(table.out.substr(start, end - start));
            return all;
        }();
        ASSERT_GE(lines.size(), 5u) << table.out;
        for (const std::string& line : lines) EXPECT_LE(Columns(line), 120u) << line;
        // Row by row: 16.custom.module's full rule (its lists cut), the ARP
        // rule, the rule of every protocol, the UDP rule with an open local end.
        const std::vector<std::vector<std::string>> rows = {
            {"16.custom.module", "4294967295", "2/allow", "3/both", "ipv4", "6/tcp", "10.0.0", "b\xc3\xbc", "0/0/0"},
            {"fw.module", "1/block", "1/in", "arp", "ipv4"},
            {"10.custom.module", " 32 ", "2/out", "ipv6", "65535/any"},
            {"netoutmgr.module", "2/allow", "2/out", "17/udp", "any>53"},
        };
        for (size_t r = 0; r < rows.size(); ++r) {
            const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find(rows[r][0]) != std::string::npos && l.find(rows[r][1]) != std::string::npos;
            });
            ASSERT_NE(line, lines.end()) << rows[r][0] << "\n" << table.out;
            for (const std::string& cell : rows[r]) EXPECT_NE(line->find(cell), std::string::npos) << cell << ": " << *line;
        }
        EXPECT_NE(table.out.find("PORTS: local>remote, any: every port"), std::string::npos) << table.out;

        std::vector<std::string> wideView = view;
        wideView.push_back("--wide");
        const ToolRun wide = Tool(wideView);
        ASSERT_EQ(wide.code, 0u) << Shown(wide);
        // ",+" and "..." are the marks of shortened cells. Their absence, together with the last
        // entries of each list below, shows that --wide prints the lists to their end.
        EXPECT_EQ(wide.out.find(",+"), std::string::npos);
        EXPECT_EQ(wide.out.find("..."), std::string::npos);
        // The domain literal is split after \xbc because a hexadecimal escape takes in every hex
        // digit that follows: the "c" of "cher" would become part of it.
        for (const char* whole : {"10.0.0.0-10.0.0.255,10.0.1.0-10.0.1.255", "10.0.127.0-10.0.127.255",
                                  "any>10127-20127",
                                  "b\xc3\xbc" "cher-\xe4\xbe\x8b\xe3\x81\x88-127.sehr-lange-namen.example.test"})
            EXPECT_NE(wide.out.find(whole), std::string::npos) << whole;
    }
    const ToolRun excluded = Tool({"decode", lib + "/nf_rules_cache", "--json", "--wide"});
    EXPECT_EQ(excluded.code, 2u) << Shown(excluded);
    EXPECT_NE(excluded.err.find("excludes"), std::string::npos) << Shown(excluded);
}

// The console configuration file and the common configuration's two
// policies as the README gives them, removed again at the end (other tests
// build super rules without them).
struct ConsoleSources {
    ConsoleSources() {
        plat::CreateFolders(plat::Utf8ToUtf16(vextest::ProductDir() + "/data"));
        vextest::WriteFile(vextest::ProductDir() + "/data/smart.dat",
                           "[info]\r\nsev=10.9.9.9:443\r\nap_list=10.0.0.5|ap.example.test\r\n");
        plat::CreateFolders(plat::Utf8ToUtf16(vextest::ConfigDir()));
        // The pieces are joined by the compiler, so each setting is a single line of the file. The
        // line breaks stand in ordinary literals between them, because \n inside a raw string
        // would remain a backslash and an n.
        vextest::WriteFile(
            vextest::ConfigDir() + "/commonconfig.ini",
            "[base]\n"
            R"(edge_service.edge_list=[{"edge":{"value":"10.0.0.1"},"port":{"value":"443"},"priority":"normal"},)"
            R"({"edge":{"value":"10.0.0.2"},"port":{"value":"80"},"priority":"preferred"},)"
            R"({"edge":{"value":"edge.example.test"},"port":{"value":"8443"},"priority":"alternative"}])"
            "\n"
            R"(white_list_setting.network_access_white_list=[{"type":"0","remote_address":"10.1.1.1"},)"
            R"({"type":"1","remote_address":"www.example.test"}])"
            "\n");
    }
    // Runs also when a failed ASSERT leaves the test early. The data folder is removed with its
    // contents, while the common configuration stays behind as an empty file.
    ~ConsoleSources() {
        plat::RemoveTree(plat::Utf8ToUtf16(vextest::ProductDir() + "/data"));
        vextest::WriteFile(vextest::ConfigDir() + "/commonconfig.ini", "");
    }
};

// console-hosts --json is one object whose hosts are the entries of the
// text the library wrote, and whose result agrees with the exit code; the
// hosts come from both policies and the console configuration file, whose
// "ap_list" (hosts joined by "|") the report keeps as one entry.
TEST(ToolJson, ConsoleHostsIsOneObject) {
    // Has to be a named object: a temporary would be destroyed at the end of this statement, and
    // its files would be gone before the tool runs.
    const ConsoleSources sources;
    const std::string lib = LibraryCopy("console-hosts");
    const ToolRun plain = Tool({"--library-dir", lib, "console-hosts"});
    const ToolRun run = Tool({"--library-dir", lib, "console-hosts", "--json"});
    EXPECT_EQ(run.code, plain.code) << Shown(run);
    rapidjson::Document report;
    report.Parse(run.out.c_str());
    ASSERT_FALSE(report.HasParseError()) << run.out;
    ASSERT_TRUE(report["hosts"].IsArray()) << run.out;
    std::string joined;
    std::vector<std::string> hosts;
    // Rebuilds the library's text from the JSON list by adding ";" after every host, the last one
    // included. A host that was split, dropped or changed in the report makes the two differ.
    for (const auto& host : report["hosts"].GetArray()) {
        hosts.push_back(host.GetString());
        joined += hosts.back() + ";";
    }
    EXPECT_EQ(joined, report["text"].GetString());
    EXPECT_EQ(plain.out, joined + "\n") << Shown(plain);
    // `complete` and the exit code must tell the same story. Which of the two outcomes occurs is
    // left open, as the test does not depend on it.
    EXPECT_EQ(report["complete"].GetBool(), run.code == 0) << run.out;
    EXPECT_EQ(std::string(report["result"].GetString()).rfind("0x", 0), 0u) << run.out;
    // Edges appear as host:port, whatever their priority, and the addresses of the white-list
    // policy without a port. The last two come from smart.dat.
    for (const char* expected : {"10.0.0.1:443", "10.0.0.2:80", "edge.example.test:8443", "10.1.1.1", "www.example.test",
                                 "10.9.9.9:443", "10.0.0.5|ap.example.test"})
        EXPECT_NE(std::find(hosts.begin(), hosts.end(), expected), hosts.end()) << expected << "\n" << run.out;
    EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end())) << run.out;
}

// driver install, update and uninstall --json: one object each, what the
// table says; a second uninstall blames no missing installer.
TEST(ToolJson, DriverStepsAreOneObjectEach) {
    if (DeviceOpens()) GTEST_SKIP() << "a driver answers here already";
    // `armed` is kept as text because the report has three values for it: null, true and false.
    struct Step {
        const char* action;
        bool opens;
        const char* armed;  // "null", "true"
    };
    // The steps build on each other: update needs the driver that install brought up, and
    // uninstall takes it away again for the tests after this one. Only update is expected to
    // report that the driver was armed.
    for (const Step& step : {Step{"install", true, "null"}, Step{"update", true, "true"},
                             Step{"uninstall", false, "null"}}) {
        SCOPED_TRACE(step.action);
        const ToolRun run = Tool({"driver", step.action, "--json"});
        EXPECT_EQ(run.code, 0u) << Shown(run);
        rapidjson::Document report;
        report.Parse(run.out.c_str());
        ASSERT_FALSE(report.HasParseError()) << run.out;
        EXPECT_STREQ(report["action"].GetString(), step.action);
        // The text gives seven of the eight digits, so small non-negative results such as
        // 0x00000001 pass as well as zero, while a failure code with its high bit set does not.
        EXPECT_EQ(std::string(report["result"].GetString()).rfind("0x0000000", 0), 0u) << run.out;
        EXPECT_EQ(report["opens"].GetBool(), step.opens) << run.out;
        EXPECT_EQ(DeviceOpens(), step.opens);
        // The null test comes first because GetBool on a null value is an assertion failure in
        // rapidjson.
        EXPECT_EQ(report["armed"].IsNull() ? "null" : report["armed"].GetBool() ? "true" : "false",
                  std::string(step.armed))
            << run.out;
        EXPECT_TRUE(report["problem"].IsNull()) << run.out;
    }
    const ToolRun again = Tool({"driver", "uninstall", "--json"});
    rapidjson::Document report;
    report.Parse(again.out.c_str());
    ASSERT_FALSE(report.HasParseError()) << Shown(again);
    EXPECT_FALSE(report["opens"].GetBool());
    EXPECT_EQ(again.err.find("no installer"), std::string::npos) << Shown(again);
    // As in the plain form, either outcome is accepted, but `problem` has to agree with the exit
    // code: a text when it is not 0, null when it is.
    if (again.code != 0) {
        ASSERT_TRUE(report["problem"].IsString()) << again.out;
        EXPECT_NE(std::string(report["problem"].GetString()).find("the driver was not installed"), std::string::npos)
            << again.out;
    } else {
        EXPECT_TRUE(report["problem"].IsNull()) << again.out;
    }
}

// --- another account's folders and objects -----------------------------------

// A folder or object that another account owns is named, with its owner,
// instead of "another process holds the control object" or "the driver is
// not running".  POSIX: the named-object and device folders given to
// nobody (VEX_NAMESPACE_DIR, VEX_DEVICE_DIR), and root's own folder open to
// everyone's writes; Win32: the instance guard made first with another
// owner (Everyone).
TEST(ToolAccess, AFolderOfAnotherAccountIsNamed) {
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    std::vector<Case> cases;
    // Explanations that would send the operator the wrong way. None of them may stand beside the
    // true one, which is why they are searched for in every run below.
    const char* const wrongs[] = {"another process holds", "already exist", "not running", "is missing"};
#ifndef _WIN32
    // Giving files to another user needs rights that an ordinary account lacks, so the test is
    // skipped where that is not possible.
    if (const char* why = vextest::OtherAccountUnavailable()) GTEST_SKIP() << why;
    const std::string base = plat::MakeTempFolder("vexnf-access");
    const std::string ns = base + "/ns", dev = base + "/dev", open = base + "/open";
    for (const std::string& folder : {ns, dev, open}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    ASSERT_EQ(chown(ns.c_str(), vextest::kOtherUid, vextest::kOtherGid), 0);
    ASSERT_EQ(chown(dev.c_str(), vextest::kOtherUid, vextest::kOtherGid), 0);
    // Set with chmod and not through mkdir, whose mode is reduced by the umask. This folder still
    // belongs to the test's account, so its mode is the only thing wrong with it.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    // The tool inherits this process's environment, so the folders are switched here for each run.
    // The old values are kept to be put back for the tests that follow.
    const std::string savedNs = plat::GetEnv("VEX_NAMESPACE_DIR"), savedDev = plat::GetEnv("VEX_DEVICE_DIR");
    plat::SetEnv("VEX_NAMESPACE_DIR", ns);
    plat::SetEnv("VEX_DEVICE_DIR", dev);
    // Another account's folder: removed, or another named, never "run
    // vexnfctl as that account" (that account could be anyone's).
    const std::string guard = "permission denied: the folder " + ns +
                              " belongs to uid 65534: this account cannot take the control object's instance guard; "
                              "remove it (it belongs to uid 65534) or name a private folder with VEX_NAMESPACE_DIR";
    const std::string device = "permission denied: the folder " + dev +
                               " belongs to uid 65534: this account cannot open the filter device \\\\.\\VexEntBw; "
                               "remove it (it belongs to uid 65534) or name a private folder with VEX_DEVICE_DIR";
    // The expected text follows from what each command touches first: set and console-hosts need
    // the instance guard, watch the rule-state objects in the same folder, and the others go to
    // the device. For clear this shows again that it does not need the guard.
    cases = {
        {{"set", "fw.module", Sample("fw.module.json")}, guard},
        {{"console-hosts"}, guard},
        {{"watch", "--timeout", "1"},
         "permission denied: the folder " + ns + " belongs to uid 65534: this account cannot open the rule-state objects"},
        {{"show", "--driver"}, device},
        {{"driver", "status"}, device},
        {{"clear"}, device},
    };
#else
    PSECURITY_DESCRIPTOR foreign = nullptr;
    // The descriptor makes Everyone the owner and gives Everyone full access. So it is the foreign
    // owner that must be refused, not a lack of rights to open the object.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:WDD:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                     &foreign, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, foreign, FALSE};
    // The system keeps its own copy of the descriptor, which can be freed right after. The handle
    // stays open until the end of the test, because the mutex vanishes with its last handle.
    HANDLE planted = CreateMutexW(&attributes, FALSE, L"" VEX_INSTANCE_GUARD_NAME);
    LocalFree(foreign);
    if (!planted) GTEST_SKIP() << "this system does not let an object be given another owner";
    const std::string guard = "permission denied: the object " VEX_INSTANCE_GUARD_NAME
                              " belongs to S-1-1-0: this account cannot take the control object's instance guard";
    cases = {{{"set", "fw.module", Sample("fw.module.json")}, guard}, {{"console-hosts"}, guard}};
#endif
    const std::string lib = LibraryCopy("access");
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--library-dir", lib};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = Tool(args);
        EXPECT_EQ(run.code, 1u) << Shown(run);
        EXPECT_NE(run.err.find("vexnfctl: " + c.said), std::string::npos) << Shown(run);
        for (const char* wrong : wrongs) EXPECT_EQ(run.err.find(wrong), std::string::npos) << wrong << "\n" << Shown(run);
    }
#ifndef _WIN32
    // The named objects' folder this account's, the device folder nobody's:
    // the control object is made, and the driver is said to be refused, not
    // missing.
    const std::string own = base + "/own";
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    plat::SetEnv("VEX_NAMESPACE_DIR", own);
    // With the guard now obtainable the command gets as far as the device, whose folder is still
    // the other account's. Nor may it report a failed installation, since the driver is refused
    // and not absent.
    const ToolRun refused = Tool({"--library-dir", lib, "set", "fw.module", Sample("fw.module.json")});
    EXPECT_NE(refused.err.find("vexnfctl: " + device), std::string::npos) << Shown(refused);
    for (const char* wrong : wrongs) EXPECT_EQ(refused.err.find(wrong), std::string::npos) << wrong << "\n" << Shown(refused);
    EXPECT_EQ(refused.err.find("installing it failed"), std::string::npos) << Shown(refused);
    // root's own folder, open to everyone's writes: not the owner, the mode.
    plat::SetEnv("VEX_NAMESPACE_DIR", open);
    const ToolRun run = Tool({"--library-dir", lib, "set", "fw.module", Sample("fw.module.json")});
    // Having the right owner is not enough: a folder that others can write to is refused too. Here
    // the advice is to close it, which its owner is able to do.
    EXPECT_EQ(run.code, 1u) << Shown(run);
    EXPECT_NE(run.err.find("permission denied: the folder " + open +
                           " belongs to root (uid 0) and others may write to it (mode 0777): this account cannot take "
                           "the control object's instance guard; close it to others' writes"),
              std::string::npos)
        << Shown(run);
    // Another account's folder open to everyone's writes: closing it is
    // not this account's to do.
    ASSERT_EQ(chown(open.c_str(), vextest::kOtherUid, vextest::kOtherGid), 0);
    const ToolRun foreign = Tool({"--library-dir", lib, "set", "fw.module", Sample("fw.module.json")});
    EXPECT_NE(foreign.err.find("permission denied: the folder " + open +
                               " belongs to uid 65534 and others may write to it (mode 0777): this account cannot "
                               "take the control object's instance guard; remove it (it belongs to uid 65534) or "
                               "name a private folder with VEX_NAMESPACE_DIR"),
              std::string::npos)
        << Shown(foreign);
    EXPECT_EQ(foreign.err.find("chmod"), std::string::npos) << Shown(foreign);
    // A link of another account in the folder's place: removed, not acted
    // on as that account.
    const std::string linked = base + "/linked";
    ASSERT_EQ(symlink(own.c_str(), linked.c_str()), 0);
    // lchown changes the link itself and leaves its target alone. The target is the folder that
    // was accepted above, so the link and its owner are the only reason for the refusal.
    ASSERT_EQ(lchown(linked.c_str(), vextest::kOtherUid, vextest::kOtherGid), 0);
    plat::SetEnv("VEX_NAMESPACE_DIR", linked);
    const ToolRun link = Tool({"--library-dir", lib, "set", "fw.module", Sample("fw.module.json")});
    EXPECT_NE(link.err.find("permission denied: the folder " + linked +
                            " is a link, owned by uid 65534: this account cannot take the control object's instance "
                            "guard; remove it (it belongs to uid 65534) or name a private folder with "
                            "VEX_NAMESPACE_DIR"),
              std::string::npos)
        << Shown(link);
    EXPECT_EQ(link.err.find("as that account"), std::string::npos) << Shown(link);
    // Put back before the last run, which is about the cache file: with the folders above still in
    // force, the tool could be refused for those instead.
    plat::SetEnv("VEX_NAMESPACE_DIR", savedNs);
    plat::SetEnv("VEX_DEVICE_DIR", savedDev);
    plat::RemoveTree(plat::Utf8ToUtf16(base));
    // A cache file of another owner is named with its owner.
    const std::string cache = lib + "/nf_rules_cache";
    // The content is a valid rule file on purpose. What keeps its rules from being restored can
    // then only be the owner, and the message must name that owner instead of calling the file
    // corrupt.
    vextest::WriteFile(cache, vextest::ReadFile(Sample("fw.module.json")));
    ASSERT_EQ(chown(cache.c_str(), vextest::kOtherUid, vextest::kOtherGid), 0);
    const ToolRun shown = Tool({"--library-dir", lib, "show"});
    EXPECT_EQ(shown.code, 1u) << Shown(shown);
    EXPECT_NE(shown.err.find("vexnfctl: permission denied: " + cache +
                             " is owned by uid 65534: its normal rules were not restored"),
              std::string::npos)
        << Shown(shown);
#else
    CloseHandle(planted);
#endif
}

}  // namespace
