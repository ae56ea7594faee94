// The rule cache across processes: a save killed at any point, and a
// control object created through the factory in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>

#include "VEXNfDrvCtrlIO.h"
#include "cache_test_util.h"
#include "component/control.h"
#include "file_access.h"
#include "persist/rule_cache.h"
#include "test_env.h"
#include "test_seed.h"

#include "driver/daemon.h"

namespace {

using cachetest::AddRules;
using cachetest::Ids;
using cachetest::Join;
using cachetest::Range;

#ifdef _WIN32
const std::string kExe = ".exe";
const std::string kLibrary = ".dll";
#else
const std::string kExe;
const std::string kLibrary = ".so";
#endif

std::string ProgramFolder() {
    const std::string self = plat::Utf16ToUtf8(plat::GetModuleFileName(nullptr));
    return self.substr(0, self.find_last_of("/\\"));
}

std::string NewFolder(const std::string& name) { return cachetest::NewFolder(vextest::ProductDir(), name); }

// A cache_host child; the target's name goes in a file beside `out`.  A
// child still running when the test leaves (a failed assertion) is killed.
class Host {
public:
    Host(const char* mode, const std::string& target, const std::string& out) {
        const std::string targetFile = out + ".target";
        vextest::WriteFile(targetFile, target);
        process_ = plat::SpawnProcess({plat::Utf8ToUtf16(Join(ProgramFolder(), "cache_host" + kExe)),
                                       plat::Utf8ToUtf16(mode), plat::Utf8ToUtf16(targetFile), plat::Utf8ToUtf16(out)});
    }
    ~Host() {
        if (!process_) return;
        uint32_t code = 0;
        if (!plat::WaitProcess(process_, 0, &code)) {
            plat::KillProcess(process_);
            plat::WaitProcess(process_, 30000, &code);
        }
        plat::CloseProcess(process_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool Started() const { return process_ != nullptr; }
    bool Kill() { return plat::KillProcess(process_); }
    // Waits for its end; true when it ended, with its exit code.
    bool Wait(uint32_t milliseconds, uint32_t* code) { return plat::WaitProcess(process_, milliseconds, code); }

private:
    plat::Process process_ = nullptr;
};

bool WaitForText(const std::string& file, const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
        if (vextest::ReadFile(file).find(text) != std::string::npos) return true;
        plat::Sleep(5);
    }
    return false;
}

// A copy of the built control library in `folder`: its cache files are
// that folder's.
bool CopyLibraryInto(const std::string& folder) {
    const std::string library = Join(folder, "VEXNfDrvCtrlIO" + kLibrary);
    const std::string built = vextest::ReadFile(Join(ProgramFolder(), "VEXNfDrvCtrlIO" + kLibrary));
    vextest::WriteFile(library, built);
    return !built.empty() && vextest::ReadFile(library).size() == built.size();
}

// The "key=value" fields of a text, one per line (or per `separator`).
std::map<std::string, std::string> Fields(const std::string& text, char separator = '\n') {
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line, separator);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) found[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return found;
}

std::map<std::string, std::string> Findings(const std::string& file) { return Fields(vextest::ReadFile(file)); }

// Kills the host after up to 11 ms more and returns the last whole line it
// wrote that starts with `tag` ("tried=", "saved="), empty when none.
std::string KillAfterAWhile(Host& host, std::mt19937& random, const std::string& out, const std::string& tag) {
    plat::Sleep(random() % 12);
    EXPECT_TRUE(host.Kill());
    uint32_t code = 0;
    EXPECT_TRUE(host.Wait(30000, &code));
    const std::string report = vextest::ReadFile(out);
    const size_t end = report.rfind('\n');
    const size_t last = end == std::string::npos ? std::string::npos : report.rfind(tag, end);
    return last == std::string::npos ? std::string() : report.substr(last, end - last);
}

TEST(RuleCacheCrash, ASaveKilledAtAnyPointLeavesTheOldOrTheNewRulesWhole) {
    const std::string folder = NewFolder("crash");
    const std::string file = Join(folder, "nf_rules_cache");
    vex::RuleArray initial;
    AddRules(&initial, 4, 4001, 3);
    AddRules(&initial, 1, cachetest::kCrashSets[0], cachetest::kCrashRules, cachetest::kCrashEntries);
    ASSERT_TRUE(cachetest::WriteDocument(file, initial));

    int seen[2] = {0, 0};
    const int kRounds = 200;
    std::mt19937 random(vextest::TestSeed("killed saves: kill moments"));
    for (int round = 0; round < kRounds; ++round) {
        const std::string out = Join(folder, "host" + std::to_string(round) + ".out");
        Host host("save", folder, out);
        ASSERT_TRUE(host.Started());
        // Kill it at a different point of its saves each round: after one to
        // three finished saves, zero to nine reads of the file, each of
        // which must find a whole document too, and up to a save's time.
        const int before = 1 + round % 3;
        ASSERT_TRUE(WaitForText(out, "tried=" + std::to_string(before) + " ")) << round;
        for (int read = 0; read < round % 10; ++read) {
            vex::RuleArray now;
            ASSERT_TRUE(cachetest::ReadDocument(file, &now)) << "round " << round << ": read while it saves";
            ASSERT_EQ(Ids(now, 4), Range(4001, 3)) << round;
            const std::vector<uint32_t> ones = Ids(now, 1);
            ASSERT_TRUE(std::any_of(std::begin(cachetest::kCrashSets), std::end(cachetest::kCrashSets),
                                    [&](uint32_t first) { return ones == Range(first, cachetest::kCrashRules); }))
                << "round " << round << ": " << ones.size() << " rules of module 1 while it saves";
        }
        const std::string last = KillAfterAWhile(host, random, out, "tried=");
        ASSERT_FALSE(last.empty()) << round;
        const int tried = std::stoi(last.substr(6));
        const int saved = std::stoi(last.substr(last.find("saved=") + 6));

        vex::RuleArray left;
        ASSERT_TRUE(cachetest::ReadDocument(file, &left)) << "round " << round << ": not a whole document";
        EXPECT_EQ(Ids(left, 4), Range(4001, 3)) << round;
        // The set of the last save that replaced the file (the first set
        // before any did), or of the save it was in when it died, if that
        // one got as far as replacing the file.
        const std::vector<uint32_t> ones = Ids(left, 1);
        const int finished = saved == 0 ? 0 : (saved - 1) % cachetest::kCrashSetCount;
        const int underWay = tried % cachetest::kCrashSetCount;
        const bool isFinished = ones == Range(cachetest::kCrashSets[finished], cachetest::kCrashRules);
        const bool isUnderWay = ones == Range(cachetest::kCrashSets[underWay], cachetest::kCrashRules);
        ASSERT_TRUE(isFinished || isUnderWay)
            << "round " << round << ", " << tried << " saves tried, " << saved << " the last whole: " << ones.size()
            << " rules of module 1, first " << (ones.empty() ? 0 : ones[0]);
        ++seen[isFinished ? 0 : 1];
        EXPECT_EQ(Ids(left).size(), 3 + cachetest::kCrashRules) << "module 4's rules first, then module 1's";
    }
    std::printf("killed saves: %d left the last reported save, %d the save under way; %d temporary files left\n",
                seen[0], seen[1], cachetest::CountTemporaryFiles(folder));
}

// The library in a folder with a non-ASCII name, its cache files beside it:
// the object the factory creates holds the cached rules and (POSIX, against
// the driver stand-in) the driver receives them.  The Windows build has no
// driver to reach; there the tables are checked.
TEST(RuleCacheFactory, TheCreatedObjectRestoresTheCacheAndPushesIt) {
    const std::string folder = NewFolder("\xe5\xba\x93-f\xc3\xa4" "ctory");
    ASSERT_TRUE(CopyLibraryInto(folder));

    {
        vex::ModuleRuleStore store;
        vex::RuleCache cache(store, [&] { return cachetest::LibraryIn(folder); });
        vex::RuleArray fw, netout;
        AddRules(&fw, 1, 1001, 3, 2);
        AddRules(&netout, 7, 7001, 2);
        ASSERT_GE(store.Replace(vex::RuleTableKind::kNormal, &fw, 1), 0);
        ASSERT_GE(store.Replace(vex::RuleTableKind::kWhiteList, &netout, 7), 0);
        ASSERT_EQ(cache.CacheModuleRules(1, VEX_RULE_FLAG_CACHE), VEX_S_OK);
        ASSERT_EQ(cache.CacheModuleRules(7, VEX_RULE_FLAG_CACHE | VEX_RULE_FLAG_WHITELIST), VEX_S_OK);
    }
    drvtest::Daemon daemon;
    ASSERT_TRUE(daemon.Start());

    const std::string out = Join(vextest::ProductDir(), "factory.out");
    vextest::LogCapture log;
    {
        Host host("create", Join(folder, "VEXNfDrvCtrlIO.dll"), out);
        ASSERT_TRUE(host.Started());
        uint32_t code = 99;
        EXPECT_TRUE(host.Wait(120000, &code));
        EXPECT_EQ(code, 0u) << vextest::ReadFile(out);
    }

    auto found = Findings(out);
    EXPECT_EQ(found["create"], "0x00000000");
    EXPECT_EQ(found["rules_path"], Join(folder, "nf_rules_cache"));
    EXPECT_EQ(found["normal.fw"], "1001,1002,1003");
    EXPECT_EQ(found["normal.arp"], "");
    EXPECT_EQ(found["white.netoutmgr"], "7001,7002");
    EXPECT_EQ(found["done"], "1");
    EXPECT_FALSE(log.Contains("load filter rules from json error")) << log.Text();
    auto status = drvtest::DriverStatus();
    EXPECT_EQ(status["rules"], "5");
    EXPECT_EQ(status["module.5"], "2") << "white-list rules reach the driver as the super module's";
    EXPECT_EQ(status["module.1"], "3");
    EXPECT_TRUE(daemon.Terminate());
}

// Another process reads the cache file and keeps it open (fopen "rb"), which
// under Windows refuses its replacement: the saves meanwhile wait, and once
// the reader closes it, the next push of any module or the end of the
// object puts the newest in place, which the next process restores.  An
// object that ends while the file is still held gives its save up.  POSIX
// readers never refuse a replacement: there the saves land at once.
TEST(RuleCacheHeld, SavesWaitForAReaderOfAnotherProcessAndLandOnceItCloses) {
    struct Case {
        const char* name;
        bool pushAfterClose;  // a push of another module once it closed
        bool closeBeforeEnd;
    } cases[] = {{"push", true, true}, {"end", false, true}, {"still-held", false, false}};
    for (const Case& k : cases) {
        const std::string folder = NewFolder(std::string("held-") + k.name);
        const std::string file = Join(folder, "nf_rules_cache");
        ASSERT_TRUE(CopyLibraryInto(folder));
        vex::RuleArray initial;
        AddRules(&initial, 4, 4001, 2);
        AddRules(&initial, 1, 1001, 2);
        ASSERT_TRUE(cachetest::WriteDocument(file, initial));
        const std::string before = vextest::ReadFile(file);

        const std::string held = Join(vextest::ProductDir(), std::string("held-") + k.name + ".out");
        Host holder("hold", file, held);
        ASSERT_TRUE(holder.Started());
        ASSERT_TRUE(WaitForText(held, "held=1\n")) << k.name;
        auto release = [&] {
            vextest::WriteFile(held + ".release", "1");
            ASSERT_TRUE(WaitForText(held, "closed=1\n")) << k.name;
        };

        plat::SetEnv("VEXNFCTRL_RESULT", "0x80004005");  // no driver to reach, here and in the next process
        vextest::LogCapture log;
        {
            vex::BwCtrlImp object([&] { return cachetest::LibraryIn(folder); });
            // The pushes fail (no driver); the saves follow them all the same.
            cachetest::SetModuleRules(object.Interface(), u"fw.module", 1, 1101, 2, VEX_RULE_FLAG_CACHE);
            cachetest::SetModuleRules(object.Interface(), u"fw.module", 1, 1201, 2, VEX_RULE_FLAG_CACHE);
#ifdef _WIN32
            EXPECT_EQ(vextest::ReadFile(file), before) << k.name << ": never written over";
            EXPECT_EQ(cachetest::CountTemporaryFiles(folder), 1) << k.name;
            EXPECT_EQ(log.Count("replace file error:5"), 1u) << k.name << ": logged once\n" << log.Text();
            EXPECT_TRUE(log.Contains("the new text waits in")) << k.name << log.Text();
#endif
            if (k.closeBeforeEnd) release();
            if (k.pushAfterClose) {
                cachetest::SetModuleRules(object.Interface(), u"arp.module", 2, 2001, 2, 0);  // not cached
                EXPECT_EQ(cachetest::CountTemporaryFiles(folder), 0) << k.name << ": landed with the push";
            }
        }
        if (!k.closeBeforeEnd) release();
        EXPECT_EQ(cachetest::CountTemporaryFiles(folder), 0) << k.name;
        std::string expected = "1201,1202";
#ifdef _WIN32
        EXPECT_EQ(log.Contains("file replaced by the save that waited for it"), k.closeBeforeEnd)
            << k.name << log.Text();
        EXPECT_EQ(log.Contains("the save that waited is given up"), !k.closeBeforeEnd) << k.name << log.Text();
        if (!k.closeBeforeEnd) {
            EXPECT_EQ(vextest::ReadFile(file), before) << k.name;
            expected = "1001,1002";
        }
#endif
        vex::RuleArray now;
        ASSERT_TRUE(cachetest::ReadDocument(file, &now)) << k.name;
        EXPECT_EQ(Ids(now, 4), Range(4001, 2)) << k.name << ": the other module's rules stay";

        const std::string out = Join(vextest::ProductDir(), std::string("held-next-") + k.name + ".out");
        {
            Host next("create", Join(folder, "VEXNfDrvCtrlIO" + kLibrary), out);
            ASSERT_TRUE(next.Started());
            uint32_t code = 99;
            EXPECT_TRUE(next.Wait(120000, &code));
            EXPECT_EQ(code, 0u) << vextest::ReadFile(out);
        }
        plat::SetEnv("VEXNFCTRL_RESULT", "");
        auto found = Findings(out);
        EXPECT_EQ(found["create"], "0x00000000") << k.name;
        EXPECT_EQ(found["normal.fw"], expected) << k.name;
        EXPECT_EQ(found["normal.arp"], "") << k.name;
    }
}

// The process that holds the control object killed at random moments while
// it saves rules through the object: each time the next process obtains
// the object, and the cache it loads holds the rules of the last save the
// killed one reported, or of the save it was in, whole.
TEST(RuleCacheCrash, AHolderKilledWhileItSavesLeavesTheObjectAndAWholeCacheToTheNext) {
    const std::string folder = NewFolder("holder");
    ASSERT_TRUE(CopyLibraryInto(folder));
    drvtest::Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    std::mt19937 random(vextest::TestSeed("killed holders: kill moments"));
    const int kRounds = 10;
    std::vector<uint32_t> finished, underWay;  // of the host killed last
    for (int round = 0; round <= kRounds; ++round) {
        const std::string out = Join(vextest::ProductDir(), "holder" + std::to_string(round) + ".out");
        Host host(round < kRounds ? "hold-save" : "create", Join(folder, "VEXNfDrvCtrlIO.dll"), out);
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(WaitForText(out, "done=1\n")) << round << ": " << vextest::ReadFile(out);
        auto found = Findings(out);
        ASSERT_EQ(found["create"], "0x00000000") << "round " << round << ": the object of the killed holder";
        if (round > 0) {
            const std::string ids = found["normal.fw"];
            auto text = [](const std::vector<uint32_t>& set) {
                std::string t;
                for (uint32_t id : set) t += (t.empty() ? "" : ",") + std::to_string(id);
                return t;
            };
            EXPECT_TRUE(ids == text(finished) || ids == text(underWay))
                << "round " << round << ": " << ids.substr(0, 40) << "...";
        }
        if (round == kRounds) break;
        ASSERT_TRUE(WaitForText(out, "saved=" + std::to_string(1 + round % 2) + " ")) << round;
        // What it reported last: the set of that save; the next set is the
        // one it may have been saving.
        const std::string last = KillAfterAWhile(host, random, out, "saved=");
        auto line = Fields(last, ' ');
        ASSERT_EQ(line.count("set"), 1u) << round << ": " << last;
        const int set = std::stoi(line["set"]);
        EXPECT_EQ(line["result"], "0x00000000") << round << ": the push of the save";
        finished = Range(cachetest::kCrashSets[set], cachetest::kCrashRules);
        underWay = Range(cachetest::kCrashSets[(set + 1) % cachetest::kCrashSetCount], cachetest::kCrashRules);
    }
}

}  // namespace

