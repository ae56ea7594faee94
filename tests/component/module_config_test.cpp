// The module configuration file: which files replace the full module table
// and which leave it, and readers of the table while configurations load.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "component/module_config.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "rules/validate.h"
#include "store/module_rule_store.h"
#include "test_env.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The seven built-in entries without the enclosing brackets, so that WithBuiltIns can put more
// entries behind them in the same array. Their order matters: the tests compare a loaded table as
// text, entry by entry, with kBuiltInText.
const char kBuiltIns[] =
    "{\"module_name\":\"super.module\",\"module_id\":5},{\"module_name\":\"netoutmgr.module\",\"module_id\":7},"
    "{\"module_name\":\"edr.module\",\"module_id\":6},{\"module_name\":\"fw.module\",\"module_id\":1},"
    "{\"module_name\":\"arp.module\",\"module_id\":2},{\"module_name\":\"nd.module\",\"module_id\":3},"
    "{\"module_name\":\"ips.module\",\"module_id\":4}";

// The id goes in as raw text, without quotes, so that a case can also write what is no valid id:
// "30.5", "-3" or "\"30\"" with its own quotes. The name is not escaped either.
std::string Entry(const std::string& name, const std::string& id) {
    return "{\"module_name\":\"" + name + "\",\"module_id\":" + id + "}";
}

// The built-in modules and these entries, as a JSON array.
std::string WithBuiltIns(const std::string& more = "") {
    // The comma appears only when entries follow; a trailing one would make the text invalid JSON.
    return std::string("[") + kBuiltIns + (more.empty() ? "" : "," + more) + "]";
}

// Puts a table into one line such as "fw.module=1,arp.module=2", so that a single string
// comparison covers names, ids, their order and the number of entries, and a failure prints both
// tables.
std::string TableText(const vex::ModuleTable& table) {
    std::string out;
    for (const vex::ModuleEntry& entry : table)
        out += (out.empty() ? "" : ",") + plat::Utf16ToUtf8(entry.Name) + "=" + std::to_string(entry.Id);
    return out;
}

// What TableText gives for a table loaded from kBuiltIns alone. The two must change together, and
// the order must stay the same in both.
const std::string kBuiltInText = "super.module=5,netoutmgr.module=7,edr.module=6,fw.module=1,arp.module=2,"
                                 "nd.module=3,ips.module=4";

// The module table is shared by the whole process, so each test keeps a copy from its start and
// puts it back at its end. Without this a test would see the table that an earlier one had loaded.
class ModuleConfig : public ::testing::Test {
protected:
    void SetUp() override { saved_ = vex::FullModuleTable(); }
    // GoogleTest runs this after a failed ASSERT as well, so a test that stops early does not pass
    // its table on.
    void TearDown() override { vex::ReplaceFullModuleTable(saved_); }

    // Writes the text below the product folder and returns the path in UTF-16, as LoadModuleConfig
    // takes it. A second call with the same name reuses the same file, which the case table relies
    // on; tests that need two files at once pass names.
    std::u16string File(const std::string& text, const std::string& name = "modules.json") {
        const std::string path = vextest::ProductDir() + "/" + name;
        vextest::WriteFile(path, text);
        return plat::Utf8ToUtf16(path);
    }

    vex::ModuleTable saved_;
};

// The cases fall into three groups. A valid array replaces the table. An array with a wrong entry
// gives VEX_E_INVALIDARG, and the format message comes only when an element or member has the
// wrong form: -3 is logged, while 0 and 257 are refused without it. Text that gives no array, or
// no readable file, gives VEX_S_OK and changes nothing. Nesting shows the border between the last
// two: 64 brackets are still read and fail on their format, 100 count as no JSON.
TEST_F(ModuleConfig, FilesThatReplaceTheTableAndFilesThatLeaveIt) {
    const std::string kFormat = "format is error";
    struct Case {
        const char* name;
        // Because empty text stands for a missing file, the case of an empty file holds a single
        // space.
        std::string text;  // empty: no file at all
        int32_t result;
        std::string table;   // empty: unchanged
        const char* logged;  // or null: no format message
    } cases[] = {
        {"exactly the built-in modules", WithBuiltIns(), VEX_S_OK, kBuiltInText, nullptr},
        {"a module added", WithBuiltIns(Entry("x.module", "30")), VEX_S_OK, kBuiltInText + ",x.module=30", nullptr},
        {"a byte-order mark first", "\xEF\xBB\xBF" + WithBuiltIns(Entry("x.module", "30")), VEX_S_OK,
         kBuiltInText + ",x.module=30", nullptr},
        {"other members are ignored", WithBuiltIns("{\"module_id\":31,\"extra\":[1],\"module_name\":\"y.module\"}"),
         VEX_S_OK, kBuiltInText + ",y.module=31", nullptr},
        {"a name that differs only in case is another module", WithBuiltIns(Entry("FW.module", "32")), VEX_S_OK,
         kBuiltInText + ",FW.module=32", nullptr},
        {"a built-in module renumbered",
         "[" + Entry("super.module", "5") + "," + Entry("netoutmgr.module", "7") + "," + Entry("edr.module", "6") + "," +
             Entry("fw.module", "9") + "," + Entry("arp.module", "2") + "," + Entry("nd.module", "3") + "," +
             Entry("ips.module", "4") + "]",
         VEX_E_INVALIDARG, "", nullptr},
        {"a built-in module renamed by case",
         "[" + Entry("super.module", "5") + "," + Entry("netoutmgr.module", "7") + "," + Entry("edr.module", "6") + "," +
             Entry("FW.module", "1") + "," + Entry("arp.module", "2") + "," + Entry("nd.module", "3") + "," +
             Entry("ips.module", "4") + "]",
         VEX_E_INVALIDARG, "", nullptr},
        {"two entries with the same id", WithBuiltIns(Entry("x.module", "30") + "," + Entry("y.module", "30")),
         VEX_E_INVALIDARG, "", nullptr},
        {"two entries with the same name", WithBuiltIns(Entry("x.module", "30") + "," + Entry("x.module", "31")),
         VEX_E_INVALIDARG, "", nullptr},
        {"id 0", WithBuiltIns(Entry("x.module", "0")), VEX_E_INVALIDARG, "", nullptr},
        {"an id above 255", WithBuiltIns(Entry("x.module", "257")), VEX_E_INVALIDARG, "", nullptr},
        {"an empty name", WithBuiltIns(Entry("", "30")), VEX_E_INVALIDARG, "", nullptr},
        {"fewer entries than the built-in table", "[" + Entry("super.module", "5") + "]", VEX_E_INVALIDARG, "",
         nullptr},
        {"an empty array", "[]", VEX_E_INVALIDARG, "", nullptr},
        {"a negative id", WithBuiltIns(Entry("x.module", "-3")), VEX_E_INVALIDARG, "", kFormat.c_str()},
        {"a fractional id", WithBuiltIns(Entry("x.module", "30.5")), VEX_E_INVALIDARG, "", kFormat.c_str()},
        {"a string id", WithBuiltIns(Entry("x.module", "\"30\"")), VEX_E_INVALIDARG, "", kFormat.c_str()},
        {"an id beyond 32 bits", WithBuiltIns(Entry("x.module", "4294967296")), VEX_E_INVALIDARG, "",
         kFormat.c_str()},
        {"a null name", WithBuiltIns("{\"module_name\":null,\"module_id\":30}"), VEX_E_INVALIDARG, "",
         kFormat.c_str()},
        {"a missing id", WithBuiltIns("{\"module_name\":\"x.module\"}"), VEX_E_INVALIDARG, "", kFormat.c_str()},
        {"an element that is no object", WithBuiltIns("30"), VEX_E_INVALIDARG, "", kFormat.c_str()},
        {"nested as deep as allowed", std::string(64, '[') + std::string(64, ']'), VEX_E_INVALIDARG, "",
         kFormat.c_str()},
        {"nested too deep", std::string(100, '[') + std::string(100, ']'), VEX_S_OK, "", nullptr},
        {"a root object", "{\"module_name\":\"x.module\",\"module_id\":30}", VEX_S_OK, "", nullptr},
        {"no JSON", "modules: fw", VEX_S_OK, "", nullptr},
        {"an empty file", " ", VEX_S_OK, "", nullptr},
        {"no file", "", VEX_S_OK, "", nullptr},
    };
    const std::string before = TableText(vex::FullModuleTable());
    // The starting table must differ from the seven built-in entries. Otherwise a load that
    // replaced the table and one that left it could look the same.
    ASSERT_EQ(vex::FullModuleTable().size(), 23u);
    for (const Case& c : cases) {
        // A successful case leaves its own table behind; the next case that expects no change is
        // compared with the text taken before the loop.
        vex::ReplaceFullModuleTable(saved_);
        const std::u16string path = c.text.empty() ? plat::Utf8ToUtf16(vextest::ProductDir() + "/missing.json")
                                                   : File(c.text);
        // A new capture for each case, so that a format message from one case cannot count for the
        // next.
        vextest::LogCapture log;
        EXPECT_EQ(vex::LoadModuleConfig(path.c_str()), c.result) << c.name;
        EXPECT_EQ(TableText(vex::FullModuleTable()), c.table.empty() ? before : c.table) << c.name;
        EXPECT_EQ(log.Contains(kFormat), c.logged != nullptr) << c.name << "\n" << log.Text();
        // The path is logged in every case, even where the file is missing or refused.
        EXPECT_TRUE(log.Contains("load firewall module config: " + plat::Utf16ToUtf8(path))) << c.name;
    }
}

// Loading replaces the table and does not merge into it: the new module is found by name and by
// id, and a module of the starting table that the file does not list is no longer found.
TEST_F(ModuleConfig, AReplacedTableIsWhatTheLookupsUse) {
    ASSERT_EQ(vex::LoadModuleConfig(File(WithBuiltIns(Entry("x.module", "30"))).c_str()), VEX_S_OK);
    EXPECT_EQ(vex::ModuleIdFromName(u"x.module"), 30u);
    EXPECT_EQ(vex::ModuleNameFromId(30), u"x.module");
    EXPECT_EQ(vex::ModuleIdFromName(u"1.custom.module"), VEX_MODULE_UNKNOWN) << "the custom modules are gone";
}

// A null path is an error of the caller and gives VEX_E_INVALIDARG, unlike the path of a missing
// file, which gives VEX_S_OK.
TEST_F(ModuleConfig, ANullPathIsRefused) {
    vextest::LogCapture log;
    EXPECT_EQ(vex::LoadModuleConfig(nullptr), VEX_E_INVALIDARG);
    EXPECT_TRUE(log.Contains("invalid module config file path")) << log.Text();
}

TEST_F(ModuleConfig, AFileAboveTheSizeLimitCountsAsUnreadable) {
    const std::string folder = vextest::ProductDir() + "/large";
    plat::CreateFolders(plat::Utf8ToUtf16(folder));
    std::string text = WithBuiltIns(Entry("x.module", "30"));
    // Trailing spaces are white space to JSON, so both files hold the same valid array and only
    // the size decides. This one has exactly kMostWholeFileBytes bytes, the next one byte more:
    // the limit itself is still allowed.
    const std::u16string fits = File(text + std::string(vex::kMostWholeFileBytes - text.size(), ' '), "large/fits.json");
    const std::u16string above =
        File(text + std::string(vex::kMostWholeFileBytes - text.size() + 1, ' '), "large/above.json");
    const std::string before = TableText(vex::FullModuleTable());
    // The larger file comes first, while the starting table is still in place. After the smaller
    // one, x.module would be there already and an unchanged table would prove nothing.
    EXPECT_EQ(vex::LoadModuleConfig(above.c_str()), VEX_S_OK);
    EXPECT_EQ(TableText(vex::FullModuleTable()), before);
    EXPECT_EQ(vex::LoadModuleConfig(fits.c_str()), VEX_S_OK);
    EXPECT_EQ(TableText(vex::FullModuleTable()), kBuiltInText + ",x.module=30");
    plat::RemoveTree(plat::Utf8ToUtf16(folder));
}

// A module configuration file passes the trust check of every file the
// library reads: one that is too large (both builds), a link, writable by
// others or of another account (POSIX) leaves the table, and the log names
// the file and the reason.
TEST_F(ModuleConfig, AFileThatCannotBeTrustedLeavesTheTable) {
    const std::string text = WithBuiltIns(Entry("x.module", "30"));
    const std::string before = TableText(vex::FullModuleTable());
    struct Case {
        const char* name;
        // Makes the file at the path and returns the reason the log must give. An empty string
        // means that this process cannot make such a file, and the case is passed over.
        std::string (*plant)(const std::string& path, const std::string& text);  // the reason
    } cases[] = {
        {"large.json",
         [](const std::string& path, const std::string& body) {
             vextest::WriteFile(path, body + std::string(vex::kMostWholeFileBytes - body.size() + 1, ' '));
             return std::string("holds more than ") + std::to_string(vex::kMostWholeFileBytes) + " bytes";
         }},
#ifndef _WIN32
        {"writable.json",
         [](const std::string& path, const std::string& body) {
             vextest::WriteFile(path, body);
             // chmod sets the mode exactly, whatever the umask removed when the file was created.
             EXPECT_EQ(chmod(path.c_str(), 0666), 0);
             return std::string("may be written by others (mode 0666)");
         }},
        {"link.json",
         [](const std::string& path, const std::string& body) {
             vextest::WriteFile(path + ".target", body);
             // The target holds a valid configuration, so the refusal can come only from the link.
             EXPECT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
             return std::string("is a link");
         }},
        {"foreign.json",
         [](const std::string& path, const std::string& body) {
             vextest::WriteFile(path, body);
             if (geteuid() != 0) return std::string();
             EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
             return std::string("is owned by uid 65534");
         }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = vextest::ProductDir() + "/" + c.name;
        const std::string reason = c.plant(path, text);
        if (reason.empty()) continue;  // a file of another account needs root to make (chown)
        vextest::LogCapture log;
        EXPECT_EQ(vex::LoadModuleConfig(plat::Utf8ToUtf16(path).c_str()), VEX_S_OK) << "as for an unreadable file";
        EXPECT_EQ(TableText(vex::FullModuleTable()), before);
        EXPECT_TRUE(log.Contains(std::string(c.name) + " refused: " + reason)) << log.Text();
        plat::RemoveFile(plat::Utf8ToUtf16(path));
    }
}

// Readers look names up, walk the table and merge a store's tables while
// another thread loads one configuration after the other.  Every answer
// must come from one whole table; under ThreadSanitizer the run must also
// be free of data races.
TEST_F(ModuleConfig, ReadersSeeWholeTablesWhileConfigurationsLoad) {
    // The loader switches between a table of seven entries and one of eight, so a reader that saw
    // parts of both would find a text that matches neither.
    const std::u16string seven = File(WithBuiltIns(), "seven.json");
    // The added module takes an id the store has an entry for.
    const std::u16string eight = File(WithBuiltIns(Entry("x.module", "240")), "eight.json");
    vex::ModuleRuleStore store;
    std::atomic<bool> stop{false};
    // The threads only count, and the main thread checks the counters after the joins.
    std::atomic<int> wrong{0}, loadsFailed{0};
    std::atomic<long> reads{0};

    std::thread loader([&] {
        // Round 0 loads the eight entries and round 999 the seven.
        for (int i = 0; i < 1000; ++i)
            if (vex::LoadModuleConfig((i % 2 ? seven : eight).c_str()) != VEX_S_OK) ++loadsFailed;
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                // Every table in this test has fw.module with id 1, so no moment of the switch may
                // give another answer.
                if (vex::ModuleIdFromName(u"fw.module") != 1) ++wrong;
                const uint32_t x = vex::ModuleIdFromName(u"x.module");
                if (x != 240 && x != VEX_MODULE_UNKNOWN) ++wrong;
                const vex::WString name = vex::ModuleNameFromId(240);
                // The three answers belong to three tables: x.module to the eight entries,
                // 1.custom.module to the starting table, and an empty name to the seven entries,
                // where nothing has id 240.
                if (name != u"x.module" && name != u"1.custom.module" && !name.empty()) ++wrong;
                // The loader may replace the table during this walk, so what FullModuleTable gave
                // must stay readable until the size is taken below.
                const vex::ModuleTable& table = vex::FullModuleTable();
                const std::string text = TableText(table);
                // The starting table is known by its 23 entries, the loaded ones by their full
                // text.
                if (text != kBuiltInText && text != kBuiltInText + ",x.module=240" && table.size() != 23) ++wrong;
                vex::RuleArray merged;
                vex::InitRuleArray(&merged);
                if (store.Merge(&merged) < 0) ++wrong;
                ++reads;
            }
        });
    }
    // The loader sets stop after its last load, so joining it first means that the readers are
    // about to end. All threads use locals of this function by reference and must be joined before
    // it returns.
    loader.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(loadsFailed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // Shows that the readers did run; without a pass through their loop, a count of zero wrong
    // answers would say nothing.
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
