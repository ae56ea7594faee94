// vexnfctl status: the driver's rules against the merge of the cache files,
// the rule-state objects, the holder of the control object and the log's
// last problems; and the smaller promises of the tool's commands.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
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
        void (*change)(const std::string& lib);
        uint32_t code;
        std::vector<std::string> lines;  // in standard output
        std::vector<Difference> differences;
    };
    const Step steps[] = {
        {"both cached",
         {},
         nullptr,
         0,
         {"driver: the device \\\\.\\VexEntBw opens\n", "  holds 5 rules (super.module 2, fw.module 3)\n",
          "driver and cache: agree"},
         {}},
        // Set without the cache flag: the driver holds rule 9001, the cache
        // fw.module's three.
        {"set without --cache",
         {"set", "fw.module", Sample("with-mistakes.json"), "--partial"},
         nullptr,
         1,
         {"  holds 3 rules (super.module 2, fw.module 1)\n", "driver and cache: differ in 1 module\n",
          "  fw.module: 1 rule only in the driver (ID 9001), 3 rules only in the cache (ID 1001,1002,1003)\n"},
         {{"fw.module", {9001}, {1001, 1002, 1003}, false}}},
        {"cleared",
         {"clear"},
         nullptr,
         1,
         {"  holds 0 rules\n", "driver and cache: differ in 2 modules\n",
          "  super.module: 2 rules only in the cache (ID 7001,7002)\n",
          "  fw.module: 3 rules only in the cache (ID 1001,1002,1003)\n"},
         {{"super.module", {}, {7001, 7002}, false}, {"fw.module", {}, {1001, 1002, 1003}, false}}},
        // A new control object arms the driver from the cache again.
        {"re-armed",
         {"set", "netoutmgr.module", Sample("netoutmgr.white-list.json"), "--white-list", "--cache"},
         nullptr,
         0,
         {"driver and cache: agree"},
         {}},
        {"another order",
         {},
         [](const std::string& lib) { ReverseCachedRules(lib + "/nf_rules_cache"); },
         1,
         {"  fw.module: the same rules in another order\n"},
         {{"fw.module", {}, {}, true}}},
        {"a cache file that does not read",
         {},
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
            ASSERT_EQ(run.code, 0u) << Shown(run);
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
// errors, not the info lines or the writer's size lines).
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
    lines += "2027-01-05 04:00:00.002 35 a problem of the status test 4711\n";
    vextest::WriteFile(log, lines);
    const ToolRun text = Tool({"--library-dir", lib, "status"});
    EXPECT_NE(text.out.find("control object: held by another process\n"), std::string::npos) << Shown(text);
    EXPECT_NE(text.out.find("rule-state objects: exist\n"), std::string::npos) << Shown(text);
    EXPECT_NE(text.out.find("  2027-01-05 04:00:00.002 35 a problem of the status test 4711\n"), std::string::npos)
        << Shown(text);
    EXPECT_EQ(text.out.find("an info line of the status test"), std::string::npos) << Shown(text);
    EXPECT_EQ(text.out.find("SerializeFilterRule 4242"), std::string::npos) << Shown(text);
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

}  // namespace
