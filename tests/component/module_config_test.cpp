// The module configuration file: which files replace the full module table
// and which leave it, and readers of the table while configurations load.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "component/control.h"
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

// Builds JSON files in the test's folder, loads them with vex::LoadModuleConfig or through the
// control object, and compares the module table before and after as one line of text. The table is
// shared by all tests of the process, so the fixture saves it before each test and puts it back
// afterwards. Most tests also read the log to tell one refusal from another, and the capture has
// to exist before the load it observes. The last test sets one loading thread against four readers
// and checks their answers through atomic counters once all threads are joined.
const char kBuiltIns[] =
    "{\"module_name\":\"super.module\",\"module_id\":5},{\"module_name\":\"netoutmgr.module\",\"module_id\":7},"
    "{\"module_name\":\"edr.module\",\"module_id\":6},{\"module_name\":\"fw.module\",\"module_id\":1},"
    "{\"module_name\":\"arp.module\",\"module_id\":2},{\"module_name\":\"nd.module\",\"module_id\":3},"
    "{\"module_name\":\"ips.module\",\"module_id\":4}";

// The same entries as a std::string, because the size cases hold their head by const reference and
// need its length for the column arithmetic.
const std::string kBuiltInEntries = kBuiltIns;

// Both parts go into the text unescaped. The id is raw JSON, so a caller can pass -3, 30.5 or a
// quoted "30" to get an entry of the wrong type.
std::string Entry(const std::string& name, const std::string& id) {
    return "{\"module_name\":\"" + name + "\",\"module_id\":" + id + "}";
}

// The built-in modules and these entries, as a JSON array.
std::string WithBuiltIns(const std::string& more = "") {
    // The comma is added only when something follows, so the call without an argument still gives
    // valid JSON with exactly the seven built-in entries.
    return std::string("[") + kBuiltIns + (more.empty() ? "" : "," + more) + "]";
}

// Joins name=id pairs in table order, so two tables compare equal only if names, ids and order all
// agree.
std::string TableText(const vex::ModuleTable& table) {
    std::string out;
    for (const vex::ModuleEntry& entry : table)
        out += (out.empty() ? "" : ",") + plat::Utf16ToUtf8(entry.Name) + "=" + std::to_string(entry.Id);
    return out;
}

// What TableText gives for the entries of kBuiltIns. Both lists must stay in the same order,
// because a loaded table is expected to keep the order of its file.
const std::string kBuiltInText = "super.module=5,netoutmgr.module=7,edr.module=6,fw.module=1,arp.module=2,"
                                 "nd.module=3,ips.module=4";

// Every test here may replace the global table. Without the restore, the tests that count on the
// initial 23 entries would depend on which test ran before them.
class ModuleConfig : public ::testing::Test {
protected:
    void SetUp() override { saved_ = vex::FullModuleTable(); }
    void TearDown() override { vex::ReplaceFullModuleTable(saved_); }

    // Returns the path as UTF-16, the form the loader takes. Calls with the same name write to the
    // same path, so files that must exist side by side need names of their own.
    std::u16string File(const std::string& text, const std::string& name = "modules.json") {
        const std::string path = vextest::ProductDir() + "/" + name;
        vextest::WriteFile(path, text);
        return plat::Utf8ToUtf16(path);
    }

    // A copy held by value, so it keeps the initial entries while the global table is replaced.
    vex::ModuleTable saved_;
};

// Three outcomes are told apart: success with a new table, VEX_E_INVALIDARG with the old table,
// and VEX_S_OK with the old table for a text that is missing, is no JSON, nests too deep or has no
// array at its root.
TEST_F(ModuleConfig, FilesThatReplaceTheTableAndFilesThatLeaveIt) {
    // The cases keep pointers into this string, so it has to be declared before them and outlive
    // the loop.
    const std::string kFormat = "format is error";
    // Some ids would look different if they were cut to a smaller type: 257 becomes 1 in a byte,
    // the id of fw.module, and 4294967296 becomes 0 in 32 bits. The first is refused for its
    // range, the second with the format message.
    struct Case {
        const char* name;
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
    // The text that every case with an empty table field must still find after its load.
    const std::string before = TableText(vex::FullModuleTable());
    ASSERT_EQ(vex::FullModuleTable().size(), 23u);
    for (const Case& c : cases) {
        // Each case starts from the initial table. Otherwise the eight entries left by an accepted
        // file would be compared with the 23 of an unchanged table.
        vex::ReplaceFullModuleTable(saved_);
        // An empty text selects a path that no case writes. The case called an empty file
        // therefore holds one blank, which keeps it apart from the missing file.
        const std::u16string path = c.text.empty() ? plat::Utf8ToUtf16(vextest::ProductDir() + "/missing.json")
                                                   : File(c.text);
        vextest::LogCapture log;
        EXPECT_EQ(vex::LoadModuleConfig(path.c_str()), c.result) << c.name;
        EXPECT_EQ(TableText(vex::FullModuleTable()), c.table.empty() ? before : c.table) << c.name;
        // Checked in both directions: the message must appear where a case names it and must be
        // absent elsewhere. Only whether logged is null counts here, not its text.
        EXPECT_EQ(log.Contains(kFormat), c.logged != nullptr) << c.name << "\n" << log.Text();
        // The path is expected in the log for every case, even when the file does not exist.
        EXPECT_TRUE(log.Contains("load firewall module config: " + plat::Utf16ToUtf8(path))) << c.name;
    }
}

// The file replaces the table as a whole and is not merged into it: 23 entries become 8, so a name
// that only the initial table had is now unknown, while x.module resolves in both directions.
TEST_F(ModuleConfig, AReplacedTableIsWhatTheLookupsUse) {
    ASSERT_EQ(vex::LoadModuleConfig(File(WithBuiltIns(Entry("x.module", "30"))).c_str()), VEX_S_OK);
    EXPECT_EQ(vex::ModuleIdFromName(u"x.module"), 30u);
    EXPECT_EQ(vex::ModuleNameFromId(30), u"x.module");
    EXPECT_EQ(vex::ModuleIdFromName(u"1.custom.module"), VEX_MODULE_UNKNOWN) << "the custom modules are gone";
}

TEST_F(ModuleConfig, ANullPathIsRefused) {
    vextest::LogCapture log;
    EXPECT_EQ(vex::LoadModuleConfig(nullptr), VEX_E_INVALIDARG);
    EXPECT_TRUE(log.Contains("invalid module config file path")) << log.Text();
}

// A file of `bytes` bytes: `head` (entries and their commas), then `entry`
// over and over, blanks up to the size and the closing bracket.
std::string Filled(const std::string& head, const std::string& entry, size_t bytes) {
    // The bracket and the head count towards the size. At least one entry or a head must fit,
    // because the last character is overwritten below.
    std::string text = "[" + head;
    if (!head.empty()) text += ",";
    while (text.size() + entry.size() + 2 <= bytes) text += entry + ",";
    // Turns the comma after the last entry into a blank, since a trailing comma is no valid JSON.
    // With entry 0 and 8 bytes the loop stops at "[0,0,0,", which becomes "[0,0,0 " and then gets
    // its bracket as the eighth byte.
    text.back() = ' ';
    // Pads to one byte less than the size, which leaves room for the closing bracket.
    text.resize(bytes - 1, ' ');
    return text + "]";
}

// The column (from 1) that a refusal message names, 0 when it names none.
size_t ColumnOf(const std::string& log) {
    // The searched text has 7 characters, so the number starts at at + 7 and stoul stops at the
    // first character that is no digit. As columns count from 1, a result of 0 fails the lower
    // bound of the caller.
    const size_t at = log.find("column ");
    return at == std::string::npos ? 0 : static_cast<size_t>(std::stoul(log.substr(at + 7)));
}

// Files that used to take the host down (the parser's stack growing with
// the text until an allocation failed) are refused through slot 16 with
// their reason: above the size bound before a byte is parsed, within it as
// soon as the parse reaches an entry more than a module table holds.  The
// table stays, and the process lives.
TEST_F(ModuleConfig, FilesOfTooManyEntriesOrBytesAreRefusedThroughSlot16) {
    constexpr size_t kBound = vex::kMostModuleConfigBytes;
    constexpr size_t k64MiB = size_t{64} << 20;
    const std::string kTooMany = "refused: an array of more than 255 entries, more than a module table holds";
    const std::string kTooLarge = "refused: holds more than " + std::to_string(kBound) + " bytes";
    // A named empty string, so that the head references of the cases refer to an object that lives
    // as long as they do.
    const std::string kNone;
    // headEntries must be the number of entries in head, because the expected column is worked out
    // from it. The size alone decides which refusal is expected.
    struct Case {
        const char* name;
        const std::string& head;
        size_t headEntries;
        std::string entry;
        size_t bytes;
    } cases[] = {
        {"zeros within the bound", kNone, 0, "0", kBound},
        {"zeros of 64 MiB", kNone, 0, "0", k64MiB},
        {"zeros one byte past the bound", kNone, 0, "0", kBound + 1},
        {"the built-in modules, then zeros", kBuiltInEntries, 7, "0", kBound},
        {"the built-in modules, then 64 MiB of zeros", kBuiltInEntries, 7, "0", k64MiB},
        {"empty arrays", kNone, 0, "[]", kBound},
        {"short strings", kNone, 0, "\"a\"", kBound},
        {"large numbers", kNone, 0, "1e308", kBound},
        {"modules beyond the 255th", kBuiltInEntries, 7, Entry("x.module", "30"), kBound},
    };
    vex::BwCtrlImp object;
    IBwCtrl* self = object.Interface();
    // Taken once and never restored in the loop: each of these files must be refused, so a table
    // replaced by one case would also show in the cases after it.
    const std::string before = TableText(vex::FullModuleTable());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = Filled(c.head, c.entry, c.bytes);
        // The cases at the bound and one byte past it mean something only if the text has exactly
        // the requested size.
        ASSERT_EQ(text.size(), c.bytes);
        const std::u16string path = File(text, "shape.json");
        vextest::LogCapture log;
        EXPECT_EQ(self->lpVtbl->LoadModuleConfig(self, reinterpret_cast<const VEXWCHAR*>(path.c_str())),
                  VEX_E_INVALIDARG);
        EXPECT_EQ(TableText(vex::FullModuleTable()), before);
        EXPECT_TRUE(log.Contains(c.bytes > kBound ? kTooLarge : kTooMany)) << log.Text();
        // A file above the bound is refused before parsing, so its message has no column to check.
        if (c.bytes > kBound) continue;
        // Refused within the 256th entry, not at the end of the text.
        const size_t head = c.head.empty() ? 0 : c.head.size() + 1;
        // Column 1 is the bracket, so the first entry starts at column 2. For zeros without a
        // head, 255 entries of two characters each come first, and the 256th starts at 2 + 255 * 2
        // = 512. With the built-in modules as head, only 248 more entries precede it.
        const size_t begins = 2 + head + (255 - c.headEntries) * (c.entry.size() + 1);  // its column
        EXPECT_GE(ColumnOf(log.Text()), begins) << log.Text();
        // The parser may name any column from the entry's first character to the one just after
        // it, 512 or 513 in the example with zeros.
        EXPECT_LE(ColumnOf(log.Text()), begins + c.entry.size()) << log.Text();
    }
    // At the bound exactly the file is read.
    const std::string fits = WithBuiltIns(Entry("x.module", "30"));
    // The blanks stand after the closing bracket and bring the file to exactly kBound bytes, so
    // this also shows that blanks behind the array are accepted.
    const std::u16string path = File(fits + std::string(kBound - fits.size(), ' '), "fits.json");
    EXPECT_EQ(self->lpVtbl->LoadModuleConfig(self, reinterpret_cast<const VEXWCHAR*>(path.c_str())), VEX_S_OK);
    EXPECT_EQ(TableText(vex::FullModuleTable()), kBuiltInText + ",x.module=30");
}

// A table holds the ids 1 to 255: a file of 255 modules replaces the table,
// one of 256 entries is refused whatever the last one is.
TEST_F(ModuleConfig, AFileOf255ModulesIsTakenAndOneMoreEntryIsRefused) {
    // The built-in modules use the ids 1 to 7, so the 248 ids from 8 to 255 fill the table to 255
    // entries without a duplicate.
    std::string more;
    for (uint32_t id = 8; id <= 255; ++id)
        more += (more.empty() ? "" : ",") + Entry(std::to_string(id) + ".module", std::to_string(id));
    ASSERT_EQ(vex::LoadModuleConfig(File(WithBuiltIns(more)).c_str()), VEX_S_OK);
    EXPECT_EQ(vex::FullModuleTable().size(), 255u);
    EXPECT_EQ(vex::ModuleIdFromName(u"255.module"), 255u);
    // Back to the initial table, so that a refused file is told from an accepted one by the size:
    // 23 entries against 255.
    vex::ReplaceFullModuleTable(saved_);
    // None of these is a valid module entry. The absent format message shows that the count
    // refuses the file before the last entry is judged by its content.
    for (const char* last : {"{}", "0", "\"the 256th\""}) {
        SCOPED_TRACE(last);
        vextest::LogCapture log;
        EXPECT_EQ(vex::LoadModuleConfig(File(WithBuiltIns(more + "," + last)).c_str()), VEX_E_INVALIDARG);
        EXPECT_EQ(vex::FullModuleTable().size(), saved_.size());
        EXPECT_TRUE(log.Contains("an array of more than 255 entries")) << log.Text();
        EXPECT_FALSE(log.Contains("format is error")) << log.Text();
    }
}

// A module configuration file passes the trust check of every file the
// library reads: one that is too large (both builds, refused), a link,
// writable by others or of another account (POSIX, as unreadable files)
// leaves the table, and the log names the file and the reason.
TEST_F(ModuleConfig, AFileThatCannotBeTrustedLeavesTheTable) {
    const std::string text = WithBuiltIns(Entry("x.module", "30"));
    const std::string before = TableText(vex::FullModuleTable());
    // plant writes the file and returns the reason the log must give, or an empty string if the
    // file cannot be made here. As a plain function pointer it takes only lambdas that capture
    // nothing.
    struct Case {
        const char* name;
        std::string (*plant)(const std::string& path, const std::string& text);  // the reason
        int32_t result;
    } cases[] = {
        {"large.json",
         [](const std::string& path, const std::string& body) {
             // Pads a valid configuration to one byte more than the bound, so only its size can be
             // the reason for the refusal.
             vextest::WriteFile(path, body + std::string(vex::kMostModuleConfigBytes - body.size() + 1, ' '));
             return std::string("holds more than ") + std::to_string(vex::kMostModuleConfigBytes) + " bytes";
         },
         VEX_E_INVALIDARG},
#ifndef _WIN32
        {"writable.json",
         [](const std::string& path, const std::string& body) {
             vextest::WriteFile(path, body);
             // The mode is set after writing, because the umask can take write bits from a newly
             // created file but does not affect chmod.
             EXPECT_EQ(chmod(path.c_str(), 0666), 0);
             return std::string("may be written by others (mode 0666)");
         },
         VEX_S_OK},
        {"link.json",
         [](const std::string& path, const std::string& body) {
             // The target holds a valid configuration, so the refusal comes from the link and not
             // from the content.
             vextest::WriteFile(path + ".target", body);
             EXPECT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
             return std::string("is a link");
         },
         VEX_S_OK},
        {"foreign.json",
         [](const std::string& path, const std::string& body) {
             vextest::WriteFile(path, body);
             if (geteuid() != 0) return std::string();
             EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
             return std::string("is owned by uid 65534");
         },
         VEX_S_OK},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = vextest::ProductDir() + "/" + c.name;
        const std::string reason = c.plant(path, text);
        if (reason.empty()) continue;  // a file of another account needs root to make (chown)
        vextest::LogCapture log;
        EXPECT_EQ(vex::LoadModuleConfig(plat::Utf8ToUtf16(path).c_str()), c.result);
        EXPECT_EQ(TableText(vex::FullModuleTable()), before);
        EXPECT_TRUE(log.Contains(std::string(c.name) + " refused: " + reason)) << log.Text();
        // symlink fails on a path that already exists, so a link left behind would break another
        // run in the same folder.
        plat::RemoveFile(plat::Utf8ToUtf16(path));
    }
}

// Readers look names up, walk the table and merge a store's tables while
// another thread loads one configuration after the other.  Every answer
// must come from one whole table; under ThreadSanitizer the run must also
// be free of data races.
TEST_F(ModuleConfig, ReadersSeeWholeTablesWhileConfigurationsLoad) {
    // Both files are complete before a thread starts, so the threads compete for the table only
    // and not for files being written.
    const std::u16string seven = File(WithBuiltIns(), "seven.json");
    // The added module takes an id the store has an entry for.
    const std::u16string eight = File(WithBuiltIns(Entry("x.module", "240")), "eight.json");
    // One store shared by all four readers, so their merges also run against each other.
    vex::ModuleRuleStore store;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, loadsFailed{0};
    std::atomic<long> reads{0};

    // Even rounds load eight.json and odd rounds seven.json, so x.module appears and disappears
    // with each load.
    std::thread loader([&] {
        for (int i = 0; i < 1000; ++i)
            if (vex::LoadModuleConfig((i % 2 ? seven : eight).c_str()) != VEX_S_OK) ++loadsFailed;
        // Set after the last round even if loads failed, because the readers run until they see
        // it.
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                if (vex::ModuleIdFromName(u"fw.module") != 1) ++wrong;
                const uint32_t x = vex::ModuleIdFromName(u"x.module");
                // Unknown is a right answer too, while seven.json or the initial table is in
                // place. Each lookup is judged on its own, because a load may fall between two of
                // them.
                if (x != 240 && x != VEX_MODULE_UNKNOWN) ++wrong;
                const vex::WString name = vex::ModuleNameFromId(240);
                // The three accepted answers for id 240 belong to eight.json, the initial table
                // and seven.json, which has no such id.
                if (name != u"x.module" && name != u"1.custom.module" && !name.empty()) ++wrong;
                // The loader may replace the table during this walk, so what the reference names
                // must stay alive and unchanged until TableText is done.
                const vex::ModuleTable& table = vex::FullModuleTable();
                const std::string text = TableText(table);
                // The initial table, seen before the first load, is recognised by its 23 entries.
                // The loaded ones must match in full, so a mixture of both would be counted as
                // wrong.
                if (text != kBuiltInText && text != kBuiltInText + ",x.module=240" && table.size() != 23) ++wrong;
                vex::RuleArray merged;
                vex::InitRuleArray(&merged);
                if (store.Merge(&merged) < 0) ++wrong;
                ++reads;
            }
        });
    }
    // The loader is joined first because it ends the readers' loops.
    loader.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(loadsFailed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // A reader that starts late may find stop already set and do nothing. Without at least one
    // pass, zero wrong answers would prove nothing.
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
