// The rule cache files: paths, loading, saving, and the files the cache
// must not take for empty, in real folders below the test's product folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "cache_test_util.h"
#include "component/control.h"
#include "file_access.h"
#include "persist/rule_cache.h"
#include "persist/text_file.h"
#include "test_env.h"
#include "store_access.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using cachetest::AddRules;
using cachetest::Ids;
using cachetest::Join;
using cachetest::Range;
using cachetest::StoredIds;
using vex::RuleTableKind;

// These two flags make up the second argument of CacheModuleRules. kCache alone saves from the
// normal table into nf_rules_cache; kCache | kWhite saves from the white list into
// nf_white_list_cache.
constexpr uint32_t kCache = VEX_RULE_FLAG_CACHE;
constexpr uint32_t kWhite = VEX_RULE_FLAG_WHITELIST;

std::string NewFolder(const std::string& name) { return cachetest::NewFolder(vextest::ProductDir(), name); }

// A rule store whose cache files lie in a folder of the test.
struct CacheInFolder {
    // The path callback holds its own copy of the folder name, taken from the member, which is
    // already initialized because it is declared before the cache. The cache and the test
    // therefore look at the same two files.
    explicit CacheInFolder(const std::string& name)
        : folder(NewFolder(name)), cache(store, [f = folder] { return cachetest::LibraryIn(f); }) {}

    std::string RulesFile() const { return Join(folder, "nf_rules_cache"); }
    std::string WhiteListFile() const { return Join(folder, "nf_white_list_cache"); }
    // Stores `count` rules with consecutive IDs in the table without touching a file: firstId 1001
    // and count 2 give 1001 and 1002. A failed ASSERT here leaves this helper, not the test that
    // called it.
    void Set(RuleTableKind kind, uint8_t module, uint32_t firstId, uint32_t count, uint32_t entries = 1) {
        vex::RuleArray rules;
        AddRules(&rules, module, firstId, count, entries);
        ASSERT_GE(store.Replace(kind, &rules, module), 0);
    }

    // The order of these members matters: they are initialized from top to bottom, and the cache
    // needs the folder and the store before it. They are destroyed in reverse, so the cache goes
    // before the store it refers to.
    std::string folder;
    vex::ModuleRuleStore store;
    vex::RuleCache cache;
};

// The modules a load reported as changed, per table.
struct Changes {
    // The returned callback writes into this object, so the object must outlive the load it is
    // passed to. It appends, so a test that wants the changes of a second load alone needs a
    // second Changes.
    vex::RuleCache::ChangedFn Recorder() {
        return [this](const std::vector<uint32_t>& modules, bool whiteList) {
            (whiteList ? white : normal).insert((whiteList ? white : normal).end(), modules.begin(), modules.end());
        };
    }
    std::vector<uint32_t> normal, white;
};

// IDs (per MID) of the document in a file; empty when it is none.
std::vector<uint32_t> FileIds(const std::string& path, int mid = -1) {
    vex::RuleArray rules;
    // A missing file, an unreadable one and a document without rules all come back as an empty
    // list. Tests that must tell these apart check the file itself or the log as well. With mid -1
    // the IDs of all modules come in file order.
    if (!cachetest::ReadDocument(path, &rules)) return {};
    return Ids(rules, mid);
}

// --- Paths --------------------------------------------------------------------

TEST(CachePaths, LieBesideTheModuleFileAndFit260Characters) {
    // A folder whose cache path for "nf_rules_cache" takes 259 characters,
    // and for "nf_white_list_cache" 264.
    const std::u16string longFolder = u"C:\\" + std::u16string(241, u'd');
    // This name has 244 + 8 = 252 characters, so the module's own path fits. The rules path takes
    // 244 + 15 = 259 and fits with its final null into 260, while the white-list path, at 244 + 20
    // = 264, does not.
    const std::u16string atLimit = longFolder + u"\\lib.dll";
    // Here the file name is long and the folder short, so both cache paths are short. The next
    // name is one character longer and must fail for both files: the length of the module path
    // counts too, not just that of the result.
    const std::u16string fullName = u"C:\\" + std::u16string(256, u'n');  // 259 characters
    const std::u16string tooLong = fullName + u"x";                         // 260
    struct Case {
        std::u16string module;
        const char16_t* rules;      // null: 0x80004005
        const char16_t* whiteList;
    } cases[] = {
        {u"C:\\A\\B\\lib.dll", u"C:\\A\\B\\nf_rules_cache", u"C:\\A\\B\\nf_white_list_cache"},
        {u"/opt/vex/VEXNfDrvCtrlIO.so", u"/opt/vex/nf_rules_cache", u"/opt/vex/nf_white_list_cache"},
        {u"lib.dll", u"nf_rules_cache", u"nf_white_list_cache"},
        {u"", nullptr, nullptr},
        {atLimit, nullptr, nullptr},
        {fullName, u"C:\\nf_rules_cache", u"C:\\nf_white_list_cache"},
        {tooLong, nullptr, nullptr},
    };
    const std::u16string limitRules = longFolder + u"\\nf_rules_cache";
    ASSERT_EQ(limitRules.size(), 259u);
    // Index 4 is the atLimit row, so a row added above it would shift this. The pointer leads into
    // limitRules, which lives until the end of the test. The row's white-list entry stays null,
    // because that path is too long.
    cases[4].rules = limitRules.c_str();

    for (const Case& c : cases) {
        vex::BwCtrlImp object([&] { return c.module; });
        IBwCtrl* self = object.Interface();
        for (int slot : {28, 29}) {
            const char16_t* want = slot == 28 ? c.rules : c.whiteList;
            // The buffer has one element more than the method may fill, and each starts as 0x5A5A.
            // On failure the whole pattern must still be there; on success the extra last element
            // must be, which shows that the write stayed within 260 characters.
            std::vector<VEXWCHAR> out(VEX_MAX_PATH + 1, 0x5A5A);
            auto get = slot == 28 ? self->lpVtbl->GetRulesCachePath : self->lpVtbl->GetWhiteListCachePath;
            const VEXRESULT result = get(self, out.data());
            const std::string what = plat::Utf16ToUtf8(c.module).substr(0, 40) + " slot " + std::to_string(slot);
            if (!want) {
                EXPECT_EQ(result, VEX_E_FAIL) << what;
                EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](VEXWCHAR ch) { return ch == 0x5A5A; }))
                    << what << ": output unchanged";
                continue;
            }
            EXPECT_EQ(result, VEX_S_OK) << what;
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data())), want) << what;
            EXPECT_EQ(out[VEX_MAX_PATH], 0x5A5A) << what << ": nothing written past 260 characters";
        }
    }
    vex::BwCtrlImp object([] { return std::u16string(u"C:\\lib.dll"); });
    // The module path is a good one here, so the null output pointer alone causes the error, and
    // it is a different code from the VEX_E_FAIL of a path that does not fit.
    EXPECT_EQ(object.Interface()->lpVtbl->GetRulesCachePath(object.Interface(), nullptr), VEX_E_INVALIDARG);
}

// --- Loading ------------------------------------------------------------------

TEST(RuleCacheLoad, WithoutFilesTheTablesStayAndTheWhiteListFailureIsReported) {
    CacheInFolder c("no-files");
    c.Set(RuleTableKind::kNormal, 1, 1001, 2);
    c.Set(RuleTableKind::kWhiteList, 7, 7001, 1);
    Changes changes;
    vextest::LogCapture log;
    // The returned error belongs to the white-list file. A missing normal file shows in the log
    // but not in this result, which is why other tests without a white-list file ignore the result
    // or expect this same error.
    EXPECT_EQ(c.cache.LoadRulesCache(changes.Recorder()), VEX_E_INVALIDARG);
    EXPECT_EQ(StoredIds(c.store, RuleTableKind::kNormal, 1), Range(1001, 2));
    EXPECT_EQ(StoredIds(c.store, RuleTableKind::kWhiteList, 7), Range(7001, 1));
    EXPECT_TRUE(changes.normal.empty() && changes.white.empty());
    // The second search starts one character after the first hit, so it cannot find the same line
    // again. Two hits mean that the normal pass and the white-list pass each logged the failure.
    const size_t first = log.Find("load filter rules from json error\n");
    ASSERT_NE(first, std::string::npos) << log.Text();
    EXPECT_NE(log.Find("load filter rules from json error\n", first + 1), std::string::npos) << "both passes";
}

TEST(RuleCacheLoad, ACleanFileEmptiesTheModulesItDoesNotNameAndTellsWhichChanged) {
    CacheInFolder c("clean-load");
    c.Set(RuleTableKind::kNormal, 1, 1001, 2);
    c.Set(RuleTableKind::kNormal, 2, 2001, 1);
    c.Set(RuleTableKind::kNormal, 4, 4001, 1);
    c.Set(RuleTableKind::kWhiteList, 7, 7001, 1);
    vex::RuleArray normal;
    AddRules(&normal, 1, 1101, 1);
    AddRules(&normal, 99, 9901, 1);  // names no module: dropped
    AddRules(&normal, 4, 4001, 1);   // the same rule module 4 holds
    // Module 1's two rules stand apart in the file, with other modules' rules between them. The
    // load must gather both, in file order, and not let the later one replace the earlier.
    AddRules(&normal, 1, 1102, 1);
    ASSERT_TRUE(cachetest::WriteDocument(c.RulesFile(), normal));
    // A document without rules is still a valid document, so loading it empties module 7's white
    // list. A missing file would have left that module alone, as the test before this one shows.
    vex::RuleArray none;
    vex::InitRuleArray(&none);
    ASSERT_TRUE(cachetest::WriteDocument(c.WhiteListFile(), none));

    Changes changes;
    EXPECT_EQ(c.cache.LoadRulesCache(changes.Recorder()), VEX_S_OK);
    EXPECT_EQ(StoredIds(c.store, RuleTableKind::kNormal, 1), (std::vector<uint32_t>{1101, 1102}));
    EXPECT_TRUE(StoredIds(c.store, RuleTableKind::kNormal, 2).empty());
    EXPECT_EQ(StoredIds(c.store, RuleTableKind::kNormal, 4), Range(4001, 1));
    EXPECT_TRUE(StoredIds(c.store, RuleTableKind::kWhiteList, 7).empty());
    // Module 1 got other rules and module 2 lost its own, so both are reported. Module 4 is named
    // in the file but ends up with what it had, and the dropped module 99 does not appear.
    EXPECT_EQ(changes.normal, (std::vector<uint32_t>{1, 2})) << "module 4 kept the same rule";
    EXPECT_EQ(changes.white, (std::vector<uint32_t>{7}));

    Changes again;
    EXPECT_EQ(c.cache.LoadRulesCache(again.Recorder()), VEX_S_OK);
    EXPECT_TRUE(again.normal.empty() && again.white.empty()) << "nothing changed the second time";
}

// The normal and white-list tables share one limit of 255 rules, and a module that does not fit is
// left out whole. In the "white" case 250 + 5 rules fill the limit exactly, so the single rule of
// module 7 is one too many. In "alone" the first module has 256 rules by itself, and nothing is
// loaded.
TEST(RuleCacheLoad, RulesAboveOneDriverSetLeaveTheOverflowingModuleEmpty) {
    struct Module {
        RuleTableKind kind;
        uint8_t id;
        uint32_t count;
        bool loaded;
    };
    struct Case {
        const char* name;
        std::vector<Module> modules;
        const char* leftOut;
    } cases[] = {
        // A file is read up to the 255th rule: module 3's last rule and
        // every rule of module 4 are not read, so both are left empty
        // (never loaded in part), and module 7's white list fits then.
        {"normal",
         {{RuleTableKind::kNormal, 1, 100, true},
          {RuleTableKind::kNormal, 2, 100, true},
          {RuleTableKind::kNormal, 3, 56, false},
          {RuleTableKind::kNormal, 4, 55, false},
          {RuleTableKind::kWhiteList, 7, 10, true}},
         "nd.module(3)"},
        {"white",
         {{RuleTableKind::kNormal, 1, 250, true},
          {RuleTableKind::kWhiteList, 6, 5, true},
          {RuleTableKind::kWhiteList, 7, 1, false}},
         "netoutmgr.module(7)"},
        {"alone", {{RuleTableKind::kNormal, 240, 256, false}, {RuleTableKind::kNormal, 241, 3, false}},
         "1.custom.module(240)"},
    };
    for (const Case& k : cases) {
        CacheInFolder c(std::string("overflow-") + k.name);
        vex::RuleArray normal, white;
        vex::InitRuleArray(&normal);
        vex::InitRuleArray(&white);
        // IDs start at the module number times 1000, and no module has more than 256 rules, so the
        // ranges do not overlap and an ID tells its module: module 3 has 3000 to 3055.
        for (const Module& m : k.modules)
            AddRules(m.kind == RuleTableKind::kNormal ? &normal : &white, m.id, m.id * 1000u, m.count, 0);
        ASSERT_TRUE(cachetest::WriteDocument(c.RulesFile(), normal));
        ASSERT_TRUE(cachetest::WriteDocument(c.WhiteListFile(), white));

        vextest::LogCapture log;
        EXPECT_EQ(c.cache.LoadRulesCache(), VEX_S_OK) << k.name;
        // Adds up what both tables hold after the load: 100 + 100 + 10 = 210 for "normal", 250 + 5
        // = 255 for "white" and 0 for "alone". The merged set below must have exactly this many
        // rules, so none is lost or cut off on the way to the driver set.
        size_t total = 0;
        for (const Module& m : k.modules) {
            const auto stored = StoredIds(c.store, m.kind, m.id);
            EXPECT_EQ(stored, m.loaded ? Range(m.id * 1000u, m.count) : std::vector<uint32_t>{})
                << k.name << " module " << int(m.id);
            total += stored.size();
        }
        EXPECT_LE(total, vex::kMaxMergedRules) << k.name;
        EXPECT_TRUE(log.Contains(std::string("cached rules of module ") + k.leftOut)) << k.name << log.Text();
        vex::RuleArray merged;
        vex::InitRuleArray(&merged);
        EXPECT_GE(c.store.Merge(&merged), 0);
        EXPECT_EQ(merged.Rules.size(), total) << k.name;
    }
}

TEST(RuleCacheLoad, AFileAbove64MiBIsNoRuleDocument) {
    CacheInFolder c("large");
    vex::RuleArray rules;
    AddRules(&rules, 1, 1001, 2);
    std::string text;
    ASSERT_EQ(vex::RulesToJsonText(&rules, &text), 0);
    // Blanks after a JSON document do not change its meaning, so the padded text is the same two
    // rules at exactly the greatest size allowed. The second case adds one more blank, and that
    // single byte must turn it away.
    const std::string atLimit = text + std::string(vex::kMaxRuleDocumentSize - text.size(), ' ');
    struct Case {
        std::string content;
        bool loads;
    } cases[] = {{atLimit, true}, {atLimit + " ", false}};
    for (const Case& k : cases) {
        ASSERT_EQ(plat::OverwriteTextFile(plat::Utf8ToUtf16(c.RulesFile()), k.content), 0u);
        // Puts a rule into the table that the file does not hold. After the load, 1001 and 1002
        // mean that the file was taken, and 1501 means that it was refused and the table left as
        // it was.
        c.Set(RuleTableKind::kNormal, 1, 1501, 1);
        vextest::LogCapture log;
        c.cache.LoadRulesCache();
        EXPECT_EQ(StoredIds(c.store, RuleTableKind::kNormal, 1), k.loads ? Range(1001, 2) : Range(1501, 1))
            << k.content.size();
        EXPECT_EQ(log.Contains("not a rule document"), !k.loads) << log.Text();
    }
    // Saving replaces the oversized file with the module's rules alone.
    EXPECT_EQ(c.cache.CacheModuleRules(1, kCache), VEX_S_OK);
    // The last load was refused, so the table still holds 1501 from the loop, and that is what
    // gets saved. Since the oversized file does not count as a document, none of its rules are
    // carried over.
    EXPECT_EQ(FileIds(c.RulesFile()), Range(1501, 1));
}

// --- Saving -------------------------------------------------------------------

TEST(RuleCacheSave, AModulesRulesGoLastAndEveryOtherModuleKeepsItsOwnInOrder) {
    CacheInFolder c("save-merge");
    vex::RuleArray file;
    AddRules(&file, 1, 1001, 1);
    AddRules(&file, 4, 4001, 1);
    // Module 1's old rules are spread between those of module 4. The save must take out both 1001
    // and 1002, close the gaps without reordering 4001 to 4003, and add the new 1101 and 1102 at
    // the end.
    AddRules(&file, 1, 1002, 1);
    AddRules(&file, 4, 4002, 2);
    ASSERT_TRUE(cachetest::WriteDocument(c.RulesFile(), file));
    c.Set(RuleTableKind::kNormal, 1, 1101, 2);
    c.Set(RuleTableKind::kWhiteList, 7, 7001, 1);

    EXPECT_EQ(c.cache.CacheModuleRules(1, kCache), VEX_S_OK);
    EXPECT_EQ(FileIds(c.RulesFile()), (std::vector<uint32_t>{4001, 4002, 4003, 1101, 1102}));
    EXPECT_EQ(FileIds(c.RulesFile(), 4), Range(4001, 3));
    EXPECT_EQ(FileIds(c.RulesFile(), 1), Range(1101, 2));
    EXPECT_FALSE(plat::FileExists(plat::Utf8ToUtf16(c.WhiteListFile())));

    // The white-list flag saves into the white-list file only.
    const std::string before = vextest::ReadFile(c.RulesFile());
    EXPECT_EQ(c.cache.CacheModuleRules(7, kCache | kWhite), VEX_S_OK);
    EXPECT_EQ(FileIds(c.WhiteListFile(), 7), Range(7001, 1));
    EXPECT_EQ(vextest::ReadFile(c.RulesFile()), before);
    EXPECT_EQ(cachetest::CountTemporaryFiles(c.folder), 0);

    // A module the table does not hold.
    vextest::LogCapture log;
    // No test step put rules for module 0 into either table, so there is nothing to save and the
    // call fails. The two tables log this in different words, so each has its own check.
    EXPECT_EQ(c.cache.CacheModuleRules(0, kCache), VEX_E_FAIL);
    EXPECT_TRUE(log.Contains("can not found filter rules for module:0\n")) << log.Text();
    EXPECT_EQ(c.cache.CacheModuleRules(0, kCache | kWhite), VEX_E_FAIL);
    EXPECT_TRUE(log.Contains("can not found module 0 filter rules error\n")) << log.Text();
}

TEST(RuleCacheSave, AFileThatIsNoRuleDocumentGetsTheSavingModulesRulesAlone) {
    // A missing file and an empty one are logged as an empty cache, the other three as a document
    // that does not load. The last is valid JSON with the right envelope but without a rule list.
    // In all five cases the save goes on and succeeds, because there are no other modules' rules
    // to keep.
    struct Case {
        const char* name;
        const char* content;  // null: no file
        const char* message;
    } cases[] = {
        {"missing", nullptr, "cached filter rules is empty\n"},
        {"empty", "", "cached filter rules is empty\n"},
        {"text", "not json at all", "load filter rules from json error\n"},
        {"no-envelope", "{\"root\":{}}", "load filter rules from json error\n"},
        {"no-rules", "{\"root\":{\"NetFilterCtrl\":{\"Call\":{\"Version\":2}}}}", "load filter rules from json error\n"},
    };
    for (const Case& k : cases) {
        CacheInFolder c(std::string("replace-") + k.name);
        if (k.content) {
            ASSERT_EQ(plat::OverwriteTextFile(plat::Utf8ToUtf16(c.RulesFile()), k.content), 0u);
        }
        c.Set(RuleTableKind::kNormal, 2, 2001, 3);
        vextest::LogCapture log;
        EXPECT_EQ(c.cache.CacheModuleRules(2, kCache), VEX_S_OK) << k.name;
        EXPECT_EQ(FileIds(c.RulesFile()), Range(2001, 3)) << k.name;
        EXPECT_TRUE(log.Contains(k.message)) << k.name << log.Text();
    }
}

// A file that exists but cannot be read may hold every other module's rules:
// a save leaves it alone and a load leaves the table alone.
void ExpectUnreadableFileKept(CacheInFolder& c, const std::string& what, const std::function<bool()>& intact) {
    // Module 1's rules serve twice: they are what the save would write, and afterwards they show
    // that the failed load did not empty the table. `intact` checks what can be seen of the file
    // while it is unreadable; callers that cannot look then pass a function that returns true and
    // compare the contents later.
    c.Set(RuleTableKind::kNormal, 1, 1001, 2);
    vextest::LogCapture log;
    // The save reports success although no file was written. The failure to write the cache shows
    // in the log alone, so the log lines below carry the real check.
    EXPECT_EQ(c.cache.CacheModuleRules(1, kCache), VEX_S_OK) << what;
    EXPECT_TRUE(intact()) << what;
    EXPECT_TRUE(log.Contains("load filter rules error\n")) << what << log.Text();
    EXPECT_TRUE(log.Contains("cache filter rules error\n")) << what << log.Text();
    // This line would mean that the unreadable file had been taken for a missing one, and a save
    // would then replace it with module 1's rules alone.
    EXPECT_FALSE(log.Contains("cached filter rules is empty")) << what;
    EXPECT_EQ(c.cache.LoadRulesCache(), VEX_E_INVALIDARG) << what << ": no white-list file";
    EXPECT_TRUE(log.Contains("load cached filter rules content error\n")) << what << log.Text();
    EXPECT_EQ(StoredIds(c.store, RuleTableKind::kNormal, 1), Range(1001, 2)) << what;
    EXPECT_EQ(cachetest::CountTemporaryFiles(c.folder), 0) << what;
}

TEST(RuleCacheSave, AFileThatCannotBeReadIsNeitherReplacedNorTakenForEmpty) {
    // A folder in the file's place: no file can be read there.
    CacheInFolder folder("unreadable-folder");
    // The file inside the folder is the witness: if the save removed or replaced the folder to
    // make room for its own file, "kept" could no longer be read there.
    const std::string inside = Join(folder.RulesFile(), "keep");
    ASSERT_TRUE(plat::CreateFolders(plat::Utf8ToUtf16(folder.RulesFile())));
    vextest::WriteFile(inside, "kept");
    ExpectUnreadableFileKept(folder, "folder", [&] { return vextest::ReadFile(inside) == "kept"; });

    vex::RuleArray others;
    AddRules(&others, 4, 4001, 2);
#ifdef _WIN32
    // Held open by another without sharing.
    CacheInFolder held("unreadable-held");
    ASSERT_TRUE(cachetest::WriteDocument(held.RulesFile(), others));
    {
        // Share mode 0 refuses any other open of the file, reading included. The block ends before
        // the file is checked, because the check has to open it too.
        cachetest::FileHolder holder(held.RulesFile(), 0);
        ASSERT_TRUE(holder.Held());
        ExpectUnreadableFileKept(held, "held", [] { return true; });
    }
    EXPECT_EQ(FileIds(held.RulesFile()), Range(4001, 2));
#else
    if (geteuid() != 0) {
        // No read permission (root reads every file, so only without it).
        CacheInFolder locked("unreadable-mode");
        ASSERT_TRUE(cachetest::WriteDocument(locked.RulesFile(), others));
        ASSERT_EQ(chmod(locked.RulesFile().c_str(), 0), 0);
        ExpectUnreadableFileKept(locked, "mode 000", [] { return true; });
        // The permission has to come back before the file is read again. Without it FileIds would
        // return an empty list, and the test would fail although the file was untouched.
        ASSERT_EQ(chmod(locked.RulesFile().c_str(), 0600), 0);
        EXPECT_EQ(FileIds(locked.RulesFile()), Range(4001, 2));
    }
#endif
}

// While the file is held against replacement, saves wait in one temporary
// file whose text is the newest (loads and the next save of another module
// take it); once the holder lets go, the next try puts it in place.
TEST(RuleCacheSave, SavesWaitWhileTheFileIsHeldOpenAndLandLater) {
#ifndef _WIN32
    GTEST_SKIP() << "POSIX replaces a file whoever holds it open (faults_test refuses it another way)";
#else
    CacheInFolder c("held-open");
    vex::RuleArray others;
    AddRules(&others, 4, 4001, 2);
    ASSERT_TRUE(cachetest::WriteDocument(c.RulesFile(), others));
    const std::string before = vextest::ReadFile(c.RulesFile());
    vextest::LogCapture log;
    {
        // The holder allows others to read and write but not to delete. Windows needs delete
        // access to put another file in this one's place, so the replacement is refused while the
        // test itself can still read the file.
        cachetest::FileHolder holder(c.RulesFile(), FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(holder.Held());
        c.Set(RuleTableKind::kNormal, 1, 1001, 1);
        EXPECT_EQ(c.cache.CacheModuleRules(1, kCache), VEX_S_OK) << "the operation's own result";
        c.Set(RuleTableKind::kNormal, 6, 6001, 2);
        // This save must build on the waiting text, not on the file, which still has module 4
        // alone. Otherwise module 1's rule from the first save would be lost; the final order
        // 4001, 4002, 1001, 6001, 6002 shows that it is kept.
        EXPECT_EQ(c.cache.CacheModuleRules(6, kCache), VEX_S_OK);
        EXPECT_EQ(vextest::ReadFile(c.RulesFile()), before) << "never written over";
        EXPECT_EQ(cachetest::CountTemporaryFiles(c.folder), 1) << "one waiting text, the newest";
        EXPECT_EQ(log.Count("replace file error"), 1u) << "the refusal logged once\n" << log.Text();
        EXPECT_FALSE(log.Contains("cache filter rules error")) << log.Text();

        // A load finds the waiting text, not the file's older one.
        c.Set(RuleTableKind::kNormal, 1, 1901, 1);
        c.cache.LoadRulesCache();
        EXPECT_EQ(StoredIds(c.store, RuleTableKind::kNormal, 1), Range(1001, 1));
        EXPECT_EQ(StoredIds(c.store, RuleTableKind::kNormal, 6), Range(6001, 2));

        // A try while the holder is still there leaves the file as it was and keeps the save
        // waiting. It adds no further "replace file error" either: the count at the end is still
        // one, from the first refusal.
        vex::LandWaitingSaves(false);
        EXPECT_EQ(vextest::ReadFile(c.RulesFile()), before) << "still held";
        EXPECT_FALSE(log.Contains("file replaced by the save that waited")) << log.Text();
    }
    vex::LandWaitingSaves(false);
    EXPECT_TRUE(log.Contains("file replaced by the save that waited")) << log.Text();
    EXPECT_EQ(FileIds(c.RulesFile()), (std::vector<uint32_t>{4001, 4002, 1001, 6001, 6002}));
    EXPECT_EQ(cachetest::CountTemporaryFiles(c.folder), 0);
    EXPECT_EQ(log.Count("replace file error"), 1u) << log.Text();
#endif
}

// The old permissions must be carried over on purpose, since a new file gets its mode cut by the
// umask: 0640 under 077 would become 0600. A read-only file of mode 0400 can still be replaced,
// because a rename on POSIX needs write permission on the folder, not on the file.
TEST(RuleCacheSave, ASaveKeepsThePermissionsOfTheFileItReplaces) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows: the replacement has the security its folder gives new files";
#else
    struct Case {
        const char* name;
        int mode;  // of the old file; -1: none yet
        mode_t umask;
        mode_t want;
    } cases[] = {
        // An old file's permissions come over whatever the umask says.
        {"private", 0600, 022, 0600},
        {"group-read", 0640, 077, 0640},
        {"read-only", 0400, 022, 0400},
        {"everyone-read", 0644, 077, 0644},
        // A new file: 0644 less the umask.
        {"new", -1, 022, 0644},
        {"new-umask-077", -1, 077, 0600},
    };
    for (const Case& k : cases) {
        CacheInFolder c(std::string("mode-") + k.name);
        if (k.mode >= 0) {
            vex::RuleArray others;
            AddRules(&others, 4, 4001, 2);
            ASSERT_TRUE(cachetest::WriteDocument(c.RulesFile(), others));
            ASSERT_EQ(chmod(c.RulesFile().c_str(), static_cast<mode_t>(k.mode)), 0);
        }
        // umask sets the mask of the whole process and returns the one before, kept here to be put
        // back. It is changed after the old file has been written and given its mode, so it
        // affects just the files that the saves create.
        const mode_t saved = umask(k.umask);
        // The first round replaces the prepared file or creates a new one; the second replaces
        // what the first save wrote. The mode must be the same after both, so it does not drift
        // from save to save. The IDs are 1001 and then 1011, and the last must be in the file.
        for (uint32_t round = 0; round < 2; ++round) {
            c.Set(RuleTableKind::kNormal, 1, 1001 + round * 10, 1);
            EXPECT_EQ(c.cache.CacheModuleRules(1, kCache), VEX_S_OK) << k.name;
            struct stat st {};
            ASSERT_EQ(stat(c.RulesFile().c_str(), &st), 0) << k.name;
            // The mask 07777 keeps the permission bits and drops the file type that st_mode also
            // holds.
            EXPECT_EQ(st.st_mode & 07777, k.want) << k.name << " save " << round;
        }
        umask(saved);
        EXPECT_EQ(FileIds(c.RulesFile(), 1), Range(1011, 1)) << k.name;
        EXPECT_EQ(FileIds(c.RulesFile(), 4), k.mode >= 0 ? Range(4001, 2) : std::vector<uint32_t>()) << k.name;
    }
#endif
}

// A file counts as a rule document only if its owner is the running account and neither group nor
// others may write to it. Modes 0666 and 0664 fail through their write bits; 0644 has none of
// these, so the third case depends on the owner alone.
TEST(RuleCacheSave, AFileOfAnotherAccountIsNoRuleDocument) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows: the library's folder is protected by its access list";
#else
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;  // 0: unchanged
    } cases[] = {{"others-write", 0666, 0}, {"group-write", 0664, 0}, {"other-owner", 0644, 4242}};
    for (const Case& k : cases) {
        if (k.owner != 0 && geteuid() != 0) continue;  // only root gives files away
        CacheInFolder c(std::string("untrusted-") + k.name);
        vex::RuleArray planted;
        AddRules(&planted, 4, 4001, 2);
        ASSERT_TRUE(cachetest::WriteDocument(c.RulesFile(), planted));
        ASSERT_EQ(chmod(c.RulesFile().c_str(), k.mode), 0);
        if (k.owner != 0) {
            // A group ID of -1 tells chown to leave the group as it is, so the owner is the one
            // thing that changes.
            ASSERT_EQ(chown(c.RulesFile().c_str(), k.owner, static_cast<gid_t>(-1)), 0);
        }
        // The table holds 4501 and the file 4001 and 4002, so the IDs after the load tell whether
        // the file was refused.
        c.Set(RuleTableKind::kNormal, 4, 4501, 1);

        vextest::LogCapture log;
        c.cache.LoadRulesCache();
        EXPECT_EQ(StoredIds(c.store, RuleTableKind::kNormal, 4), Range(4501, 1)) << k.name;
        EXPECT_TRUE(log.Contains("not a rule document")) << k.name << log.Text();

        c.Set(RuleTableKind::kNormal, 1, 1001, 1);
        EXPECT_EQ(c.cache.CacheModuleRules(1, kCache), VEX_S_OK);
        // Module 4 is missing on purpose. Its rules in the old file are not carried over because
        // that file is no document, and its rule in the table is not written because this call
        // saves module 1 alone.
        EXPECT_EQ(FileIds(c.RulesFile()), Range(1001, 1)) << k.name << ": replaced by the library's own file";
        struct stat st {};
        ASSERT_EQ(stat(c.RulesFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid()) << k.name;
        EXPECT_EQ(st.st_mode & 022, 0u) << k.name;
    }
#endif
}

TEST(RuleCacheSave, ANonAsciiFolderIsWrittenAndReadThroughItsPath) {
    // The name is given as UTF-8 bytes. The literal is split before "fung" because a hex escape
    // takes in as many hex digits as follow, and the "f" would become part of it.
    const std::string name = "Pr\xc3\xbc" "fung-\xe4\xbe\x8b-\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0";
    std::unique_ptr<CacheInFolder> writer = std::make_unique<CacheInFolder>(name);
    writer->Set(RuleTableKind::kNormal, 1, 1001, 3, 4);
    writer->Set(RuleTableKind::kWhiteList, 6, 6001, 1);
    EXPECT_EQ(writer->cache.CacheModuleRules(1, kCache), VEX_S_OK);
    EXPECT_EQ(writer->cache.CacheModuleRules(6, kCache | kWhite), VEX_S_OK);
    EXPECT_TRUE(plat::FileExists(plat::Utf8ToUtf16(writer->RulesFile())));
    EXPECT_TRUE(plat::FileExists(plat::Utf8ToUtf16(writer->WhiteListFile())));

    // Takes the same folder name a second time with an empty store, so the rules found below must
    // come from the files. This relies on NewFolder leaving the files of the first call in place.
    CacheInFolder reader(name);
    EXPECT_EQ(reader.cache.LoadRulesCache(), VEX_S_OK);
    EXPECT_EQ(StoredIds(reader.store, RuleTableKind::kNormal, 1), Range(1001, 3));
    EXPECT_EQ(StoredIds(reader.store, RuleTableKind::kWhiteList, 6), Range(6001, 1));
    // Equal IDs do not prove that the rest of a rule survived, so module 1's rules are compared
    // field by field. The outer call opens the reader's table and the inner one the writer's, so
    // both are at hand for SameRules.
    const bool same = vextest::WithTable(reader.store, RuleTableKind::kNormal, [&](vex::RuleTable& read) {
        return vextest::WithTable(writer->store, RuleTableKind::kNormal,
                                       [&](vex::RuleTable& written) { return vex::SameRules(*read[1], *written[1]); });
    });
    EXPECT_TRUE(same) << "every field came back";
}

// Each save reads the shared file, swaps one module's rules and writes the whole file back. If two
// saves overlapped, the later write would drop or set back the other thread's module. Each thread
// has a module of its own, from 240 to 247, so the expected end does not depend on the order in
// which they run.
TEST(RuleCacheSave, SavesOfSeveralThreadsKeepEveryModulesLastRules) {
    CacheInFolder c("threads");
    constexpr int kThreads = 8;
    constexpr uint32_t kRounds = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it while the
        // threads run. The cache is shared by reference, as the test is about several callers of
        // one object.
        threads.emplace_back([&c, t] {
            const uint8_t module = static_cast<uint8_t>(240 + t);
            for (uint32_t round = 0; round < kRounds; ++round) {
                vex::RuleArray rules;
                AddRules(&rules, module, module * 1000u + round * 10, 2, 8);
                c.store.Replace(RuleTableKind::kNormal, &rules, module);
                c.cache.CacheModuleRules(module, kCache);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        const uint32_t module = 240 + t;
        // The last round is number 5, so module 240 must end with 240050 and 240051. An ID from an
        // earlier round would mean that an older text had overwritten a newer one.
        EXPECT_EQ(FileIds(c.RulesFile(), static_cast<int>(module)), Range(module * 1000u + (kRounds - 1) * 10, 2))
            << "module " << module;
    }
}

// --- Through the control object -------------------------------------------------

// A RuleBuffer of the rules.
std::vector<uint8_t> Buffer(vex::RuleArray& rules) {
    std::vector<uint8_t> buffer(vex::RuleBufferSize(&rules));
    uint32_t needed = 0;
    EXPECT_GE(vex::SerializeFilterRule(&rules, buffer.data(), static_cast<uint32_t>(buffer.size()), &needed), 0);
    // Callers pass the size of the vector as the length of the data, so it is cut down to what
    // serializing really used.
    buffer.resize(needed);
    return buffer;
}

// A control object whose cache files lie in `folder`, with no driver to
// reach (the installer is told to fail).
class ControlInFolder {
public:
    // The result variable is set for the whole process, and after object_ has been built, since
    // members are initialized before the constructor's body runs. It is in place before a test
    // calls a method of the object.
    explicit ControlInFolder(const std::string& folder)
        : object_([folder] { return cachetest::LibraryIn(folder); }) {
        plat::SetEnv("VEXNFCTRL_RESULT", "0x80004005");
    }
    ~ControlInFolder() { plat::SetEnv("VEXNFCTRL_RESULT", ""); }

    vex::BwCtrlImp& Object() { return object_; }
    IBwCtrl* Self() { return object_.Interface(); }
    // Slot 21 for the named module: rules of that MID with the given IDs.
    void SetModuleRules(const char16_t* module, vex::RuleArray& rules, uint32_t kind, uint32_t flags) {
        // The name has to be set first: SetModuleRules has no module argument and works on the
        // module named last. `kind` chooses the table, while `flags` says whether the rules are
        // also written to the cache file. Results are not checked here; the tests look at the
        // tables and files.
        std::vector<uint8_t> buffer = Buffer(rules);
        Self()->lpVtbl->SetModuleName(Self(), reinterpret_cast<const VEXWCHAR*>(module));
        Self()->lpVtbl->SetModuleRules(Self(), buffer.data(), static_cast<uint32_t>(buffer.size()), kind, flags);
    }
    // Slot 26: the IDs of a module's stored rules.
    std::vector<uint32_t> ModuleRules(const char16_t* module, uint32_t table) {
        // One mebibyte is ample for the few rules of these tests, so there is no second try with a
        // larger buffer; too small a buffer would fail the check on the result. Table 0 is the
        // normal one and 2 the white list.
        std::vector<uint8_t> buffer(1 << 20);
        uint32_t needed = 0;
        const VEXRESULT result = Self()->lpVtbl->GetModuleRules(Self(), buffer.data(), static_cast<uint32_t>(buffer.size()),
                                                                &needed, reinterpret_cast<const VEXWCHAR*>(module), table);
        EXPECT_GE(result, 0);
        vex::RuleArray rules;
        EXPECT_GE(vex::DeserializeFilterRule(buffer.data(), needed, &rules), 0);
        return Ids(rules);
    }

private:
    vex::BwCtrlImp object_;
};

TEST(RuleCacheControl, WhatOneObjectSavesTheNextLoadsIntoTheSameTables) {
    const std::string folder = NewFolder("two-objects");
    {
        // The block destroys the first object before the next one is made, so the rules can reach
        // the second one through the files alone.
        ControlInFolder first(folder);
        vex::RuleArray fw, edr, arp;
        AddRules(&fw, 1, 1001, 3, 2);
        AddRules(&edr, 6, 6001, 2);
        AddRules(&arp, 2, 2001, 1);
        first.SetModuleRules(u"fw.module", fw, 0, kCache);
        first.SetModuleRules(u"edr.module", edr, VEX_RULE_FLAG_WHITELIST, kCache);
        first.SetModuleRules(u"arp.module", arp, 0, 0);  // not cached
        EXPECT_EQ(first.ModuleRules(u"fw.module", 0), Range(1001, 3));
    }
    ControlInFolder next(folder);
    using Announced = std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>>;
    Announced announced;
    // Must be set before the load, as the announcement is made during it. Each call adds one pair
    // of module lists, normal and white, so the test can count the calls: one pair with module 1
    // and module 6, not two pairs with an empty half each.
    next.Object().Rules().SetAnnounce([&](const std::vector<uint32_t>& normal, const std::vector<uint32_t>& white) {
        announced.emplace_back(normal, white);
    });
    EXPECT_EQ(next.Self()->lpVtbl->LoadRulesCache(next.Self()), VEX_S_OK);
    EXPECT_EQ(next.ModuleRules(u"fw.module", 0), Range(1001, 3));
    EXPECT_EQ(next.ModuleRules(u"edr.module", 2), Range(6001, 2));
    EXPECT_TRUE(next.ModuleRules(u"edr.module", 0).empty());
    EXPECT_TRUE(next.ModuleRules(u"arp.module", 0).empty());
    EXPECT_EQ(announced, (Announced{{{1}, {6}}})) << "both tables' changes in one announcement";
}

// Saving under the name "all" writes the whole table in place of the file, whereas saving one
// module keeps the others' rules from it. Modules 2 and 4 are in the old file but not in the new
// rules, so they must be gone. The other table's file must stay the same to the byte.
TEST(RuleCacheControl, AllWithTheCacheFlagRewritesTheChosenTablesFile) {
    const std::string folder = NewFolder("all");
    vex::RuleArray stale, white;
    AddRules(&stale, 1, 1001, 1);
    AddRules(&stale, 2, 2001, 1);
    AddRules(&stale, 4, 4001, 1);
    AddRules(&white, 7, 7001, 1);
    ASSERT_TRUE(cachetest::WriteDocument(Join(folder, "nf_rules_cache"), stale));
    ASSERT_TRUE(cachetest::WriteDocument(Join(folder, "nf_white_list_cache"), white));
    const std::string whiteBefore = vextest::ReadFile(Join(folder, "nf_white_list_cache"));

    ControlInFolder control(folder);
    vex::RuleArray every;
    // Module 240 is given before module 1, yet the file is expected to hold 1101 and 1102 before
    // 240001: the rules are written in the table's order, not in the caller's.
    AddRules(&every, 240, 240001, 1);
    AddRules(&every, 1, 1101, 2);
    control.SetModuleRules(u"all", every, 0, kCache);
    EXPECT_EQ(FileIds(Join(folder, "nf_rules_cache")), (std::vector<uint32_t>{1101, 1102, 240001}));
    EXPECT_EQ(vextest::ReadFile(Join(folder, "nf_white_list_cache")), whiteBefore);

    const std::string normalBefore = vextest::ReadFile(Join(folder, "nf_rules_cache"));
    vex::RuleArray whiteEvery;
    AddRules(&whiteEvery, 6, 6001, 1);
    control.SetModuleRules(u"all", whiteEvery, VEX_RULE_FLAG_WHITELIST, kCache);
    EXPECT_EQ(FileIds(Join(folder, "nf_white_list_cache")), Range(6001, 1));
    EXPECT_EQ(vextest::ReadFile(Join(folder, "nf_rules_cache")), normalBefore);

    // The next start finds what the tables hold, not the removed rules.
    ControlInFolder next(folder);
    // The load is the final proof that the removed rules are gone: modules 2 and 4 come back empty
    // in the normal table, and module 7 in the white list.
    EXPECT_EQ(next.Self()->lpVtbl->LoadRulesCache(next.Self()), VEX_S_OK);
    EXPECT_EQ(next.ModuleRules(u"fw.module", 0), Range(1101, 2));
    EXPECT_TRUE(next.ModuleRules(u"arp.module", 0).empty());
    EXPECT_TRUE(next.ModuleRules(u"ips.module", 0).empty());
    EXPECT_TRUE(next.ModuleRules(u"netoutmgr.module", 2).empty());
    EXPECT_EQ(next.ModuleRules(u"edr.module", 2), Range(6001, 1));
}

}  // namespace

namespace {

// What killed saves left beside the cache files goes when the control
// object is created: only temporaries of both cache files whose writer is
// gone, never another name, never a link, never a save still running or
// waiting, however old.
TEST(RuleCacheSave, LeftoverTemporariesOfKilledSavesAreSweptAtCreation) {
    const std::string folder = NewFolder("leftovers");
    const std::string self = std::to_string(plat::CurrentProcessId());
    const std::string gone = "4294967290";  // no process has that id
    const std::string swept[] = {"nf_rules_cache." + gone + ".0.tmp", "nf_white_list_cache." + gone + ".17.tmp"};
    // Each name misses the pattern "<cache file>.<process id>.<number>.tmp" of a dead writer in
    // one way: the process still runs, both numbers are missing, the last part is no number, there
    // is one number instead of two, the file is not a cache file, or something follows ".tmp".
    const std::string kept[] = {"nf_rules_cache." + self + ".3.tmp",  // a save of a running process, just now
                                "nf_rules_cache.tmp", "nf_rules_cache." + gone + ".x.tmp",
                                "nf_rules_cache." + gone + ".tmp", "other." + gone + ".1.tmp",
                                "nf_rules_cache." + gone + ".1.tmp.bak"};
    for (const std::string& name : swept) vextest::WriteFile(Join(folder, name), "{\"half\":");
    for (const std::string& name : kept) vextest::WriteFile(Join(folder, name), "keep");
    // A save of a running process that has waited for its file ten minutes.
    const std::string waiting = "nf_white_list_cache." + self + ".4.tmp";
    vextest::WriteFile(Join(folder, waiting), "keep");
    // Six hundred seconds is the ten minutes named above. An old file whose writer still runs must
    // stay, so age alone may not decide.
    ASSERT_TRUE(cachetest::AgeFile(Join(folder, waiting), 600));
#ifndef _WIN32
    // A link of the pattern is not followed and not removed.
    const std::string target = Join(NewFolder("leftover-link-target"), "precious");
    vextest::WriteFile(target, "precious");
    // The name fits the pattern and its process is gone, so being a link is all that keeps it. Its
    // target lies in another folder, where the test can see whether the sweep reached through the
    // link.
    const std::string link = Join(folder, "nf_rules_cache." + gone + ".9.tmp");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
#endif
    plat::SetEnv("VEXNFCTRL_RESULT", "0x80004005");  // no driver: creation goes on without one
    {
        vex::BwCtrlImp object([&] { return cachetest::LibraryIn(folder); });
        object.Arm();
    }
    plat::SetEnv("VEXNFCTRL_RESULT", "");
    for (const std::string& name : swept)
        EXPECT_FALSE(plat::FileExists(plat::Utf8ToUtf16(Join(folder, name)))) << name;
    for (const std::string& name : kept) EXPECT_EQ(vextest::ReadFile(Join(folder, name)), "keep") << name;
    EXPECT_EQ(vextest::ReadFile(Join(folder, waiting)), "keep") << waiting;
#ifndef _WIN32
    struct stat st;
    // lstat looks at the link itself. A plain stat would follow it and report on the target, and
    // so would not show whether the link is still there.
    EXPECT_EQ(::lstat(link.c_str(), &st), 0) << "the link stays";
    EXPECT_EQ(vextest::ReadFile(target), "precious");
#endif
}

}  // namespace

namespace {

// A crafted cache file costs in proportion to what the driver can take: the
// rules after the first 255 are skipped as they are read, with one line for
// all of them, and a rule whose list is too long is dropped whole.
TEST(RuleCacheLoad, ACraftedFileIsReadNoFurtherThanTheDriverTakes) {
    // Puts the text of a rule list into the envelope that the loader expects, so what is wrong
    // with each case lies in the list alone.
    auto document = [](const std::string& rules) {
        return "{\"root\":{\"NetFilterCtrl\":{\"Version\":2,\"Call\":{\"Version\":2,\"Rules\":[" + rules + "]}}}}";
    };
    std::string zeros, empties;
    // Each element counts towards the limit even if it is not an object: of a million zeros 255
    // are read and 1000000 - 255 = 999745 skipped. For the empty objects it is 300000 - 255 =
    // 299745.
    for (int i = 0; i < 1000000; ++i) zeros += i ? ",0" : "0";
    for (int i = 0; i < 300000; ++i) empties += i ? ",{}" : "{}";
    // Everything else in this rule is in order, and it names module 1, so the length of its list
    // is the one reason to drop it. Module 1 staying empty shows that the rule was not loaded with
    // a shortened list.
    std::string longList = "{\"Action\":1,\"MID\":1,\"ID\":77,\"IPs\":[";
    for (int i = 0; i < 100000; ++i) longList += i ? ",{}" : "{}";
    longList += "]}";
    struct Case {
        const char* name;
        std::string text;
        const char* line;  // the one line that says what was left out
    } cases[] = {
        {"a million zeros", document(zeros), "999745 rules after the first 255 skipped"},
        {"300000 empty objects", document(empties), "299745 rules after the first 255 skipped"},
        {"a list of 100000 entries", document(longList), "rule 0 dropped: it holds a list or object of more than 128"},
    };
    for (const Case& k : cases) {
        CacheInFolder c(std::string("crafted-") + std::to_string(&k - cases));
        vextest::WriteFile(c.RulesFile(), k.text);
        vextest::LogCapture log;
        c.cache.LoadRulesCache();  // its result is the white-list file's, which is missing
        const std::string text = log.Text();
        EXPECT_TRUE(log.Contains(k.line)) << k.name << "\n" << text.substr(0, 2000);
        // A few lines for each rule that was read, none for those skipped.
        EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 4 * 255 + 10) << k.name << ": the log lines are bounded";
        EXPECT_TRUE(StoredIds(c.store, RuleTableKind::kNormal, 1).empty()) << k.name;
    }
}

}  // namespace

namespace {

// Editors on Windows start a file with a UTF-8 byte-order mark: the cache
// file is read as the same document.
TEST(RuleCacheLoad, AByteOrderMarkFirstIsSkipped) {
    CacheInFolder c("byte-order-mark");
    vex::RuleArray rules;
    AddRules(&rules, 4, 4001, 2);
    std::string text;
    ASSERT_EQ(vex::RulesToJsonText(&rules, &text), 0);
    // The mark is three bytes in front of a text that is valid by itself, so a failed load here
    // can come from the mark alone.
    vextest::WriteFile(c.RulesFile(), "\xEF\xBB\xBF" + text);
    c.cache.LoadRulesCache();
    EXPECT_EQ(StoredIds(c.store, RuleTableKind::kNormal, 4), Range(4001, 2));
}

}  // namespace
