// Eight threads call a mix of slots on one control object for a bounded time
// (VEX_STRESS_SECONDS, 5 s unless set; CI runs 20 s, under ThreadSanitizer as
// well): rules of different modules set, released and read back from both
// tables and from the driver, module-name changes, the driver values and the
// super block, notifier registrations, cache saves and reloads, while the
// main thread watches the rule-change announcements as another process
// would.  A watchdog ends the program when no call has finished for 10 s.
// What each thread calls comes from the printed seed (VEX_TEST_SEED gives
// it again; the threads' interleaving is the scheduler's).
//
// Every rule set a thread hands in is whole and recognisable (its rules'
// IDs name the set, the set's size and each rule's place in it), so every
// read, from the tables or from the driver, must give one whole set.  The
// run goes in rounds of a second; each ends with every thread setting one
// more module at the same moment, and then the driver must hold exactly the
// merge of the tables.
//
// Against the driver stand-in: the daemon natively, the kernel image under
// the kernel-driver service under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "component/control.h"
#include "persist/rule_watch.h"
#include "platform/testplat.h"
#include "rules/module_table.h"
#include "store_test_util.h"
#include "test_env.h"
#include "test_seed.h"
#include "watchdog.h"

#include "daemon.h"
#include "store_access.h"

namespace {

constexpr int kThreads = 8;
constexpr int kMaxSetSize = 3;
// The modules the threads use; at most kMaxSetSize rules each in each table
// stay far below one driver set.
const char16_t* const kModules[] = {u"fw.module",       u"arp.module",      u"nd.module",       u"ips.module",
                                    u"edr.module",      u"netoutmgr.module", u"1.custom.module", u"2.custom.module",
                                    u"3.custom.module", u"4.custom.module", u"5.custom.module", u"6.custom.module"};
constexpr int kModuleCount = sizeof kModules / sizeof kModules[0];

const VEXWCHAR* W(const char16_t* text) { return reinterpret_cast<const VEXWCHAR*>(text); }

// Rule ID of rule `index` of a set: the set's number, its size, the index.
uint32_t RuleId(uint32_t set, uint32_t size, uint32_t index) { return set << 8 | size << 4 | index; }

// Empty when the rules are one whole set of module `mid` (any number of
// whole sets when `several`), else what is wrong.
std::string WholeSets(const vex::RuleArray& rules, uint32_t mid, bool several) {
    std::set<uint32_t> sets;
    for (size_t i = 0; i < rules.Rules.size();) {
        const uint32_t first = rules.Rules[i]->ID, size = first >> 4 & 0xF;
        if (size == 0 || size > kMaxSetSize || (first & 0xF) != 0) return "a set starts with rule " + std::to_string(first);
        if (!sets.insert(first >> 8).second) return "set " + std::to_string(first >> 8) + " twice";
        for (uint32_t k = 0; k < size; ++k, ++i) {
            if (i == rules.Rules.size()) return "set " + std::to_string(first >> 8) + " cut short";
            const vex::FilterRule* rule = rules.Rules[i];
            if (rule->ID != RuleId(first >> 8, size, k)) return "rule " + std::to_string(rule->ID) + " out of its set";
            if (rule->MID != mid) return "rule " + std::to_string(rule->ID) + " has MID " + std::to_string(rule->MID);
        }
    }
    if (!several && sets.size() > 1) return std::to_string(sets.size()) + " sets in one module";
    return {};
}

class Stress : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.Start());
        // Only the driver the test started: a failed open must not start one.
        plat::SetEnv("VEXNFCTRL_RESULT", "0x80004005");
        const std::string folder = vextest::ProductDir() + "/stress";
        plat::CreateFolders(plat::Utf8ToUtf16(folder));
        object_.reset(new vex::BwCtrlImp([folder] { return plat::Utf8ToUtf16(folder + "/VEXNfDrvCtrlIO.dll"); }));
        object_->Arm();
        driver_ = object_->Device().GetDevice() != plat::kInvalidDevice;
    }
    void TearDown() override {
        object_.reset();
        plat::SetEnv("VEXNFCTRL_RESULT", "");
        daemon_.Terminate();
    }

    // Records a failed expectation of a worker (the first few are kept).
    void Fail(int thread, const char* call, const std::string& what) {
        std::lock_guard<std::mutex> hold(failuresLock_);
        ++failureCount_;
        if (failures_.size() < 20) failures_.push_back("thread " + std::to_string(thread) + ", " + call + ": " + what);
    }
    void ExpectResult(int thread, const char* call, int32_t result, bool device, bool mayDrop = false) {
        const bool ok = device && !driver_ ? result == VEX_E_FAIL
                                           : result == VEX_S_OK || (mayDrop && result == VEX_S_DROPPED);
        if (!ok) {
            char text[32];
            std::snprintf(text, sizeof text, "result 0x%08X", static_cast<unsigned>(result));
            Fail(thread, call, text);
        }
    }

    // Runs rounds until the main thread says stop.
    void Worker(int thread, uint32_t seed);
    // Waits until every worker and the main thread have come here.
    void Meet();
    // The driver's set as "MID:ID,...", read module by module through slot
    // 18 in merge order: the white lists (MID 5), then every module's own.
    std::string DriverThroughSlot18();

    drvtest::Daemon daemon_;
    std::unique_ptr<vex::BwCtrlImp> object_;
    bool driver_ = false;
    std::unique_ptr<vextest::Watchdog> dog_;
    std::mutex failuresLock_;
    std::vector<std::string> failures_;
    int failureCount_ = 0;
    std::atomic<uint32_t> nextSet_{1};
    // The end of the current round, and whether it is the last; written by
    // the main thread before the round's first meeting.
    std::chrono::steady_clock::time_point roundEnd_;
    bool lastRound_ = false;
    std::mutex meetLock_;
    std::condition_variable met_;
    int arrived_ = 0;
    uint64_t meeting_ = 0;
};

void Stress::Meet() {
    std::unique_lock<std::mutex> hold(meetLock_);
    const uint64_t meeting = meeting_;
    if (++arrived_ == kThreads + 1) {
        arrived_ = 0;
        ++meeting_;
        met_.notify_all();
        return;
    }
    met_.wait(hold, [&] { return meeting_ != meeting; });
}

std::string Stress::DriverThroughSlot18() {
    IBwCtrl* self = object_->Interface();
    std::vector<uint8_t> buffer(32u << 20);
    std::string order;
    std::vector<vex::WString> names = {u"super.module"};
    for (const vex::ModuleEntry& row : vex::FullModuleTable())
        if (row.Id != 5) names.push_back(row.Name);
    for (const vex::WString& name : names) {
        uint32_t returned = 0;
        if (self->lpVtbl->GetDriverModuleRules(self, buffer.data(), static_cast<uint32_t>(buffer.size()), &returned,
                                               W(name.c_str())) != VEX_S_OK)
            return "slot 18 failed for " + plat::Utf16ToUtf8(name);
        vex::RuleArray rules;
        if (returned > 0 && vex::DeserializeFilterRule(buffer.data(), returned, &rules) < 0) return "unreadable";
        const std::string part = storetest::Order(rules);
        if (!part.empty()) order += (order.empty() ? "" : ",") + part;
    }
    return order;
}

void Stress::Worker(int thread, uint32_t seed) {
    IBwCtrl* self = object_->Interface();
    const IBwCtrlVtbl& vt = *self->lpVtbl;
    std::mt19937 random(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    std::vector<uint8_t> out(4u << 20);
    uint64_t lastValue64 = 0;
    int notifiers[4];

    // The `size` bytes in `out` that `call` gave are one whole set of the
    // module (or none).
    auto expectOneSet = [&](const char* call, uint32_t size, const char16_t* module) {
        if (size == 0) return;
        vex::RuleArray rules;
        if (vex::DeserializeFilterRule(out.data(), size, &rules) != VEX_S_OK) Fail(thread, call, "unreadable buffer");
        const std::string wrong = WholeSets(rules, vex::ModuleIdFromName(module), false);
        if (!wrong.empty()) Fail(thread, call, wrong);
    };
    // Slots 20 and 21: a new whole set (or none) for a module, either table,
    // now and then saved to the cache.
    auto setRules = [&](bool release) {
        const char16_t* module = kModules[pick(kModuleCount)];
        const uint32_t table = pick(2) ? VEX_RULE_FLAG_WHITELIST : 0;
        const uint32_t flags = pick(8) == 0 ? VEX_RULE_FLAG_CACHE : 0;
        std::vector<uint8_t> bytes;
        if (!release) {
            const uint32_t set = nextSet_++, size = 1 + pick(kMaxSetSize);
            std::vector<std::pair<uint8_t, uint32_t>> rules;
            for (uint32_t k = 0; k < size; ++k) rules.push_back({0, RuleId(set, size, k)});
            bytes = storetest::Buffer(rules);
        }
        vextest::WatchedCall call(*dog_, thread, release ? "SetModuleRules (release)" : "SetModuleRules");
        vt.SetModuleName(self, W(module));
        const int32_t result = vt.SetModuleRules(self, bytes.empty() ? nullptr : bytes.data(),
                                                 static_cast<uint32_t>(bytes.size()), table, flags);
        ExpectResult(thread, "SetModuleRules", result, true);
    };

    for (;;) {
        Meet();  // the round's end is set
        const auto roundEnd = roundEnd_;
        const bool lastRound = lastRound_;
        while (std::chrono::steady_clock::now() < roundEnd) {
            const uint32_t what = pick(100);
            if (what < 30) {
                setRules(what < 3);
            } else if (what < 45) {
                // Slot 26: a module's stored rules are one whole set.
                const uint32_t m = pick(kModuleCount);
                const uint32_t table = pick(2) ? VEX_RULE_FLAG_WHITELIST : 0;
                uint32_t needed = 0;
                vextest::WatchedCall call(*dog_, thread, "GetModuleRules");
                const int32_t result = vt.GetModuleRules(self, out.data(), static_cast<uint32_t>(out.size()), &needed,
                                                         W(kModules[m]), table);
                ExpectResult(thread, "GetModuleRules", result, false);
                if (result == VEX_S_OK) expectOneSet("GetModuleRules", needed, kModules[m]);
            } else if (what < 55) {
                // Slot 18: the driver's rules of a module came with one push.
                const uint32_t m = pick(kModuleCount);
                uint32_t returned = 0;
                vextest::WatchedCall call(*dog_, thread, "GetDriverModuleRules");
                const int32_t result = vt.GetDriverModuleRules(self, out.data(), static_cast<uint32_t>(out.size()),
                                                               &returned, W(kModules[m]));
                ExpectResult(thread, "GetDriverModuleRules", result, true);
                if (result == VEX_S_OK) expectOneSet("GetDriverModuleRules", returned, kModules[m]);
            } else if (what < 63) {
                // Slots 5 to 7 and 10.  The 64-bit value counts the rule sets
                // the driver took: it never goes back.
                vextest::WatchedCall call(*dog_, thread, "driver values");
                ExpectResult(thread, "SetDriverValue", vt.SetDriverValue(self, pick(16)), true);
                uint32_t value = 0xFFFFFFFF;
                const int32_t got = vt.GetDriverValue(self, &value);
                ExpectResult(thread, "GetDriverValue", got, true);
                if (got == VEX_S_OK && value >= 16) Fail(thread, "GetDriverValue", "value " + std::to_string(value));
                ExpectResult(thread, "SetDriverValue2", vt.SetDriverValue2(self, pick(16)), true);
                uint64_t value64 = 0;
                const int32_t got64 = vt.GetDriverValue64(self, &value64);
                ExpectResult(thread, "GetDriverValue64", got64, true);
                if (got64 == VEX_S_OK && value64 < lastValue64) Fail(thread, "GetDriverValue64", "went back");
                if (got64 == VEX_S_OK) lastValue64 = value64;
            } else if (what < 71) {
                // Slots 8 and 9: a block is never read half written.
                const uint32_t k = pick(1000);
                const VEX_SUPER_BLOCK block = {k, k, k, k, k, k, k};
                vextest::WatchedCall call(*dog_, thread, "super block");
                ExpectResult(thread, "SetSuperBlock", vt.SetSuperBlock(self, &block), true);
                VEX_SUPER_BLOCK back{};
                const int32_t got = vt.GetSuperBlock(self, &back);
                ExpectResult(thread, "GetSuperBlock", got, true);
                const uint32_t w[] = {back.Port1, back.Address2, back.Port2, back.Address3, back.Port3, back.Reserved};
                for (uint32_t word : w)
                    if (got == VEX_S_OK && word != back.Address1) Fail(thread, "GetSuperBlock", "torn block");
            } else if (what < 79) {
                // Slot 22, for one module or all; flags 1 are refused.
                const char16_t* module = pick(6) == 0 ? u"all" : kModules[pick(kModuleCount)];
                vextest::WatchedCall call(*dog_, thread, "RegisterRuleNotifier");
                ExpectResult(thread, "RegisterRuleNotifier",
                             vt.RegisterRuleNotifier(self, &notifiers[pick(4)], pick(4), W(module), pick(2) * 2), false);
                if (vt.RegisterRuleNotifier(self, &notifiers[0], 0, W(module), 1) != VEX_E_INVALIDARG)
                    Fail(thread, "RegisterRuleNotifier", "flags 1 taken");
            } else if (what < 85) {
                // Slot 30.  Without a white-list cache file yet the load reports
                // that file's absence.
                vextest::WatchedCall call(*dog_, thread, "LoadRulesCache");
                const int32_t result = vt.LoadRulesCache(self);
                if (result != VEX_S_OK && result != VEX_E_INVALIDARG)
                    Fail(thread, "LoadRulesCache", "result " + std::to_string(result));
            } else if (what < 93) {
                vextest::WatchedCall call(*dog_, thread, "SetModuleName");
                ExpectResult(thread, "SetModuleName", vt.SetModuleName(self, W(kModules[pick(kModuleCount)])), false);
            } else {
                // Slots 28 and 29.
                VEXWCHAR path[VEX_MAX_PATH];
                vextest::WatchedCall call(*dog_, thread, "cache paths");
                ExpectResult(thread, "GetRulesCachePath", vt.GetRulesCachePath(self, path), false);
                ExpectResult(thread, "GetWhiteListCachePath", vt.GetWhiteListCachePath(self, path), false);
            }
        }
        // The last table change of every thread is followed by a push, so
        // the last push of all carries every change.  The threads make that
        // last change together, for pushes as close to each other as they
        // get.
        Meet();
        setRules(false);
        Meet();  // the main thread compares
        Meet();
        if (lastRound) return;
    }
}

TEST_F(Stress, EightThreadsOnOneObjectEndEveryRoundWithTheDriverHoldingTheMergeOfTheTables) {
    const char* setting = std::getenv("VEX_STRESS_SECONDS");
    const int seconds = setting && std::atoi(setting) > 0 ? std::atoi(setting) : 5;
    std::printf("stress: %d threads for %d s, %s\n", kThreads, seconds, driver_ ? "with a driver" : "without a driver");
    const uint32_t seed = vextest::TestSeed("stress");
    ASSERT_TRUE(driver_) << "the driver stand-in does not answer";

    // The watcher of another process: it clears what the announcements set.
    vex::RuleWatcher watcher;
    ASSERT_EQ(watcher.Open(true), 0u);
    uint64_t announced = 0;

    dog_.reset(new vextest::Watchdog(kThreads, std::chrono::seconds(10)));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([this, t, seed] { Worker(t, seed + t); });
    int mismatches = 0;
    for (int round = 0; round < seconds; ++round) {
        roundEnd_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        lastRound_ = round + 1 == seconds;
        Meet();
        while (std::chrono::steady_clock::now() < roundEnd_) {
            vex::RuleWatcher::Changes changes{};
            if (watcher.Wait(100) == 0 && watcher.Take(&changes)) announced |= changes.Bits;
        }
        Meet();  // the threads set their last rules
        Meet();
        if (driver_) {
            const std::string merged = storetest::Merged(object_->Store());
            EXPECT_FALSE(merged.empty()) << "round " << round;
            const std::string held = drvtest::DriverStatus()["rule_order"];
            if (held != merged && ++mismatches <= 3)
                ADD_FAILURE() << "round " << round << ": the driver holds\n" << held << "\nthe tables merge to\n"
                              << merged;
        }
        Meet();
    }
    for (std::thread& t : threads) t.join();
    const uint64_t calls = dog_->Calls();
    dog_.reset();
    std::printf("stress: %llu calls, driver: %s rule sets accepted\n", static_cast<unsigned long long>(calls),
                driver_ ? drvtest::DriverStatus()["rule_sets_accepted"].c_str() : "no");

    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(failureCount_, 0);
    for (const std::string& failure : failures_) ADD_FAILURE() << failure;
    EXPECT_NE(announced & (uint64_t{1} << 1 | uint64_t{1} << 33), 0u) << "fw.module's changes were announced";

    // Every table holds whole sets of its own modules only.
    for (vex::RuleTableKind kind : {vex::RuleTableKind::kNormal, vex::RuleTableKind::kWhiteList}) {
        vextest::WithTable(object_->Store(), kind, [&](vex::RuleTable& table) {
            for (auto& entry : table)
                EXPECT_EQ(WholeSets(*entry.second, entry.first, false), "") << "module " << entry.first;
            return 0;
        });
    }
    // Every registration is there once.
    std::set<std::tuple<uint32_t, void*, uint32_t, uint32_t>> registered;
    for (const vex::NotifierRegistration& r : object_->Notifier().Registrations())
        EXPECT_TRUE(registered.insert({r.ModuleId, r.Notifier, r.Value, r.Flags}).second) << "module " << r.ModuleId;
    // The driver read module by module gives the same set.
    if (driver_) {
        EXPECT_EQ(DriverThroughSlot18(), storetest::Merged(object_->Store()));
    }
}

}  // namespace
