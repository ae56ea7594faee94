// Rule change notification against the real named objects: the bits that
// announcements set, creation clearing them, the sign repaired, the modules
// without a bit, release and "all", a lock abandoned by a killed holder,
// watchers in other processes, objects squatted by another account, and the
// registrations of slot 22.
//
// How often the event was set is counted on POSIX only, through the event
// file's generation word (every set counts it up); Win32 shows no count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "child_host.h"
#include "component/control.h"
#include "persist/rule_notify.h"
#include "persist/rule_watch.h"
#include "platform/testplat.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "squatter.h"
#include "store_test_util.h"
#include "test_env.h"
#include "watchdog.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>
#include <sddl.h>
#endif

namespace {

using vex::kRuleChangeEventName;
using vex::kRuleStateBlockName;
using vex::kRuleStateLockName;
using vex::kRuleStateSign;
using Rules = std::vector<std::pair<uint8_t, uint32_t>>;

// The one is widened to 64 bits before the shift, because white-list marks lie in the upper half,
// up to bit 63. The argument must be below 64.
constexpr uint64_t Bit(unsigned bit) { return uint64_t{1} << bit; }

// Sixteen digits with leading zeros, so Bit(10) reads 0000000000000400. Comparing as text makes a
// failed check show the marks in hex, and it is also the form in which the watcher child reports
// its bits.
std::string Hex(uint64_t bits) {
    char text[32];
    std::snprintf(text, sizeof text, "%016" PRIx64, bits);
    return text;
}

// The test's own handle on the block, writable, to see the bits and to
// plant what a dying holder or a stranger could leave.
class TestBlock {
public:
    bool Open() {
        mapping_ = plat::OpenNamedMappingWritable(kRuleStateBlockName);
        view_ = mapping_ ? plat::MapView(mapping_.Get(), vex::kRuleStateBlockSize, true) : plat::MappedView();
        return static_cast<bool>(view_);
    }
    uint32_t Sign() const { return vex::LoadSign(vex::StateBlock(view_)); }
    uint64_t Bits() const { return vex::LoadChangeBits(vex::StateBlock(view_)); }
    void SetSign(uint32_t sign) { vex::StoreSign(vex::StateBlock(view_), sign); }
    void SetBits(uint64_t bits) { vex::StoreChangeBits(vex::StateBlock(view_), bits); }
    // The word at offset 4, which other products keep.
    uint32_t Foreign() const { return __atomic_load_n(&vex::StateBlock(view_)->Foreign, __ATOMIC_SEQ_CST); }
    void SetForeign(uint32_t word) { __atomic_store_n(&vex::StateBlock(view_)->Foreign, word, __ATOMIC_SEQ_CST); }

private:
    // Declared before the view, so that the view is destroyed first and the mapping handle after
    // it.
    plat::OwnedHandle mapping_;
    plat::MappedView view_;
};

#ifndef _WIN32
// The POSIX platform layer keeps a named object as a file in VEX_NAMESPACE_DIR, with the name's
// first backslash turned into an underscore. The name must contain a backslash, since the result
// of the search is used as an index without a check.
std::string NamespaceFile(const char16_t* name, const char* suffix) {
    std::string file = plat::Utf16ToUtf8(name);
    file[file.find('\\')] = '_';
    return plat::GetEnv("VEX_NAMESPACE_DIR") + "/" + file + suffix;
}
#endif

// How many times the rule-change event has been set so far; -1 where that
// cannot be seen (Win32).
int64_t EventSets() {
#ifndef _WIN32
    std::string words = vextest::ReadFile(NamespaceFile(kRuleChangeEventName, ".event"));
    uint32_t generation = 0;
    // The generation is the second 32-bit word, bytes 4 to 7. A missing or shorter file has none
    // to read and gives -1, which makes ExpectPulses check nothing.
    if (words.size() < 8) return -1;
    std::memcpy(&generation, words.data() + 4, sizeof generation);
    return generation;
#else
    return -1;
#endif
}

// The event was set `pulses` times since `before` (POSIX only).
void ExpectPulses(int64_t before, int pulses, const std::string& what) {
    // The caller must take `before` ahead of the action it measures. A negative value means that
    // the count can't be seen here, so the check is left out rather than failed.
    if (before < 0) return;
    EXPECT_EQ(EventSets() - before, pulses) << what;
}

// A message with its "%u " line number filled in: digits, a blank, `text`.
bool LoggedWithLine(const vextest::LogCapture& log, const std::string& text) {
    // The line number changes with the source, so only its shape is checked: "123 create mutex
    // error" matches, while the same text after a letter and a blank does not. The search goes on
    // past an unnumbered match, because a numbered one may follow.
    const std::string all = log.Text();
    for (size_t at = all.find(" " + text); at != std::string::npos; at = all.find(" " + text, at + 1))
        if (at > 0 && all[at - 1] >= '0' && all[at - 1] <= '9') return true;
    return false;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches would count
    // separately.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A process that holds the rule-state lock until it is killed.
class LockHolder : public vextest::ChildHost {
public:
    // Starting the child does not mean that it owns the lock yet. Tests wait for its "held" value
    // before they rely on the lock being taken.
    explicit LockHolder(const std::string& tag)
        : ChildHost("named_object_host", tag, {u"hold-mutex", kRuleStateLockName}) {}
};

// The full module table, put back at the end of a test that replaces it.
class ModuleTableScope {
public:
    ModuleTableScope() : saved_(vex::FullModuleTable()) {}
    // Restoring in the destructor also covers a test that returns early through a failed ASSERT,
    // so later tests don't see the replaced table.
    ~ModuleTableScope() { vex::ReplaceFullModuleTable(saved_); }

private:
    vex::ModuleTable saved_;
};

// Modules from 240 on are lowered by 232: 240 gives 8, 242 gives 10 and 255 gives 23. Numbers such
// as 32 and 239 are returned as they are although no mark exists for them; the announcing code has
// to refuse those. Module 0, 256 and "all" have no bit to begin with.
TEST(MidSignalBit, NumbersModulesBelow240AsTheyAreAndTheCustomOnesFrom8) {
    const struct {
        uint32_t module;
        uint32_t bit;
    } cases[] = {{1, 1},   {5, 5},   {7, 7},   {31, 31}, {32, 32}, {239, 239},
                 {240, 8}, {242, 10}, {255, 23}, {0, vex::kNoSignalBit}, {256, vex::kNoSignalBit},
                 {VEX_MODULE_ALL, vex::kNoSignalBit}};
    for (const auto& c : cases) EXPECT_EQ(vex::MidSignalBit(c.module), c.bit) << c.module;
}

// A control object whose rule-state objects exist; rules go in through its
// store, as the rule slots put them.
class RuleNotify : public ::testing::Test {
protected:
    // Creation clears the bits, so each test starts with an unmarked block whatever ran before it.
    // The block can be opened only afterwards, because TestBlock does not create it.
    void SetUp() override {
        ASSERT_EQ(Notifier().CreateRuleStateObjects(), VEX_S_OK);
        ASSERT_TRUE(block_.Open());
    }

    vex::RuleChangeNotifier& Notifier() { return object_.Notifier(); }
    // Each pair in `rules` is a module and a rule ID. The rules pass through the same update that
    // announces changes, so a test sees store and notifier work together. A result of zero or more
    // counts as success.
    int32_t Store(uint32_t module, uint32_t flags, const Rules& rules) {
        vex::RuleArray array;
        storetest::Fill(array, rules);
        return object_.Rules().UpdateModulePolicies(&array, module, flags);
    }
    // A null array asks the store to release the module's rules in the table that the flags
    // choose.
    int32_t Release(uint32_t module, uint32_t flags) {
        return object_.Rules().UpdateModulePolicies(nullptr, module, flags);
    }

    vex::BwCtrlImp object_;
    TestBlock block_;
};

TEST_F(RuleNotify, CreationWritesTheSignAndNoBits) {
    EXPECT_EQ(block_.Sign(), kRuleStateSign);
    EXPECT_EQ(block_.Bits(), 0u);
    // Opening by name, instead of asking the notifier, shows that other processes can find the
    // lock and the event too.
    EXPECT_TRUE(plat::OpenNamedMutex(kRuleStateLockName));
    EXPECT_TRUE(plat::OpenNamedEvent(kRuleChangeEventName));
}

TEST_F(RuleNotify, StoringRulesSetsTheBitOfTheModuleAndTable) {
    // The low 32 bits belong to the normal rules and the high 32 to the white lists, so a
    // white-list mark is the module's bit plus 32. Module 242 has bit 10 and its white list bit
    // 42; module 5 has bits 5 and 37. The cache flag does not affect the choice of half.
    const struct {
        const char* what;
        uint32_t module;
        uint32_t flags;
        uint64_t bits;
    } cases[] = {
        {"3.custom.module, normal rules", 242, 0, Bit(10)},
        {"3.custom.module, white list", 242, VEX_RULE_FLAG_WHITELIST, Bit(42)},
        {"super module, white list", 5, VEX_RULE_FLAG_WHITELIST, Bit(37)},
        {"fw.module", 1, 0, Bit(1)},
        {"netoutmgr.module, white list", 7, VEX_RULE_FLAG_WHITELIST, Bit(39)},
        {"16.custom.module", 255, 0, Bit(23)},
        {"the cache flag alone means normal rules", 4, VEX_RULE_FLAG_CACHE, Bit(4)},
        {"the cache flag with the white list", 6, VEX_RULE_FLAG_CACHE | VEX_RULE_FLAG_WHITELIST, Bit(38)},
    };
    for (const auto& c : cases) {
        // The bits are emptied and the event count is taken anew for each case, since both carry
        // over from the case before.
        block_.SetBits(0);
        const int64_t before = EventSets();
        EXPECT_GE(Store(c.module, c.flags, {{static_cast<uint8_t>(c.module), 1}}), 0) << c.what;
        EXPECT_EQ(Hex(block_.Bits()), Hex(c.bits)) << c.what;
        ExpectPulses(before, 1, c.what);
    }
    // Bits only accumulate until a watcher clears them.
    block_.SetBits(Bit(42));
    EXPECT_GE(Store(1, 0, {{1, 2}}), 0);
    EXPECT_EQ(Hex(block_.Bits()), Hex(Bit(42) | Bit(1)));
}

// Here the flags are compared as a whole: 2 means the white list, but 3 falls back to the normal
// rules and sets bit 1. The store path differs, as it finds the white list even beside the cache
// flag. Names match by exact case, and "all" is refused although slot 22 accepts it.
TEST_F(RuleNotify, AnnouncingByNameTakesOnlyFlags2AsTheWhiteList) {
    const struct {
        const char16_t* name;
        uint32_t flags;
        int32_t result;
        uint64_t bits;
    } cases[] = {
        {u"fw.module", 0, VEX_S_OK, Bit(1)},
        {u"fw.module", 2, VEX_S_OK, Bit(33)},
        {u"fw.module", 3, VEX_S_OK, Bit(1)},
        {u"3.custom.module", 2, VEX_S_OK, Bit(42)},
        {u"Fw.module", 0, VEX_E_INVALIDARG, 0},
        {u"all", 0, VEX_E_INVALIDARG, 0},
        {u"", 0, VEX_E_INVALIDARG, 0},
        {nullptr, 0, VEX_E_INVALIDARG, 0},
    };
    for (const auto& c : cases) {
        const std::string what = c.name ? plat::Utf16ToUtf8(c.name) : "(null)";
        block_.SetBits(0);
        const int64_t before = EventSets();
        EXPECT_EQ(Notifier().AnnounceRuleChange(c.name, c.flags), c.result) << what;
        EXPECT_EQ(Hex(block_.Bits()), Hex(c.bits)) << what << " " << c.flags;
        // A refused name must neither mark a bit nor wake the watchers, so a pulse is expected
        // just where a bit is.
        ExpectPulses(before, c.bits ? 1 : 0, what);
    }
}

TEST_F(RuleNotify, AnotherControlObjectClearsTheBitsAndAnnouncesNothing) {
    ASSERT_GE(Store(242, 0, {{242, 1}}), 0);
    ASSERT_GE(Store(5, VEX_RULE_FLAG_WHITELIST, {{5, 2}}), 0);
    ASSERT_EQ(Hex(block_.Bits()), Hex(Bit(10) | Bit(37)));
    // The sign is spoiled first, so that creation has something to put right. An announcement
    // would log a warning about it, while creation must not.
    block_.SetSign(0);
    vextest::LogCapture log;
    const int64_t before = EventSets();
    vex::BwCtrlImp second;
    EXPECT_EQ(second.Notifier().CreateRuleStateObjects(), VEX_S_OK);
    EXPECT_EQ(block_.Bits(), 0u);
    EXPECT_EQ(block_.Sign(), kRuleStateSign);
    EXPECT_FALSE(log.Contains("the sign of the shared memory")) << "creation writes the sign silently";
    ExpectPulses(before, 0, "creation");
    // Both objects announce into the same block.
    EXPECT_EQ(second.Notifier().AnnounceRuleChange(u"fw.module", 0), VEX_S_OK);
    EXPECT_EQ(Notifier().AnnounceRuleChange(u"arp.module", 0), VEX_S_OK);
    // The marks of both objects end up side by side, bit 1 for fw.module and bit 2 for arp.module.
    // Neither announcement removes the other's.
    EXPECT_EQ(Hex(block_.Bits()), Hex(Bit(1) | Bit(2)));
}

// The block is written only under the lock: while a watcher of another
// process holds it, creation waits and the bits stay as they are.
TEST_F(RuleNotify, CreationWritesTheBlockOnlyUnderTheLock) {
    // The rule is stored before the holder starts, because the announcement needs the lock itself.
    // Its bit is what a creation that ignored the lock would wipe out.
    ASSERT_GE(Store(1, 0, {{1, 1}}), 0);
    LockHolder holder("creation-holder");
    // Without this wait the creating thread could get to the lock before the child does, and the
    // test would prove nothing.
    ASSERT_EQ(holder.WaitFor("held"), "1") << holder.Value("open");
    vex::BwCtrlImp second;
    // Both values are atomic because this thread reads them while the other one may still write.
    // The result is stored before `done`, so whoever sees `done` set also sees the result.
    std::atomic<bool> done{false};
    std::atomic<int32_t> result{-1};
    std::thread creating([&] {
        result = second.Notifier().CreateRuleStateObjects();
        done = true;
    });
    plat::Sleep(200);  // time for a creation that ignored the lock to clear the bits
    // From the start of the thread to its join these are EXPECT and not ASSERT: an early return
    // would destroy a thread that is still joinable, and that ends the whole program.
    EXPECT_FALSE(done.load());
    EXPECT_EQ(Hex(block_.Bits()), Hex(Bit(1)));
    // The kill has to come before the join. The creation waits for the lock that the child holds,
    // so joining first would wait on a thread that can't proceed.
    EXPECT_TRUE(holder.Kill());
    creating.join();
    EXPECT_EQ(result.load(), VEX_S_OK);
    EXPECT_EQ(block_.Bits(), 0u) << "written once the lock was left (abandoned) to it";
}

// The block's second word is other products': what a peer keeps there
// stays through a creation, announcements of every kind and a watcher that
// clears the bits, while the change count counts every announcement.
TEST_F(RuleNotify, APeersWordAtOffset4IsNeverWritten) {
    constexpr uint32_t kPeers = 0xC0DE5EED;
    block_.SetForeign(kPeers);
    vex::ChangeCount count;
    ASSERT_TRUE(count.Open());
    const uint32_t before = count.Load();
    vex::BwCtrlImp second;
    ASSERT_EQ(second.Notifier().CreateRuleStateObjects(), VEX_S_OK);
    constexpr int kRounds = 300;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(Notifier().AnnounceRuleChange(u"fw.module", i % 2 ? VEX_RULE_FLAG_WHITELIST : 0), VEX_S_OK);
        ASSERT_EQ(second.Notifier().AnnounceRuleChanges({240, 242}, false), VEX_S_OK);
    }
    ASSERT_EQ(object_.AnnounceChanges({4}, {5}), VEX_S_OK);
    ASSERT_GE(Store(6, 0, {{6, 1}}), 0);
    ASSERT_GE(Release(6, 0), 0);
    EXPECT_EQ(block_.Foreign(), kPeers);
    EXPECT_EQ(block_.Sign(), kRuleStateSign);
    EXPECT_EQ(Hex(block_.Bits()), Hex(Bit(1) | Bit(33) | Bit(8) | Bit(10) | Bit(4) | Bit(37) | Bit(6)));
    EXPECT_EQ(count.Load() - before, 2u * kRounds + 3) << "one for each announcement";

    vextest::ChildHost watcher("rule_watch_host", "clearing", {u"look", u"clear"});
    EXPECT_EQ(watcher.End(60000), 0u);
    EXPECT_EQ(watcher.Value("count"), std::to_string(count.Load())) << "read from another process";
    EXPECT_EQ(block_.Bits(), 0u);
    EXPECT_EQ(block_.Foreign(), kPeers);
}

TEST_F(RuleNotify, OverwrittenSignIsRepairedWithOneWarning) {
    block_.SetSign(0x11223344);
    vextest::LogCapture log;
    EXPECT_EQ(Notifier().AnnounceRuleChange(u"fw.module", 0), VEX_S_OK);
    EXPECT_EQ(block_.Sign(), kRuleStateSign);
    // The first announcement has already put the sign right, so this one finds nothing to warn
    // about and the message is logged once in all. It also marks the white list of module 4, bit
    // 36.
    EXPECT_EQ(Notifier().AnnounceRuleChange(u"ips.module", VEX_RULE_FLAG_WHITELIST), VEX_S_OK);
    EXPECT_EQ(Count(log.Text(), "the sign of the shared memory for rules buffer is invalid\n"), 1u) << log.Text();
    EXPECT_TRUE(LoggedWithLine(log, "the sign of the shared memory for rules buffer is invalid\n"));
    EXPECT_EQ(Hex(block_.Bits()), Hex(Bit(1) | Bit(36)));
}

TEST_F(RuleNotify, ModulesNumbered32To239HaveNoBit) {
    // Saves the table before it is replaced below; taken any later, the scope would save the
    // widened table and restore that.
    ModuleTableScope restore;
    vex::ModuleTable wider = vex::FullModuleTable();
    // The numbers sit on the edges: 31 is the highest module number with a bit of its own, 32 and
    // 239 are the first and last without one, and 100 lies between them.
    for (const auto& row : std::vector<vex::ModuleEntry>{{u"low.module", 31}, {u"edge.module", 32},
                                                         {u"wide.module", 100}, {u"last.module", 239}})
        wider.push_back(row);
    vex::ReplaceFullModuleTable(wider);

    const struct {
        const char16_t* name;
        uint32_t bit;
    } refused[] = {{u"edge.module", 32}, {u"wide.module", 100}, {u"last.module", 239}};
    for (const auto& c : refused) {
        block_.SetBits(0);
        vextest::LogCapture log;
        const int64_t before = EventSets();
        // The caller still gets success. The missing bit shows only in the log, and the event is
        // not set, since watchers would find nothing new.
        EXPECT_EQ(Notifier().AnnounceRuleChange(c.name, 0), VEX_S_OK);
        EXPECT_EQ(block_.Bits(), 0u);
        EXPECT_TRUE(LoggedWithLine(log, "invalid mid signal bit:" + std::to_string(c.bit) + "\n")) << log.Text();
        ExpectPulses(before, 0, plat::Utf16ToUtf8(c.name));
    }
    // Module 31 in the white list takes bit 31 + 32 = 63, the topmost bit of the word, so one
    // number higher would have no place.
    EXPECT_EQ(Notifier().AnnounceRuleChange(u"low.module", VEX_RULE_FLAG_WHITELIST), VEX_S_OK);
    EXPECT_EQ(Hex(block_.Bits()), Hex(Bit(63)));

    // Through the store of an object with the wider tables: stored, no bit;
    // in a list, the modules with a bit are still announced.
    block_.SetBits(0);
    // Built after the table was replaced, so its store knows module 100. Its own rule-state
    // objects are never created; the announcement further down goes through the fixture's
    // notifier.
    vex::BwCtrlImp wide;
    vextest::LogCapture log;
    vex::RuleArray rules;
    storetest::Fill(rules, {{100, 1}});
    EXPECT_GE(wide.Rules().UpdateModulePolicies(&rules, 100, 0), 0);
    EXPECT_EQ(storetest::Stored(wide.Store(), vex::RuleTableKind::kNormal, 100), "100:1");
    // Module 100 is passed over with a message, and the list goes on to module 240, which marks
    // bit 8.
    EXPECT_EQ(Notifier().AnnounceRuleChanges({100, 240}, false), VEX_S_OK);
    EXPECT_EQ(Hex(block_.Bits()), Hex(Bit(8)));
    EXPECT_TRUE(LoggedWithLine(log, "invalid mid signal bit:100\n")) << log.Text();
}

TEST_F(RuleNotify, ReleaseAndAllAnnounceEveryModuleThatChangedInOnePulse) {
    // The steps build on these two rules and on each other, so their order matters. The release
    // empties module 1. The first "all" then gives rules to modules 1 and 240 and takes them from
    // module 6, which is missing from its list: bits 1, 8 and 6, or 0x142. Giving the same rules
    // again changes nothing, so there is no bit and no pulse.
    ASSERT_GE(Store(1, 0, {{1, 1}}), 0);
    ASSERT_GE(Store(6, 0, {{6, 2}}), 0);
    const struct {
        const char* what;
        std::function<int32_t()> run;
        uint64_t bits;
        int pulses;
    } steps[] = {
        {"release fw.module", [&] { return Release(1, 0); }, Bit(1), 1},
        {"release it again: nothing to release", [&] { return Release(1, 0); }, 0, 0},
        {"all: fw and 1.custom gain rules, edr loses its",
         [&] { return Store(VEX_MODULE_ALL, 0, {{1, 3}, {240, 4}}); }, Bit(1) | Bit(8) | Bit(6), 1},
        {"all again with the same rules", [&] { return Store(VEX_MODULE_ALL, 0, {{1, 3}, {240, 4}}); }, 0, 0},
        {"all in the white list", [&] { return Store(VEX_MODULE_ALL, VEX_RULE_FLAG_WHITELIST, {{7, 5}, {242, 6}}); },
         Bit(39) | Bit(42), 1},
        {"release a white-list module", [&] { return Release(7, VEX_RULE_FLAG_WHITELIST); }, Bit(39), 1},
    };
    for (const auto& step : steps) {
        block_.SetBits(0);
        const int64_t before = EventSets();
        EXPECT_GE(step.run(), 0) << step.what;
        EXPECT_EQ(Hex(block_.Bits()), Hex(step.bits)) << step.what;
        ExpectPulses(before, step.pulses, step.what);
    }
}

TEST_F(RuleNotify, WhatACacheLoadChangedIsAnnouncedInOnePulse) {
    int64_t before = EventSets();
    // The first list names modules of the normal table and the second those of the white list: 1
    // and 240 give bits 1 and 8, while 5 and 241 give 37 and 41. All four share one pulse, so a
    // watcher wakes once for the whole load.
    EXPECT_EQ(object_.AnnounceChanges({1, 240}, {5, 241}), VEX_S_OK);
    EXPECT_EQ(Hex(block_.Bits()), Hex(Bit(1) | Bit(8) | Bit(37) | Bit(41)));
    ExpectPulses(before, 1, "both tables");
    block_.SetBits(0);
    before = EventSets();
    EXPECT_EQ(object_.AnnounceChanges({}, {}), VEX_S_OK);
    EXPECT_EQ(block_.Bits(), 0u);
    ExpectPulses(before, 0, "nothing loaded");
}

// A holder of the lock that is killed leaves it abandoned, perhaps with
// the block half written: the next announcement holds the lock all the
// same, repairs the sign and sets its bit.
TEST_F(RuleNotify, AnnouncementGoesOnWhenTheLockWasAbandoned) {
    {
        LockHolder holder("abandoning-holder");
        ASSERT_EQ(holder.WaitFor("held"), "1") << holder.Value("open");
        // The bad sign is planted while the child owns the lock, as if the child had died in the
        // middle of writing the block.
        block_.SetSign(0x0BAD0BAD);
        ASSERT_TRUE(holder.Kill());
    }
    vextest::LogCapture log;
    const int64_t before = EventSets();
    EXPECT_EQ(Notifier().AnnounceRuleChange(u"3.custom.module", 0), VEX_S_OK);
    EXPECT_EQ(Hex(block_.Bits()), Hex(Bit(10)));
    EXPECT_EQ(block_.Sign(), kRuleStateSign);
    ExpectPulses(before, 1, "abandoned");
    // 128 is WAIT_ABANDONED, the wait result for a mutex whose owner ended without releasing it.
    // The waiter owns the mutex all the same, so the code logs the result and carries on.
    EXPECT_TRUE(log.Contains("lock rule change state lock error:128\n")) << log.Text();
    EXPECT_TRUE(log.Contains("the sign of the shared memory for rules buffer is invalid\n")) << log.Text();
    // The lock is this process's again, and free after the announcement.
    EXPECT_EQ(Notifier().AnnounceRuleChange(u"fw.module", 0), VEX_S_OK);
    // The abandoned state is reported to one waiter only, so the second announcement adds no
    // further message.
    EXPECT_EQ(Count(log.Text(), "lock rule change state lock error"), 1u);
    plat::OwnedHandle lock = plat::OpenNamedMutex(kRuleStateLockName);
    ASSERT_TRUE(lock);
    // The check needs another thread, because a mutex lets its owning thread in again: if an
    // announcement had left the lock held, waiting on this thread would still succeed. The zero
    // time-out makes a held lock show at once.
    std::thread([&] {
        plat::MutexHold hold(lock.Get(), 0);
        EXPECT_EQ(hold.WaitResult(), plat::kWaitObject0);
    }).join();
}

TEST_F(RuleNotify, WatcherInAnotherProcessIsWokenByAPulseAndTakesTheBits) {
    // These marks are made before the watcher exists. They stay in the block, so a watcher that
    // starts late still finds them, although it missed the pulses.
    ASSERT_GE(Store(242, 0, {{242, 1}}), 0);
    ASSERT_GE(Store(242, VEX_RULE_FLAG_WHITELIST, {{242, 2}}), 0);
    ASSERT_GE(Store(5, VEX_RULE_FLAG_WHITELIST, {{5, 3}}), 0);
    const uint64_t expected = Bit(10) | Bit(42) | Bit(37);
    ASSERT_EQ(Hex(block_.Bits()), Hex(expected));

    vextest::ChildHost watcher("rule_watch_host", "watcher", {u"watch", u"clear"});
    ASSERT_EQ(watcher.WaitFor("waiting"), "1") << "open=" << watcher.Value("open");
    EXPECT_EQ(watcher.Value("lock"), "1");
    // One more change of "3.custom.module" pulses the event.  POSIX: once
    // the watcher sleeps in its wait, one pulse must wake it.  Win32 shows no
    // other process's wait: the change is repeated until it has woken.
#ifndef _WIN32
    ASSERT_TRUE(vextest::FallsAsleepInAWait([&] {
        std::string pid = watcher.Value("pid");
        return pid.empty() ? 0L : std::stol(pid);
    }));
    ASSERT_GE(Store(242, 0, {{242, 4}}), 0);
#else
    // At most 3000 rounds of 10 ms, so about 30 seconds, before the test gives up. The loop stops
    // as soon as the child reports how its wait ended.
    for (int i = 0; i < 3000 && watcher.Value("wait").empty(); ++i) {
        ASSERT_GE(Store(242, 0, {{242, 4}}), 0);
        plat::Sleep(10);
    }
#endif
    // The further change of module 242 marks bit 10, which was set already, so the expected bits
    // are the same as before the wake-up.
    EXPECT_EQ(watcher.WaitFor("bits"), Hex(expected));
    EXPECT_EQ(watcher.Value("wait"), "0") << "woken by a pulse, not by its time-out";
    EXPECT_EQ(watcher.Value("sign"), std::to_string(kRuleStateSign));
    EXPECT_EQ(watcher.End(30000), 0u);
    // It cleared what it took; the white-list bits were set before it woke only.
    EXPECT_EQ(block_.Bits() & (Bit(42) | Bit(37)), 0u);
#ifndef _WIN32
    // On Win32 the repeated change may mark bit 10 again after the watcher has cleared it, so only
    // POSIX, with its single change, can expect an empty block.
    EXPECT_EQ(block_.Bits(), 0u);
#endif
}

TEST_F(RuleNotify, ReadingWatcherLeavesTheBits) {
    ASSERT_GE(Store(1, 0, {{1, 1}}), 0);
    ASSERT_GE(Store(242, VEX_RULE_FLAG_WHITELIST, {{242, 2}}), 0);
    vextest::ChildHost reader("rule_watch_host", "reader", {u"look", u"read"});
    EXPECT_EQ(reader.End(60000), 0u);
    EXPECT_EQ(reader.Value("open"), "0");
    EXPECT_EQ(reader.Value("lock"), "1") << "an account with full access reads under the lock";
    EXPECT_EQ(reader.Value("bits"), Hex(Bit(1) | Bit(42)));
    // The child took the lock to read but cleared nothing, so the marks are still there for a
    // watcher that does take them.
    EXPECT_EQ(Hex(block_.Bits()), Hex(Bit(1) | Bit(42)));
}

// Doesn't use the fixture, whose set-up would create the objects. Storing succeeds and keeps the
// rule even though its announcement is refused, so rules don't depend on notification.
TEST(RuleNotifyWithoutObjects, AnnouncementsAreRefusedAndTheStoreGoesOn) {
    vex::BwCtrlImp object;  // its rule-state objects were never created
    EXPECT_EQ(object.Notifier().AnnounceRuleChange(u"fw.module", 0), VEX_E_INVALIDARG);
    EXPECT_EQ(object.Notifier().AnnounceRuleChanges({1}, false), VEX_E_INVALIDARG);
    EXPECT_EQ(object.AnnounceChanges({1}, {5}), VEX_E_INVALIDARG);
    vex::RuleArray rules;
    storetest::Fill(rules, {{1, 1}});
    EXPECT_EQ(object.Rules().UpdateModulePolicies(&rules, 1, 0), VEX_S_OK);
    EXPECT_EQ(storetest::Stored(object.Store(), vex::RuleTableKind::kNormal, 1), "1:1");

    vextest::ChildHost watcher("rule_watch_host", "no-objects", {u"look", u"read"});
    // With no block to open, the child ends with exit code 3 and reports the file-not-found error.
    EXPECT_EQ(watcher.End(60000), 3u);
    EXPECT_EQ(watcher.Value("open"), std::to_string(plat::kErrorFileNotFound));
}

TEST(RuleNotifyArm, ArmingCreatesTheObjectsAndClearsTheBits) {
    plat::SetEnv("VEXNFCTRL_RESULT", "0x80004005");  // no driver: the push fails, creation goes on
    vex::BwCtrlImp object;
    object.Arm();
    // The variable is reset before the first check, so a failed ASSERT can't leave the forced
    // result to later tests.
    plat::SetEnv("VEXNFCTRL_RESULT", "");
    TestBlock block;
    ASSERT_TRUE(block.Open());
    EXPECT_EQ(block.Sign(), kRuleStateSign);
    EXPECT_EQ(block.Bits(), 0u);
    vex::RuleArray rules;
    storetest::Fill(rules, {{242, 1}});
    EXPECT_GE(object.Rules().UpdateModulePolicies(&rules, 242, 0), 0);
    EXPECT_EQ(Hex(block.Bits()), Hex(Bit(10)));
}

// --- Objects squatted by another account -------------------------------------------

struct Squatted {
    // This text is more than a label: Squat on Win32 and the test's branches compare it with
    // "block", "lock" and "event" to choose what to do.
    const char* what;
    const char16_t* name;
    const char* suffix;  // of its file on POSIX
};
const Squatted kSquatted[] = {
    {"block", kRuleStateBlockName, ".map"},
    {"lock", kRuleStateLockName, ".mutex"},
    {"event", kRuleChangeEventName, ".event"},
    {"count", vex::kRuleChangeCountName, ".map"},
};

// An object of another account where one of the four would be, for the
// length of a scope.
class Squat {
public:
    explicit Squat(const Squatted& object) {
#ifndef _WIN32
        path_ = NamespaceFile(object.name, object.suffix);
        // A file left under this name is removed first, so the planted one is new. The path is
        // already stored, so the destructor cleans up even when the change of owner fails.
        unlink(path_.c_str());
        vextest::WriteFile(path_, std::string(64, '\0'));
        planted_ = chmod(path_.c_str(), 0644) == 0 && chown(path_.c_str(), 65534, 65534) == 0;
#else
        PSECURITY_DESCRIPTOR foreign = nullptr;
        // Makes Everyone the owner and grants Everyone full access. The object can therefore be
        // opened without trouble, and its owner is left as the reason to refuse it. If the text
        // can't be converted, `planted_` stays false and the test is skipped.
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:WDD:(A;;GA;;;WD)", SDDL_REVISION_1, &foreign,
                                                                  nullptr))
            return;
        SECURITY_ATTRIBUTES attributes{sizeof attributes, foreign, FALSE};
        const wchar_t* name = reinterpret_cast<const wchar_t*>(object.name);
        const std::string what = object.what;
        handle_ = what == "lock"    ? CreateMutexW(&attributes, FALSE, name)
                  : what == "event" ? CreateEventW(&attributes, TRUE, FALSE, name)
                                    : CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 16, name);
        // A create call also returns a handle when the object already exists, with
        // ERROR_ALREADY_EXISTS as the last error; that object would not have the foreign owner.
        // The error is read before LocalFree, which may change it.
        planted_ = handle_ != nullptr && GetLastError() == ERROR_SUCCESS;
        LocalFree(foreign);
#endif
    }
    ~Squat() {
#ifndef _WIN32
        unlink(path_.c_str());
#else
        // Win32 drops a named object with its last handle, so the name is free again for the next
        // case.
        if (handle_) CloseHandle(handle_);
#endif
    }
    // A copy would remove the file or close the handle a second time.
    Squat(const Squat&) = delete;
    Squat& operator=(const Squat&) = delete;
    bool Planted() const { return planted_; }

private:
    bool planted_ = false;
#ifndef _WIN32
    std::string path_;
#else
    HANDLE handle_ = nullptr;
#endif
};

// A squatted object is not used: creating it counts as failed, the objects
// after it are not created, and no announcement is made.  Only the change
// count is not needed for that: without it announcements go on uncounted.
TEST(RuleNotifySquatted, ObjectsOfAnotherAccountAreNotUsed) {
#ifndef _WIN32
    if (geteuid() != 0) GTEST_SKIP() << "making a file of another owner needs root";
#endif
    const std::string denied = std::to_string(static_cast<uint32_t>(VEX_RESULT_FROM_WIN32(plat::kErrorAccessDenied)));
    for (const Squatted& object : kSquatted) {
        SCOPED_TRACE(object.what);
        Squat squat(object);
        if (!squat.Planted()) GTEST_SKIP() << "this system does not let an object be given another owner";
        vextest::LogCapture log;
        vex::BwCtrlImp control;
        const int32_t result = control.Notifier().CreateRuleStateObjects();
        const std::string what = object.what;
        if (what == "block") {
            EXPECT_EQ(result, VEX_RESULT_FROM_WIN32(plat::kErrorAccessDenied));
            EXPECT_TRUE(log.Contains("create shared memory map error:" + denied + "\n")) << log.Text();
            EXPECT_TRUE(LoggedWithLine(log, "create filter rule changed event error:" + denied + "\n"));
            EXPECT_FALSE(plat::OpenNamedMutex(kRuleStateLockName)) << "not created after a failed block";
        } else if (what == "lock") {
            EXPECT_EQ(result, VEX_E_INVALIDARG);
            EXPECT_TRUE(LoggedWithLine(log, "create mutex error\n")) << log.Text();
            TestBlock block;
            ASSERT_TRUE(block.Open());
            EXPECT_EQ(block.Sign(), 0u) << "the block is not written without the lock";
        } else if (what == "event") {
            EXPECT_EQ(result, VEX_E_INVALIDARG);
            EXPECT_TRUE(LoggedWithLine(log, "create event error\n")) << log.Text();
            TestBlock block;
            ASSERT_TRUE(block.Open());
            EXPECT_EQ(block.Sign(), kRuleStateSign);
            vex::RuleWatcher watcher;
            EXPECT_EQ(watcher.Open(false), plat::kErrorAccessDenied) << "watchers do not use it either";
        } else {
            EXPECT_EQ(result, VEX_S_OK);
            EXPECT_TRUE(LoggedWithLine(log, "create rule change count error:5\n")) << log.Text();
            vex::RuleWatcher watcher;
            ASSERT_EQ(watcher.Open(false), 0u);
            EXPECT_FALSE(watcher.Counts()) << "watchers do not use it either";
            EXPECT_EQ(control.Notifier().AnnounceRuleChange(u"fw.module", 0), VEX_S_OK);
            TestBlock block;
            ASSERT_TRUE(block.Open());
            EXPECT_EQ(Hex(block.Bits()), Hex(Bit(1)));
            continue;
        }
        if (what != "event") {
            plat::OwnedHandle event = plat::OpenNamedEvent(kRuleChangeEventName);
            EXPECT_FALSE(event);
            EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
        }
        EXPECT_EQ(control.Notifier().AnnounceRuleChange(u"fw.module", 0), VEX_E_INVALIDARG);
    }
}

// --- Objects made first, open to all, by a process of this account -------------------

// What the refusal of an object that a squatter made names: Win32 the
// object, its owner and the entry of its DACL that grants Everyone all
// (generic rights mapped as its kind maps them); POSIX its file, owner and
// mode.
std::string SquatCause(const Squatted& object) {
#ifndef _WIN32
    return "object file " + NamespaceFile(object.name, object.suffix) + ": owner uid " +
           std::to_string(geteuid()) + ", mode 0666";
#else
    const std::string what = object.what;
    const char* all = what == "lock" ? "0x001F0001" : what == "event" ? "0x001F0003" : "0x000F001F";
    return std::string(", too wide: (A;;") + all + ";;;S-1-1-0)";
#endif
}

bool NamesSquat(const vextest::LogCapture& log, const Squatted& object) {
    const std::string text = log.Text();
    const std::string refused = "rule-state object refused: object ";
#ifndef _WIN32
    return text.find(refused.substr(0, refused.size() - 7) + SquatCause(object) + "\n") != std::string::npos;
#else
    // The owner is this account's SID, whatever the token that made it.
    const std::string start = refused + plat::Utf16ToUtf8(object.name) + ": owner S-1-";
    for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        const std::string tail = SquatCause(object);
        if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) return true;
    }
    return false;
#endif
}

// A process of this account (Win32: under a restricted token, without
// Administrators) that makes one of the objects first, open to every
// account, is not trusted with it: creation refuses the object as a
// squatted one and names it, its owner and what is too wide, and never
// waits for a lock that the squatter holds.  The test's watchdog ends a
// creation that hangs.
TEST(RuleNotifySquatted, ObjectsMadeFirstOpenToAllAreRefusedAndNamed) {
    const struct {
        const Squatted& object;
        const char* kind;
        bool hold;
    } cases[] = {
        {kSquatted[0], "mapping", false}, {kSquatted[1], "mutex", false}, {kSquatted[1], "mutex", true},
        {kSquatted[2], "event", false},   {kSquatted[3], "mapping", false},
    };
    vextest::Watchdog dog(1, std::chrono::seconds(60));
    for (const auto& c : cases) {
        const std::string what = std::string(c.object.what) + (c.hold ? ", held" : "");
        SCOPED_TRACE(what);
        vextest::Squatter squatter("squatter", c.object.name, c.kind, c.hold);
        ASSERT_EQ(squatter.Ready(), "");
        vextest::LogCapture log;
        vex::BwCtrlImp control;
        dog.Enter(0, "CreateRuleStateObjects beside a squatter");
        const int32_t result = control.Notifier().CreateRuleStateObjects();
        dog.Finished(0);
        EXPECT_TRUE(NamesSquat(log, c.object)) << log.Text();
        const std::string object = c.object.what;
        if (object == "block")
            EXPECT_EQ(result, VEX_RESULT_FROM_WIN32(plat::kErrorAccessDenied));
        else if (object == "count")
            EXPECT_EQ(result, VEX_S_OK) << "announcements go on uncounted";
        else
            EXPECT_EQ(result, VEX_E_INVALIDARG);
        // No announcement goes into, or waits for, what the squatter made.
        dog.Enter(0, "AnnounceRuleChange beside a squatter");
        EXPECT_EQ(control.Notifier().AnnounceRuleChange(u"fw.module", 0),
                  object == "count" ? VEX_S_OK : VEX_E_INVALIDARG);
        dog.Finished(0);
        EXPECT_FALSE(log.Contains("lock rule change state lock error")) << log.Text();
        // Watchers refuse it as well.
        if (object == "block" || object == "event") {
            vex::RuleWatcher watcher;
            EXPECT_NE(watcher.Open(false), 0u);
        }
        EXPECT_TRUE(squatter.Kill());
#ifndef _WIN32
        unlink(NamespaceFile(c.object.name, c.object.suffix).c_str());  // its file outlives it
#endif
    }
}

// A lock with the product's own security that another process holds past
// the bound is waited for that long only: creation gives the objects up
// and names the lock, an announcement goes on without marking, and a
// watcher's look fails with 1460.  Each wait ends in its failure, never in
// success: the holder holds the lock until it is killed.
TEST_F(RuleNotify, ALockHeldPastTheBoundFailsEachWaitAndIsNamed) {
    ASSERT_GE(Store(1, 0, {{1, 1}}), 0);
    vex::RuleWatcher watcher;
    ASSERT_EQ(watcher.Open(false), 0u);
    ASSERT_TRUE(watcher.UsesLock());
    LockHolder holder("bound-holder");
    ASSERT_EQ(holder.WaitFor("held"), "1") << holder.Value("open");
    vextest::LogCapture log;
    const std::string named = "rule-state lock " + plat::Utf16ToUtf8(kRuleStateLockName) + " not taken within " +
                              std::to_string(vex::kRuleStateLockWait) + " ms: another process holds it\n";

    // Each call ends within the bound; one that waits without end is ended
    // by the watchdog.
    vextest::Watchdog dog(1, std::chrono::seconds(60));

    vex::BwCtrlImp second;
    dog.Enter(0, "CreateRuleStateObjects, the lock held");
    EXPECT_EQ(second.Notifier().CreateRuleStateObjects(), VEX_E_INVALIDARG);
    dog.Finished(0);
    EXPECT_TRUE(LoggedWithLine(log, named)) << log.Text();
    EXPECT_TRUE(log.Contains("lock rule change state lock error:258\n")) << log.Text();
    EXPECT_EQ(second.Notifier().AnnounceRuleChange(u"fw.module", 0), VEX_E_INVALIDARG) << "given up";

    dog.Enter(0, "AnnounceRuleChange, the lock held");
    EXPECT_EQ(Notifier().AnnounceRuleChange(u"arp.module", 0), VEX_S_OK);
    dog.Finished(0);
    EXPECT_EQ(Count(log.Text(), named), 2u) << log.Text();
    EXPECT_EQ(Hex(block_.Bits()), Hex(Bit(1))) << "nothing marked without the lock";

    vex::RuleWatcher::Changes changes{};
    dog.Enter(0, "RuleWatcher::Take, the lock held");
    EXPECT_FALSE(watcher.Take(&changes));
    EXPECT_EQ(plat::GetLastError(), plat::kErrorTimeout);
    dog.Finished(0);
    EXPECT_TRUE(holder.Kill());
    EXPECT_TRUE(watcher.Take(&changes)) << "the lock, left abandoned, is taken again";
}

// --- Slot 22 ----------------------------------------------------------------------

// Notifiers are only recorded, never called: these are no functions.
void* const kNotifierA = reinterpret_cast<void*>(static_cast<uintptr_t>(0xA0A0));
// A second distinct value, so that registrations differing only in the notifier can be told apart.
void* const kNotifierB = reinterpret_cast<void*>(static_cast<uintptr_t>(0xB0B0));

// Registers through the function table of the interface, as a client would, and reads the result
// from the notifier inside. `self_` is declared after `object_`, because its initializer calls
// that object.
class RuleNotifierSlot : public ::testing::Test {
protected:
    int32_t Register(void* notifier, uint32_t value, const char16_t* name, uint32_t flags) {
        return self_->lpVtbl->RegisterRuleNotifier(self_, notifier, value, reinterpret_cast<const VEXWCHAR*>(name),
                                                   flags);
    }
    // "module:notifier:value:flags,..." in the order kept.
    std::string Recorded() {
        // Shows the whole list as one line, so that a check covers content, count and order
        // together. An unknown notifier appears as "?".
        std::string out;
        for (const vex::NotifierRegistration& r : object_.Notifier().Registrations())
            out += (out.empty() ? "" : ",") + std::to_string(r.ModuleId) + ":" +
                   (r.Notifier == kNotifierA ? "A" : r.Notifier == kNotifierB ? "B" : "?") + ":" +
                   std::to_string(r.Value) + ":" + std::to_string(r.Flags);
        return out;
    }

    vex::BwCtrlImp object_;
    IBwCtrl* self_ = object_.Interface();
};

TEST_F(RuleNotifierSlot, EqualRegistrationsAreRecordedOnce) {
    // A registration counts as equal only if module, notifier, value and flags all agree; a
    // difference in one adds an entry. Entries are ordered by module number, and within a module
    // by the time they were added. So fw.module, registered sixth, comes first as module 1, and
    // the repeat in the last step changes nothing.
    const struct {
        void* notifier;
        uint32_t value;
        const char16_t* name;
        uint32_t flags;
        const char* recorded;
    } steps[] = {
        {kNotifierA, 7, u"edr.module", 0, "6:A:7:0"},
        {kNotifierA, 7, u"edr.module", 0, "6:A:7:0"},
        {kNotifierA, 8, u"edr.module", 0, "6:A:7:0,6:A:8:0"},
        {kNotifierB, 7, u"edr.module", 0, "6:A:7:0,6:A:8:0,6:B:7:0"},
        {kNotifierA, 7, u"edr.module", 2, "6:A:7:0,6:A:8:0,6:B:7:0,6:A:7:2"},
        {kNotifierA, 7, u"fw.module", 0, "1:A:7:0,6:A:7:0,6:A:8:0,6:B:7:0,6:A:7:2"},
        {kNotifierA, 8, u"edr.module", 0, "1:A:7:0,6:A:7:0,6:A:8:0,6:B:7:0,6:A:7:2"},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(Register(step.notifier, step.value, step.name, step.flags), VEX_S_OK);
        EXPECT_EQ(Recorded(), step.recorded);
    }
}

TEST_F(RuleNotifierSlot, RefusedRegistrationsRecordNothing) {
    // Of the flags only 0 and 2 are accepted, and "all" does not loosen that. The list is checked
    // after each case, so a refusal that still recorded something is caught at its own case.
    const struct {
        const char* what;
        void* notifier;
        const char16_t* name;
        uint32_t flags;
    } cases[] = {
        {"flags 1", kNotifierA, u"fw.module", 1},
        {"flags 3", kNotifierA, u"fw.module", 3},
        {"flags 4", kNotifierA, u"fw.module", 4},
        {"all with flags 1", kNotifierA, u"all", 1},
        {"no notifier", nullptr, u"fw.module", 0},
        {"no module name", kNotifierA, nullptr, 0},
        {"unknown module", kNotifierA, u"Fw.module", 0},
        {"empty module name", kNotifierA, u"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Register(c.notifier, 1, c.name, c.flags), VEX_E_INVALIDARG) << c.what;
        EXPECT_EQ(Recorded(), "") << c.what;
    }
}

TEST_F(RuleNotifierSlot, AllRegistersForEveryModuleOfTheFullTableOnce) {
    // "all" is kept as one entry per module and not as an entry of its own. That is why the repeat
    // and the later single module find their entries already present.
    EXPECT_EQ(Register(kNotifierB, 9, u"all", 2), VEX_S_OK);
    EXPECT_EQ(Register(kNotifierB, 9, u"all", 2), VEX_S_OK);
    EXPECT_EQ(Register(kNotifierB, 9, u"3.custom.module", 2), VEX_S_OK) << "already recorded by all";
    std::string expected;
    std::vector<uint32_t> ids;
    for (const vex::ModuleEntry& row : vex::FullModuleTable()) ids.push_back(row.Id);
    // The recorded list is ordered by module number, which need not be the table's order, so the
    // expected IDs are sorted.
    std::sort(ids.begin(), ids.end());
    for (uint32_t id : ids) expected += (expected.empty() ? "" : ",") + std::to_string(id) + ":B:9:2";
    EXPECT_EQ(ids.size(), 23u);
    EXPECT_EQ(Recorded(), expected);
}

// Every announcement adds one to the change count; the counter turns looks
// at the block and the count into announcements, whatever pulses were seen.
TEST(RuleWatchCounter, CountsAnnouncementsByTheChangeCount) {
    vex::RuleChangeNotifier objects;
    ASSERT_EQ(objects.CreateRuleStateObjects(), VEX_S_OK);
    vex::RuleWatcher watcher;
    ASSERT_EQ(watcher.Open(false), 0u);
    ASSERT_TRUE(watcher.Counts());
    vex::RuleWatcher::Changes now{};
    ASSERT_TRUE(watcher.Take(&now));
    vex::ChangeCounter counter;
    counter.Start(now, false);
    const uint64_t fw = uint64_t{1} << vex::MidSignalBit(1);
    const uint64_t arpWhite = uint64_t{1} << (vex::MidSignalBit(2) + 32);
    struct Step {
        int fwAnnouncements;
        int arpAnnouncements;
        uint32_t count;
        uint64_t fresh;
    };
    const Step steps[] = {
        {0, 0, 0, 0},          // idle: nothing
        {1, 0, 1, fw},         // a new mark
        {3, 0, 3, 0},          // the same module again, three times: three, nothing new
        {0, 0, 0, 0},          // idle again
        {2, 1, 3, arpWhite},   // merged into one look
    };
    for (const Step& step : steps) {
        for (int i = 0; i < step.fwAnnouncements; ++i) ASSERT_EQ(objects.AnnounceRuleChange(u"fw.module", 0), VEX_S_OK);
        for (int i = 0; i < step.arpAnnouncements; ++i)
            ASSERT_EQ(objects.AnnounceRuleChange(u"arp.module", VEX_RULE_FLAG_WHITELIST), VEX_S_OK);
        ASSERT_TRUE(watcher.Take(&now));
        const vex::ChangeCounter::News news = counter.Look(now);
        EXPECT_EQ(news.Count, step.count);
        EXPECT_EQ(news.Fresh, step.fresh);
        EXPECT_EQ(news.Marked, now.Bits);
    }
    // Objects that just appeared: everything in them is new.
    vex::ChangeCounter fromNothing;
    fromNothing.Start(now, true);
    const vex::ChangeCounter::News all = fromNothing.Look(now);
    EXPECT_EQ(all.Count, now.Count);
    EXPECT_EQ(all.Fresh, fw | arpWhite);
    // A count that wraps still counts; bits that appear uncounted (a writer
    // without the change count) are one announcement.
    vex::ChangeCounter uncounted;
    uncounted.Start({vex::kRuleStateSign, 0, 0}, false);
    EXPECT_EQ(uncounted.Look({vex::kRuleStateSign, fw, 0}).Count, 1u);
    EXPECT_EQ(uncounted.Look({vex::kRuleStateSign, fw, 0}).Count, 0u);
    vex::ChangeCounter wrapping;
    wrapping.Start({vex::kRuleStateSign, 0, 0xFFFFFFFFu}, false);
    EXPECT_EQ(wrapping.Look({vex::kRuleStateSign, 0, 1}).Count, 2u);
}

}  // namespace
