// vexnfctl status: the driver's rules against the merge of the cache files,
// the rule-state objects, the holder of the control object and the log's
// last problems; and the smaller promises of the tool's commands.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "driver/device_channel.h"
#include "nfdrv_interface.h"
#include "platform/device.h"
#include "json/json_rules.h"
#include "persist/rule_notify.h"
#include "platform/testplat.h"
#include "support/child_host.h"
#include "support/test_env.h"
#include "tools/tool_run.h"

namespace {

using namespace tooltest;

rapidjson::Document Json(const ToolRun& run) {
    rapidjson::Document document;
    document.Parse(run.out.c_str());
    EXPECT_FALSE(document.HasParseError()) << Shown(run);
    EXPECT_TRUE(document.IsObject()) << Shown(run);
    return document;
}

std::vector<uint32_t> Ids(const rapidjson::Value& array) {
    std::vector<uint32_t> ids;
    for (const auto& id : array.GetArray()) ids.push_back(id.GetUint());
    return ids;
}

// The cache's fw.module rules in reverse order, the driver's as they were
// set: the same rules, another order.
void ReverseCachedRules(const std::string& cache) {
    vex::RuleArray rules;
    ASSERT_EQ(vex::RulesFromJsonText(vextest::ReadFile(cache).c_str(), &rules), VEX_S_OK);
    std::reverse(rules.Rules.begin(), rules.Rules.end());
    std::string text;
    ASSERT_EQ(vex::RulesToJsonText(&rules, &text), VEX_S_OK);
    vextest::WriteFile(cache, text);
}

// Each step changes the driver or the cache files; status then says whether
// the driver holds exactly what a new control object restores, and per
// module what differs, by rule ID; its exit code and its JSON say the same.
TEST_F(DriverFixture, StatusComparesTheDriverWithTheCacheFiles) {
    const std::string lib = LibraryCopy("status");
    ASSERT_EQ(Tool({"--library-dir", lib, "set", "fw.module", Sample("fw.module.json"), "--cache"}).code, 0u);
    ASSERT_EQ(Tool({"--library-dir", lib, "set", "netoutmgr.module", Sample("netoutmgr.white-list.json"),
                    "--white-list", "--cache"})
                  .code,
              0u);
    struct Difference {
        std::string module;
        std::vector<uint32_t> onlyDriver, onlyCache;
        bool order;
    };
    struct Step {
        const char* name;
        std::vector<std::string> command;  // the tool's, run first; empty: none
        uint32_t commandCode;
        void (*change)(const std::string& lib);
        uint32_t code;
        std::vector<std::string> lines;  // in standard output
        std::vector<Difference> differences;
    };
    const Step steps[] = {
        {"both cached",
         {},
         0,
         nullptr,
         0,
         {"driver: the device \\\\.\\VexEntBw opens\n", "  holds 5 rules (super.module 2, fw.module 3)\n",
          "driver and cache: agree"},
         {}},
        // Set without the cache flag: the driver holds rule 9001, the cache
        // fw.module's three.
        {"set without --cache",
         {"set", "fw.module", Sample("with-mistakes.json"), "--partial"},
         1,  // three rules left out
         nullptr,
         1,
         {"  holds 3 rules (super.module 2, fw.module 1)\n", "driver and cache: differ in 1 module\n",
          "  fw.module: 1 rule only in the driver (ID 9001), 3 rules only in the cache (ID 1001,1002,1003)\n"},
         {{"fw.module", {9001}, {1001, 1002, 1003}, false}}},
        {"cleared",
         {"clear"},
         0,
         nullptr,
         1,
         {"  holds 0 rules\n", "driver and cache: differ in 2 modules\n",
          "  super.module: 2 rules only in the cache (ID 7001,7002)\n",
          "  fw.module: 3 rules only in the cache (ID 1001,1002,1003)\n"},
         {{"super.module", {}, {7001, 7002}, false}, {"fw.module", {}, {1001, 1002, 1003}, false}}},
        // A new control object arms the driver from the cache again.
        {"re-armed",
         {"set", "netoutmgr.module", Sample("netoutmgr.white-list.json"), "--white-list", "--cache"},
         0,
         nullptr,
         0,
         {"driver and cache: agree"},
         {}},
        {"another order",
         {},
         0,
         [](const std::string& lib) { ReverseCachedRules(lib + "/nf_rules_cache"); },
         1,
         {"  fw.module: the same rules in another order\n"},
         {{"fw.module", {}, {}, true}}},
        {"a cache file that does not read",
         {},
         0,
         [](const std::string& lib) { vextest::WriteFile(lib + "/nf_white_list_cache", "{\"root\":"); },
         2,
         {"nf_white_list_cache does not read as a rule document\n", "driver and cache: cannot tell\n"},
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (!step.command.empty()) {
            std::vector<std::string> args = {"--library-dir", lib};
            args.insert(args.end(), step.command.begin(), step.command.end());
            const ToolRun run = Tool(args);
            ASSERT_EQ(run.code, step.commandCode) << Shown(run);
        }
        if (step.change) step.change(lib);
        const ToolRun text = Tool({"--library-dir", lib, "status"});
        EXPECT_EQ(text.code, step.code) << Shown(text);
        for (const std::string& line : step.lines) EXPECT_NE(text.out.find(line), std::string::npos) << line << Shown(text);
        const ToolRun json = Tool({"--library-dir", lib, "status", "--json"});
        EXPECT_EQ(json.code, step.code) << Shown(json);
        const rapidjson::Document report = Json(json);
        if (!report.IsObject()) continue;
        EXPECT_TRUE(report["opens"].GetBool());
        if (step.code == 2) {
            EXPECT_TRUE(report["agree"].IsNull()) << json.out;
            EXPECT_TRUE(report["cacheProblem"].IsString()) << json.out;
            continue;
        }
        EXPECT_EQ(report["agree"].GetBool(), step.code == 0) << json.out;
        ASSERT_EQ(report["differences"].Size(), step.differences.size()) << json.out;
        for (size_t i = 0; i < step.differences.size(); ++i) {
            const rapidjson::Value& got = report["differences"][static_cast<rapidjson::SizeType>(i)];
            EXPECT_EQ(got["module"].GetString(), step.differences[i].module);
            EXPECT_EQ(Ids(got["onlyInDriver"]), step.differences[i].onlyDriver) << json.out;
            EXPECT_EQ(Ids(got["onlyInCache"]), step.differences[i].onlyCache) << json.out;
            EXPECT_EQ(got["otherOrder"].GetBool(), step.differences[i].order) << json.out;
        }
    }
}

// The objects and the holder: a control object held by another process, the
// rule-state objects it made, and the log's last problems (warnings and
// errors, not the info lines, the writer's size lines or the answers to
// size queries).
TEST_F(DriverFixture, StatusNamesTheHolderTheObjectsAndTheLogsProblems) {
    const std::string lib = LibraryCopy("status-held");
    const std::string log = vextest::ProductDir() + "/log/module.vexnfdrvctrlIO.log";
    plat::CreateFolders(plat::Utf8ToUtf16(vextest::ProductDir() + "/log"));
    const ToolRun before = Tool({"--library-dir", lib, "status", "--json"});
    const rapidjson::Document alone = Json(before);
    ASSERT_TRUE(alone.IsObject());
    EXPECT_FALSE(alone["controlObjectHeld"].GetBool()) << before.out;

    vextest::ChildHost holder("scenario_host", "status-holder", {u"hold"});
    ASSERT_NE(holder.WaitFor("done"), "");
    std::string lines = vextest::ReadFile(log);
    lines += "2027-01-05 04:00:00.000 25 an info line of the status test\n";
    lines += "2027-01-05 04:00:00.001 35 <===SerializeFilterRule 4242\n";
    lines += "2027-01-05 04:00:00.001 35 313 set filter rules error:0x8007007a\n";
    lines += "2027-01-05 04:00:00.002 35 a problem of the status test 4711\n";
    vextest::WriteFile(log, lines);
    const ToolRun text = Tool({"--library-dir", lib, "status"});
    EXPECT_NE(text.out.find("control object: held by another process\n"), std::string::npos) << Shown(text);
    EXPECT_NE(text.out.find("rule-state objects: exist\n"), std::string::npos) << Shown(text);
    EXPECT_NE(text.out.find("  2027-01-05 04:00:00.002 35 a problem of the status test 4711\n"), std::string::npos)
        << Shown(text);
    EXPECT_EQ(text.out.find("an info line of the status test"), std::string::npos) << Shown(text);
    EXPECT_EQ(text.out.find("SerializeFilterRule 4242"), std::string::npos) << Shown(text);
    EXPECT_EQ(text.out.find("error:0x8007007a"), std::string::npos) << Shown(text);
    const ToolRun json = Tool({"--library-dir", lib, "status", "--json"});
    const rapidjson::Document report = Json(json);
    ASSERT_TRUE(report.IsObject());
    EXPECT_TRUE(report["controlObjectHeld"].GetBool()) << json.out;
    EXPECT_TRUE(report["ruleStateObjects"].GetBool()) << json.out;
    const rapidjson::Value& problems = report["logProblems"];
    ASSERT_GE(problems.Size(), 1u) << json.out;
    EXPECT_STREQ(problems[problems.Size() - 1].GetString(), "2027-01-05 04:00:00.002 35 a problem of the status test 4711");
    EXPECT_TRUE(holder.Kill());
}

// Without a driver status cannot tell, and says how to install one.
TEST(ToolStatus, WithoutADriverItCannotTell) {
    if (DeviceOpens()) GTEST_SKIP() << "a driver answers here already";
    const std::string lib = LibraryCopy("status-nodriver");
    const ToolRun run = Tool({"--library-dir", lib, "status"});
    EXPECT_EQ(run.code, 2u) << Shown(run);
    EXPECT_NE(run.out.find("driver: the device \\\\.\\VexEntBw does not open\n"), std::string::npos) << Shown(run);
    EXPECT_NE(run.out.find("vexnfctl driver install"), std::string::npos) << Shown(run);
    EXPECT_NE(run.out.find("driver and cache: cannot tell\n"), std::string::npos) << Shown(run);
    EXPECT_FALSE(DeviceOpens()) << "status installed the driver";
}

// --- the smaller promises of the commands -------------------------------------

// One rule object that passes, and one that validation refuses.
const char kGoodRule[] =
    R"({"Action":2,"Direction":2,"Ethernet":2048,"Protocol":6,"ID":4242,"Macs":[],)"
    R"("IPs":[{"ipv4AddrLow":"10.1.2.3","ipv4AddrHigh":"10.1.2.9"}],)"
    R"("Ports":[{"localPortLow":65536,"localPortHigh":65536,"remotePortLow":22,"remotePortHigh":22}],)"
    R"("Payloads":[],"DomainsList":[]})";
std::string BadRule() {
    std::string rule = kGoodRule;
    rule.replace(rule.find("\"Action\":2"), 10, "\"Action\":3");
    return rule;
}

// The counts of a file said the way one says them: no "0 that pass", no
// "1 of 1 rules".
TEST(ToolWords, CountsReadAsSentences) {
    const std::string good = kGoodRule, bad = BadRule();
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> command;  // FILE is added at the end
        uint32_t code;
        std::string said;
    };
    const Case cases[] = {
        {"none", "[]", {"check"}, 0, "the file holds no rules: set would empty the module"},
        {"one", "[" + good + "]", {"check"}, 0, "its one rule passes: set would apply it\n"},
        {"one-bad", "[" + bad + "]", {"check"}, 1, "its one rule does not pass: set would apply nothing\n"},
        {"two-bad", "[" + bad + "," + bad + "]", {"check"}, 1, "none of its 2 rules passes: set would apply nothing"},
        {"one-of-two", "[" + good + "," + bad + "]", {"check"}, 1, "1 of 2 rules passes: set would apply nothing"},
        {"set-two-bad", "[" + bad + "," + bad + "]", {"set", "fw.module"}, 1,
         "nothing applied: none of its 2 rules passes (fix the file)\n"},
        {"set-one-of-two", "[" + good + "," + bad + "]", {"set", "fw.module"}, 1,
         "nothing applied: 1 of 2 rules passes (fix the file, or --partial applies the one that passes)\n"},
        {"encode-two-bad", "[" + bad + "," + bad + "]", {"encode", "-o", InProduct("words.bin")}, 1,
         "nothing written: none of its 2 rules passes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = InProduct(std::string("words-") + c.name + ".json");
        vextest::WriteFile(file, c.text);
        std::vector<std::string> args = c.command;
        args.push_back(file);
        const ToolRun run = Tool(args);
        EXPECT_EQ(run.code, c.code) << Shown(run);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << Shown(run);
        for (const char* wrong : {" 0 that pass", "1 of 1 rules", "rules pass: set would apply nothing"})
            EXPECT_EQ(run.err.find(wrong), std::string::npos) << wrong << "\n" << Shown(run);
    }
}

// Rules left out are a failure also where the command went on: decode
// prints the rest, encode --partial writes the rest.
TEST(ToolCodec, RulesLeftOutFailAndEncodeReportsAsJson) {
    const ToolRun whole = Tool({"decode", Sample("fw.module.json")});
    EXPECT_EQ(whole.code, 0u) << Shown(whole);
    const ToolRun decoded = Tool({"decode", Sample("with-mistakes.json")});
    EXPECT_EQ(decoded.code, 1u) << Shown(decoded);
    EXPECT_NE(decoded.err.find("rule 3 left out: IPs[0].ipv4AddrHigh: missing"), std::string::npos) << Shown(decoded);

    struct Case {
        std::string file;
        bool partial;
        uint32_t code;
        bool written;
        uint64_t blocks, problems;
    };
    const Case cases[] = {
        {Sample("fw.module.json"), false, 0, true, 3, 0},
        {Sample("with-mistakes.json"), false, 1, false, 0, 3},
        {Sample("with-mistakes.json"), true, 1, true, 1, 3},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + (c.partial ? " --partial" : ""));
        const std::string out = InProduct("encoded-" + std::to_string(++round) + ".bin");
        std::vector<std::string> args = {"encode", c.file, "-o", out, "--json"};
        if (c.partial) args.push_back("--partial");
        const ToolRun run = Tool(args);
        EXPECT_EQ(run.code, c.code) << Shown(run);
        const rapidjson::Document report = Json(run);
        if (!report.IsObject()) continue;
        EXPECT_EQ(report["written"].GetBool(), c.written) << run.out;
        EXPECT_EQ(report["blocks"].GetUint64(), c.blocks) << run.out;
        EXPECT_EQ(report["problems"].Size(), c.problems) << run.out;
        EXPECT_EQ(report["passed"].GetUint64(), c.code == 0 ? 3u : 1u) << run.out;
        EXPECT_EQ(plat::FileExists(plat::Utf8ToUtf16(out)), c.written);
        if (c.written) {
            EXPECT_EQ(report["bytes"].GetUint64(), vextest::ReadFile(out).size()) << run.out;
        }
    }
}

// With --json a failure before the command's report is one object on
// standard output, naming the problem the operator reads on standard error.
TEST(ToolJson, ErrorsAreOneObjectToo) {
    struct Case {
        std::vector<std::string> args;
        uint32_t code;
        std::string problem;
    };
    const Case cases[] = {
        {{"--json", "frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"show", "Fw.module", "--json"}, 2, "unknown module \"Fw.module\""},
        {{"check", InProduct("missing.json"), "--json"}, 2, "missing.json: no such file"},
        {{"decode", InProduct("missing.json"), "--json"}, 2, "missing.json: no such file"},
        {{"show", "--json", "--dump"}, 2, "excludes"},
        {{"status", "--json", "--bogus"}, 2, "--bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ToolRun run = Tool(c.args);
        EXPECT_EQ(run.code, c.code) << Shown(run);
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << Shown(run);
        const rapidjson::Document report = Json(run);
        if (!report.IsObject()) continue;
        EXPECT_EQ(report["exit"].GetUint(), c.code);
        ASSERT_TRUE(report["problem"].IsString()) << run.out;
        EXPECT_NE(std::string(report["problem"].GetString()).find(c.problem), std::string::npos) << run.out;
        EXPECT_GE(report["problems"].Size(), 1u);
    }
    // Without --json, standard output stays empty.
    const ToolRun plain = Tool({"show", "Fw.module"});
    EXPECT_EQ(plain.out, "") << Shown(plain);
}

// The command line: "--wait 5" with a space, a relative --library-dir taken
// from the current folder, a path that begins with "/" (the Windows build
// too) a file and no option.
TEST(ToolUsage, WaitWithASpaceRelativeFoldersAndSlashPaths) {
    const ToolRun spaced = Tool({"--wait", "5", "check", Sample("fw.module.json")});
    EXPECT_EQ(spaced.code, 0u) << Shown(spaced);
    EXPECT_EQ(spaced.err.find("unknown command"), std::string::npos) << Shown(spaced);

    LibraryCopy("relative-lib");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::u8path(vextest::ProductDir()));
    const ToolRun relative = Tool({"--library-dir", "relative-lib", "status"});
    std::filesystem::current_path(before);
    std::string out = relative.out;
    std::replace(out.begin(), out.end(), '\\', '/');
    std::string whole = vextest::ProductDir() + "/relative-lib/";
    std::replace(whole.begin(), whole.end(), '\\', '/');
    EXPECT_NE(out.find("(" + whole + ")"), std::string::npos) << whole << "\n" << Shown(relative);

    // The samples by their Unix path: under Wine, Z: (the current drive)
    // is the Unix root.
    const ToolRun slash = Tool({"check", VEX_SAMPLES_DIR "/fw.module.json"});
    EXPECT_EQ(slash.code, 0u) << Shown(slash);
    EXPECT_EQ(slash.err.find("required"), std::string::npos) << Shown(slash);
}

// show --driver --json names each rule's module and table, as show --json
// does for the cache: the driver holds every white-list rule as the super
// module's.
TEST_F(DriverFixture, DriverDocumentNamesModuleAndTable) {
    const std::string lib = LibraryCopy("driver-json");
    // Cached: the next command's control object restores it.
    ASSERT_EQ(Tool({"--library-dir", lib, "set", "netoutmgr.module", Sample("netoutmgr.white-list.json"),
                    "--white-list", "--cache"})
                  .code,
              0u);
    ASSERT_EQ(Tool({"--library-dir", lib, "set", "fw.module", Sample("fw.module.json")}).code, 0u);
    const ToolRun run = Tool({"--library-dir", lib, "show", "--driver", "--json"});
    ASSERT_EQ(run.code, 0u) << Shown(run);
    const rapidjson::Document document = Json(run);
    ASSERT_TRUE(document.IsObject());
    const rapidjson::Value& rules = document["root"]["NetFilterCtrl"]["Call"]["Rules"];
    ASSERT_EQ(rules.Size(), 5u) << run.out;
    const char* expected[][2] = {{"super.module", "white list"}, {"super.module", "white list"},
                                 {"fw.module", "normal"},        {"fw.module", "normal"},
                                 {"fw.module", "normal"}};
    for (rapidjson::SizeType i = 0; i < rules.Size(); ++i) {
        ASSERT_TRUE(rules[i].HasMember("module") && rules[i].HasMember("table")) << run.out;
        EXPECT_STREQ(rules[i]["module"].GetString(), expected[i][0]) << i;
        EXPECT_STREQ(rules[i]["table"].GetString(), expected[i][1]) << i;
    }
}

// How often the library said that the control object is held, in its
// debugger output.
size_t HeldMessages() {
    const std::string text = vextest::ReadFile(vextest::ProductDir() + "/debug-output.txt");
    size_t count = 0;
    for (size_t at = text.find("already exist"); at != std::string::npos; at = text.find("already exist", at + 1))
        ++count;
    return count;
}

// While --wait waits for another holder, the tool says so once, in its own
// words; the library's message per attempt does not come.
TEST_F(DriverFixture, WaitingSaysSoOnce) {
    vextest::ChildHost holder("scenario_host", "wait-holder", {u"hold"});
    ASSERT_NE(holder.WaitFor("done"), "");
    const std::string lib = LibraryCopy("waiting");
    const size_t said = HeldMessages();
    const ToolRun run = Tool({"--library-dir", lib, "--wait", "1", "set", "fw.module", Sample("fw.module.json")});
    EXPECT_EQ(run.code, 1u) << Shown(run);
    EXPECT_NE(run.err.find("another process holds the control object: waiting up to 1 s for it"), std::string::npos)
        << Shown(run);
    EXPECT_EQ(HeldMessages(), said) << "the library's message came while the tool waited";
    const std::string err = run.err;
    EXPECT_EQ(err.find("waiting up to"), err.rfind("waiting up to")) << Shown(run);
    EXPECT_TRUE(holder.Kill());
}

// A new control object whose push the driver refuses while its device
// opens: the tool does not say that it sent the cache files' rules.  The
// daemon refuses requests beyond its bytes in flight; the kernel image has
// no such bound.
#ifndef _WIN32
TEST(ToolRestore, APushThatFailedIsNotCalledSent) {
    if (DeviceOpens()) GTEST_SKIP() << "a driver answers here already";
    drvtest::Daemon driver;
    plat::SetEnv("VEXNFDRV_MAX_IN_FLIGHT", "64");
    const bool started = driver.Start();
    plat::SetEnv("VEXNFDRV_MAX_IN_FLIGHT", "");
    ASSERT_TRUE(started);
    const std::string lib = LibraryCopy("push-refused");
    vextest::WriteFile(lib + "/nf_rules_cache", vextest::ReadFile(Sample("fw.module.json")));
    const ToolRun run = Tool({"--library-dir", lib, "set", "ips.module", "--empty"});
    EXPECT_NE(run.err.find("the new control object restored 3 rules of 1 module from the cache; "), std::string::npos)
        << Shown(run);
    EXPECT_EQ(run.err.find("and sent them to the driver"), std::string::npos) << Shown(run);
    EXPECT_TRUE(DeviceOpens());
}
#endif

// --- watch ---------------------------------------------------------------------

// A watcher started in a process of its own, its output in files.
class Watcher {
public:
    Watcher(const std::string& name, const std::vector<std::string>& args) : base_(InProduct(name)) {
        std::vector<std::u16string> argv = {plat::Utf8ToUtf16(ProgramFolder() + "/vexnfctl" + kExe), u"watch"};
        for (const std::string& a : args) argv.push_back(plat::Utf8ToUtf16(a));
        process_ = plat::SpawnProcessToFiles(argv, plat::Utf8ToUtf16(base_ + ".out"), plat::Utf8ToUtf16(base_ + ".err"));
        EXPECT_NE(process_, nullptr);
    }
    ~Watcher() {
        if (!process_) return;
        uint32_t code = 0;
        plat::KillProcess(process_);
        plat::WaitProcess(process_, 30000, &code);
        plat::CloseProcess(process_);
    }
    std::string Out() const { return Printed(base_ + ".out"); }
    std::string Err() const { return Printed(base_ + ".err"); }
    // Waits up to a minute for `text` in standard error (or output).
    bool Said(const std::string& text, bool out = false) const {
        for (int i = 0; i < 6000; ++i) {
            if ((out ? Out() : Err()).find(text) != std::string::npos) return true;
            plat::Sleep(10);
        }
        return false;
    }
    // Waits for its end; its exit code (99 when it did not end).
    uint32_t End() {
        uint32_t code = 99;
        if (!plat::WaitProcess(process_, 120000, &code)) return 99;
        plat::CloseProcess(process_);
        process_ = nullptr;
        return code;
    }

private:
    std::string base_;
    plat::Process process_ = nullptr;
};

// A watcher that starts before the rule-state objects exist says once that
// the changes made until then are not seen, and when the objects appear;
// from then on it holds them: a change made after their maker let them go
// is seen too.
TEST(ToolWatch, SaysWhatItMissesAndKeepsTheObjects) {
    Watcher watcher("watch-appear-twice", {"--count", "2", "--timeout", "120"});
    ASSERT_TRUE(watcher.Said("do not exist yet")) << watcher.Err();
    EXPECT_NE(watcher.Err().find("changes made before they exist are not seen"), std::string::npos) << watcher.Err();
    auto objects = std::make_unique<vex::RuleChangeNotifier>();
    ASSERT_EQ(objects->CreateRuleStateObjects(), VEX_S_OK);
    ASSERT_EQ(objects->AnnounceRuleChange(u"ips.module", 0), VEX_S_OK);
    ASSERT_TRUE(watcher.Said("  ips.module  normal", true)) << watcher.Out();
    EXPECT_NE(watcher.Err().find("the rule-state objects appeared"), std::string::npos) << watcher.Err();
    objects.reset();
    vex::RuleChangeNotifier again;
    ASSERT_EQ(again.CreateRuleStateObjects(), VEX_S_OK);
    ASSERT_EQ(again.AnnounceRuleChange(u"fw.module", 0), VEX_S_OK);
    EXPECT_EQ(watcher.End(), 0u) << watcher.Err();
    const std::vector<std::string> lines = Lines(InProduct("watch-appear-twice.out"));
    ASSERT_EQ(lines.size(), 2u) << watcher.Out();
    EXPECT_NE(lines[1].find("fw.module  normal"), std::string::npos) << lines[1];
    const std::string err = watcher.Err();
    EXPECT_EQ(err.find("not seen"), err.rfind("not seen")) << "said more than once\n" << err;
}

// --diff compares with the driver's set as it is: a clear (which announces
// nothing) is shown as a change of the driver's set, and the next
// announced push of the same rules shows them all added again.
TEST_F(DriverFixture, DiffFollowsTheDriverThroughAClear) {
    const std::string lib = LibraryCopy("watch-diff");
    ASSERT_EQ(Tool({"--library-dir", lib, "set", "fw.module", Sample("fw.module.json")}).code, 0u);
    const std::string bin = InProduct("watch-diff.bin");
    ASSERT_EQ(Tool({"encode", Sample("fw.module.json"), "-o", bin}).code, 0u);
    vex::RuleChangeNotifier objects;
    ASSERT_EQ(objects.CreateRuleStateObjects(), VEX_S_OK);
    Watcher watcher("watch-diff", {"--diff", "--timeout", "120"});
    ASSERT_TRUE(watcher.Said("watching rule changes")) << watcher.Err();

    ASSERT_EQ(Tool({"--library-dir", lib, "clear"}).code, 0u);
    ASSERT_TRUE(watcher.Said("the driver's set changed without a rule change", true)) << watcher.Out();
    ASSERT_TRUE(watcher.Said("  - fw.module", true)) << watcher.Out();
    // As the library does: announce, then send the set.
    ASSERT_EQ(objects.AnnounceRuleChange(u"fw.module", 0), VEX_S_OK);
    const std::string buffer = vextest::ReadFile(bin);
    plat::OwnedDevice device(vex::OpenFilterDevice());
    ASSERT_TRUE(static_cast<bool>(device));
    uint32_t returned = 0;
    ASSERT_TRUE(plat::DeviceIoControl(device.Get(), NFDRV_IOCTL_SET_RULES, buffer.data(),
                                      static_cast<uint32_t>(buffer.size()), nullptr, 0, &returned));
    for (int i = 0; i < 6000; ++i) {
        const std::string out = watcher.Out();
        const size_t line = out.find("  fw.module  normal");
        if (line != std::string::npos && std::count(out.begin() + line, out.end(), '+') >= 3) break;
        plat::Sleep(10);
    }
    const std::string out = watcher.Out();
    const size_t line = out.find("  fw.module  normal");
    ASSERT_NE(line, std::string::npos) << out;
    for (const char* id : {"\"ID\":1001", "\"ID\":1002", "\"ID\":1003"}) {
        const size_t removed = out.find(std::string("  - fw.module ") + "{"), added = out.find(id, line);
        EXPECT_NE(removed, std::string::npos) << out;
        EXPECT_NE(added, std::string::npos) << id << "\n" << out;
        if (added != std::string::npos) {
            EXPECT_EQ(out.rfind("  + fw.module ", added) > line, true) << id << "\n" << out;
        }
    }
}

}  // namespace
