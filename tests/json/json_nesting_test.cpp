// Texts nested beyond the 64 levels a document may hold, through the
// library's readers of outside JSON: the cache file read at the creation of
// the control object, the module configuration file (slot 16) and the
// console's policy texts.  Each parse stops right after the bracket or
// brace that opens the 65th level, whatever follows it, and says so with
// that offset; 64 levels are no fault of nesting.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "component/control.h"
#include "component/module_config.h"
#include "console/policy.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "rules/module_table.h"
#include "test_env.h"

namespace {

std::string Times(const std::string& unit, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += unit;
    return text;
}

struct Case {
    const char* name;
    std::string text;
    size_t stop;  // the offset right after the 65th opening bracket or brace; 0: not too deep
};

// kObject is 5 bytes: the 65th "{" of a chain of them is at 64 * 5.
const std::string kObject = "{\"a\":";

std::vector<Case> Cases() {
    return {
        {"[ x 200000", Times("[", 200000), 65},
        {"[ x 65, then closed", Times("[", 65) + Times("]", 65), 65},
        {"[ x 65, then garbage", Times("[", 65) + "x\x01\xFF", 65},
        {"[ x 65 and nothing after", Times("[", 65), 65},
        {"{\"a\": x 100000", Times(kObject, 100000), 64 * 5 + 1},
        {"{\"a\": x 65, then [ x 1000", Times(kObject, 65) + Times("[", 1000), 64 * 5 + 1},
        {"[ x 64, then {", Times("[", 64) + "{}" + Times("]", 64), 65},
        {"[{\"a\": alternating", Times("[" + kObject, 40), 32 * 6 + 1},  // 65th opener: the [ of pair 33
        {"spaces before the 65th [", Times("[ ", 64) + "[", 64 * 2 + 1},
        {"64 levels, closed", Times("[", 64) + Times("]", 64), 0},
        {"64 objects, closed", Times(kObject, 63) + "{}" + Times("}", 63), 0},
    };
}

std::string Shown(const std::string& text) { return text.substr(0, 2000); }

std::vector<std::pair<std::u16string, uint32_t>> Rows(const vex::ModuleTable& table) {
    std::vector<std::pair<std::u16string, uint32_t>> rows;
    for (const vex::ModuleEntry& entry : table) rows.emplace_back(entry.Name, entry.Id);
    return rows;
}

// A control object whose library file lies in `folder` (its cache files
// beside it), created as the factory creates it; no driver is reached.
void CreateControlObject(const std::string& folder) {
    plat::SetEnv("VEXNFCTRL_RESULT", "0x80004005");
    const std::u16string library = plat::Utf8ToUtf16(folder + "/VEXNfDrvCtrlIO.dll");
    {
        vex::BwCtrlImp object([library] { return library; });
        object.Arm();
    }
    plat::SetEnv("VEXNFCTRL_RESULT", "");
}

TEST(DeepNesting, TheCacheFileReadAtCreationStopsAtTheFirstLevelPastTheBound) {
    int index = 0;
    for (const Case& c : Cases()) {
        const std::string folder = vextest::ProductDir() + "/deep-cache-" + std::to_string(index++);
        plat::CreateFolders(plat::Utf8ToUtf16(folder));
        vextest::WriteFile(folder + "/nf_rules_cache", c.text);
        vextest::WriteFile(folder + "/nf_white_list_cache", c.text);
        vextest::LogCapture log;
        CreateControlObject(folder);
        const std::string line = "rule document refused at byte " + std::to_string(c.stop) +
                                 ": arrays and objects nested deeper than 64 levels";
        const std::string text = log.Text();
        if (c.stop == 0) {
            EXPECT_FALSE(log.Contains("rule document refused")) << c.name << "\n" << Shown(text);
            EXPECT_TRUE(log.Contains("json format 'root' error")) << c.name << ": parsed, not a rule document\n"
                                                                  << Shown(text);
            continue;
        }
        // Once per file.
        const size_t first = log.Find(line);
        ASSERT_NE(first, std::string::npos) << c.name << "\n" << Shown(text);
        EXPECT_NE(log.Find(line, first + 1), std::string::npos) << c.name << "\n" << Shown(text);
    }
}

TEST(DeepNesting, TheModuleConfigurationStopsAtTheFirstLevelPastTheBound) {
    const auto before = Rows(vex::FullModuleTable());
    int index = 0;
    for (const Case& c : Cases()) {
        const std::string path = vextest::ProductDir() + "/deep-modules-" + std::to_string(index++) + ".json";
        vextest::WriteFile(path, c.text);
        vextest::LogCapture log;
        // A text refused for its depth is no JSON text: 0, and nothing
        // changes; within the bound it is no module list either.
        const int32_t result = vex::LoadModuleConfig(plat::Utf8ToUtf16(path).c_str());
        if (c.stop != 0) EXPECT_EQ(result, VEX_S_OK) << c.name;
        EXPECT_EQ(Rows(vex::FullModuleTable()), before) << c.name;
        const std::string line = "nested deeper than 64 levels (byte " + std::to_string(c.stop) + ")";
        if (c.stop == 0)
            EXPECT_FALSE(log.Contains("nested deeper")) << c.name << "\n" << Shown(log.Text());
        else
            EXPECT_TRUE(log.Contains(line)) << c.name << "\n" << Shown(log.Text());
    }
}

TEST(DeepNesting, ThePolicyTextsStopAtTheFirstLevelPastTheBound) {
    for (const Case& c : Cases()) {
        // The edge list, then the white list, each alone.
        for (bool edge : {true, false}) {
            vextest::LogCapture log;
            std::string ips, domains;
            vex::console::ParsePolicyToWhiteList(edge ? c.text : "[]", edge ? "[]" : c.text, &ips, &domains);
            EXPECT_EQ(ips, "") << c.name;
            EXPECT_EQ(domains, "") << c.name;
            const std::string line = "nested deeper than 64 levels at byte " + std::to_string(c.stop);
            if (c.stop == 0)
                EXPECT_FALSE(log.Contains("nested deeper")) << c.name << "\n" << Shown(log.Text());
            else
                EXPECT_TRUE(log.Contains(line)) << c.name << (edge ? " (edge list)" : " (white list)") << "\n"
                                                << Shown(log.Text());
        }
    }
}

}  // namespace
