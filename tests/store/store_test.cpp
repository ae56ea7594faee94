// The module rule store and the module rule slots without a driver: what
// the tables hold after each operation, and what is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "component/control.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "rule_buffer_layout.h"
#include "store/module_rule_store.h"
#include "store/push_serializer.h"
#include "store_test_util.h"
#include "test_env.h"

namespace {

using storetest::Fill;
using storetest::Order;
using storetest::Rule;
using storetest::Stored;
using vex::RuleTableKind;

constexpr auto kNormal = RuleTableKind::kNormal;
constexpr auto kWhite = RuleTableKind::kWhiteList;

// --- Table operations ------------------------------------------------------

TEST(AddFilterRules, WhiteListCopiesCarryTheSuperModuleAndLeaveTheSource) {
    vex::RuleArray source, copies;
    Fill(source, {{1, 10}, {240, 11}});
    EXPECT_EQ(vex::AddFilterRules(&copies, &source, VEX_RULE_FLAG_WHITELIST), 0);
    EXPECT_EQ(Order(copies), "5:10,5:11");
    EXPECT_EQ(Order(source), "1:10,240:11");
    EXPECT_EQ(vex::AddFilterRules(&copies, &source, 0), 0);
    EXPECT_EQ(Order(copies), "5:10,5:11,1:10,240:11") << "rules already there stay first";
    EXPECT_EQ(vex::AddFilterRules(nullptr, &source, 0), VEX_E_INVALIDARG);
    EXPECT_EQ(vex::AddFilterRules(&copies, nullptr, 0), VEX_E_INVALIDARG);
}

TEST(AddFilterRules, ArpActionLeavesNothingBehind) {
    vextest::LogCapture log;
    vex::RuleArray source, copies;
    vex::InitRuleArray(&source);
    source.Rules.push_back(Rule(2, 1, 4));
    EXPECT_EQ(vex::AddFilterRules(&copies, &source, 0), 1);
    EXPECT_TRUE(copies.Rules.empty());
    EXPECT_TRUE(log.Contains("invalid action 4 of rule")) << log.Text();
    EXPECT_TRUE(log.Contains("invalid action 16 of rule")) << log.Text();
}

TEST(SetTableModuleRules, ReplacesReleasesAndRefuses) {
    vex::ModuleRuleStore store;
    vex::RuleArray first, second;
    Fill(first, {{1, 1}, {1, 2}});
    Fill(second, {{1, 3}});
    EXPECT_EQ(store.Replace(kNormal, &first, 1), 0);
    EXPECT_EQ(store.Replace(kNormal, &second, 1), 0);
    EXPECT_EQ(Stored(store, kNormal, 1), "1:3") << "setting twice keeps only the second set";

    store.WithTable(kNormal, [](vex::RuleTable& table) {
        // The entry's own array as source changes nothing.
        EXPECT_EQ(vex::SetTableModuleRules(&table, table[1].get(), 1), 0);
        EXPECT_EQ(Order(*table[1]), "1:3");
        vextest::LogCapture log;
        vex::RuleArray rules;
        Fill(rules, {{9, 1}});
        EXPECT_EQ(vex::SetTableModuleRules(&table, &rules, 9), VEX_E_INVALIDARG);
        EXPECT_TRUE(log.Contains("can not found rules for module:9")) << log.Text();
        EXPECT_EQ(vex::SetTableModuleRules(&table, nullptr, 9), VEX_E_INVALIDARG);
        EXPECT_TRUE(log.Contains("can not found rules for module id:9")) << log.Text();
        EXPECT_EQ(vex::SetTableModuleRules(nullptr, &rules, 1), VEX_E_INVALIDARG);
    });
    EXPECT_EQ(store.Replace(kNormal, nullptr, 1), 0);
    EXPECT_EQ(Stored(store, kNormal, 1), "");
}

TEST(DistributeFilterRules, EachRuleGoesToItsModuleAndUnknownOnesStay) {
    vex::ModuleRuleStore store;
    vex::RuleArray earlier, source;
    Fill(earlier, {{2, 1}});
    store.Replace(kNormal, &earlier, 2);
    Fill(source, {{1, 1}, {4, 2}, {99, 3}, {1, 4}});
    std::vector<uint32_t> changed;
    EXPECT_EQ(store.Replace(kNormal, &source, VEX_MODULE_ALL, [&](const std::vector<uint32_t>& m) { changed = m; }),
              0);
    EXPECT_EQ(Stored(store, kNormal, 1), "1:1,1:4");
    EXPECT_EQ(Stored(store, kNormal, 4), "4:2");
    EXPECT_EQ(Stored(store, kNormal, 2), "") << "every other module of the table is emptied";
    EXPECT_EQ(Order(source), "99:3");
    EXPECT_EQ(changed, (std::vector<uint32_t>{1, 2, 4})) << "modules whose rules changed, ascending";
}

TEST(ModuleRuleStore, MergeTakesEveryWhiteListFirstInModuleTableOrder) {
    vex::ModuleRuleStore store;
    vex::RuleArray fw, super, netout, custom;
    Fill(fw, {{1, 1}});
    Fill(super, {{5, 2}});
    Fill(netout, {{7, 3}, {7, 4}});
    Fill(custom, {{240, 5}});
    store.Replace(kNormal, &fw, 1);
    store.Replace(kWhite, &super, 5);
    store.Replace(kWhite, &netout, 7);
    store.Replace(kNormal, &custom, 240);
    // Row order: super 5, netoutmgr 7, edr 6, fw 1, arp 2, nd 3, ips 4, 240...
    EXPECT_EQ(storetest::Merged(store), "5:2,5:3,5:4,1:1,240:5");
    EXPECT_EQ(Stored(store, kWhite, 7), "7:3,7:4") << "the stored rules keep their MID";
}

TEST(ModuleRuleStore, RefusesAChangeThatWouldExceedOneDriverSet) {
    vex::ModuleRuleStore store;
    vex::RuleArray big, more, fits;
    std::vector<std::pair<uint8_t, uint32_t>> rules;
    for (uint32_t i = 0; i < 200; ++i) rules.push_back({1, i});
    Fill(big, rules);
    ASSERT_EQ(store.Replace(kNormal, &big, 1), 0);
    rules.clear();
    for (uint32_t i = 0; i < 56; ++i) rules.push_back({2, i});
    Fill(more, rules);
    vextest::LogCapture log;
    EXPECT_EQ(store.Replace(kWhite, &more, 2), VEX_E_INVALIDARG);
    EXPECT_TRUE(log.Contains("too many filter rules")) << log.Text();
    EXPECT_EQ(Stored(store, kWhite, 2), "") << "nothing stored from a refused set";
    delete more.Rules.back();
    more.Rules.pop_back();
    EXPECT_EQ(store.Replace(kWhite, &more, 2), 0) << "255 in all is one driver set";
    // Replacing module 1's 200 rules with 200 others stays within the limit.
    EXPECT_EQ(store.Replace(kNormal, &big, 1), 0);
    // "all" replaces the whole table: 201 rules for it and the white list's
    // 55 are too many; 200 fit.
    rules.clear();
    for (uint32_t i = 0; i < 201; ++i) rules.push_back({3, i});
    Fill(fits, rules);
    EXPECT_EQ(store.Replace(kNormal, &fits, VEX_MODULE_ALL), VEX_E_INVALIDARG);
    EXPECT_EQ(Stored(store, kNormal, 3), "");
    delete fits.Rules.back();
    fits.Rules.pop_back();
    EXPECT_EQ(store.Replace(kNormal, &fits, VEX_MODULE_ALL), 0);
    EXPECT_EQ(Stored(store, kNormal, 1), "");
}

TEST(IsSameFilterRule, ComparesWhatTheDriverSees) {
    auto base = [] {
        vex::FilterRule* rule = Rule(1, 7);
        vex::PortRange a, b;
        a.Key = u"a";
        a.localPortLow = a.localPortHigh = 80;
        b.Key = u"b";
        b.localPortLow = b.localPortHigh = 443;
        rule->Ports = {a, b};
        rule->Logs.resize(2);
        return std::unique_ptr<vex::FilterRule>(rule);
    };
    struct Case {
        const char* what;
        void (*change)(vex::FilterRule&);
        int32_t want;
    } cases[] = {
        {"PerSeconds and CntInTime", [](vex::FilterRule& r) { r.PerSeconds = 9, r.CntInTime = 3; }, VEX_S_OK},
        {"ports in another order", [](vex::FilterRule& r) { std::swap(r.Ports[0], r.Ports[1]); }, VEX_S_OK},
        {"other log records", [](vex::FilterRule& r) { r.Logs[0].pid = 42; }, VEX_S_OK},
        {"action", [](vex::FilterRule& r) { r.Action = 2; }, VEX_E_FAIL},
        {"MID", [](vex::FilterRule& r) { r.MID = 2; }, VEX_E_FAIL},
        {"a port value", [](vex::FilterRule& r) { r.Ports[1].localPortHigh = 444; }, VEX_E_FAIL},
        {"one log more", [](vex::FilterRule& r) { r.Logs.resize(3); }, VEX_E_FAIL},
        {"another domain", [](vex::FilterRule& r) { r.DomainsList[0] = u"other.test"; }, VEX_E_FAIL},
    };
    for (const Case& c : cases) {
        auto a = base(), b = base();
        c.change(*b);
        EXPECT_EQ(vex::IsSameFilterRule(a.get(), b.get()), c.want) << c.what;
    }
    auto a = base();
    EXPECT_EQ(vex::IsSameFilterRule(a.get(), nullptr), VEX_E_INVALIDARG);
}

// --- The push serializer -----------------------------------------------------

// While one push runs, callers whose change was noted before the next push
// starts share that next push: one more push, one result for all of them.
TEST(PushSerializer, WaitersTakeTheResultOfAPushThatCarriesTheirChange) {
    vex::PushSerializer pushes;
    std::promise<void> firstRunning, releaseFirst;
    std::shared_future<void> release = releaseFirst.get_future().share();
    std::atomic<int> bodies{0};

    std::thread first([&] {
        uint64_t ticket = pushes.NoteChange();
        EXPECT_EQ(pushes.Push(ticket,
                              [&] {
                                  ++bodies;
                                  firstRunning.set_value();
                                  release.wait();
                                  return 0;
                              }),
                  0);
    });
    firstRunning.get_future().wait();
    // Changes made while the first push runs are not in its set.
    std::vector<std::future<int32_t>> waiting;
    for (int i = 0; i < 5; ++i) {
        uint64_t ticket = pushes.NoteChange();
        waiting.push_back(std::async(std::launch::async, [&, ticket] {
            return pushes.Push(ticket, [&] {
                ++bodies;
                return 1;
            });
        }));
    }
    plat::Sleep(50);  // let them queue; correctness does not depend on it
    releaseFirst.set_value();
    first.join();
    for (auto& w : waiting) EXPECT_EQ(w.get(), 1) << "every waiter gets the result of the push carrying its change";
    EXPECT_EQ(bodies.load(), 2);
    EXPECT_EQ(pushes.PushesRun(), 2u);

    // A change noted after every push ended needs a push of its own; ticket
    // 0 always runs one.
    EXPECT_EQ(pushes.Push(pushes.NoteChange(), [] { return 7; }), 7);
    EXPECT_EQ(pushes.Push(0, [] { return 8; }), 8);
    EXPECT_EQ(pushes.PushesRun(), 4u);
}

TEST(PushSerializer, APushThatThrowsLetsTheNextOneRun) {
    vex::PushSerializer pushes;
    EXPECT_THROW(pushes.Push(pushes.NoteChange(), []() -> int32_t { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(pushes.Push(pushes.NoteChange(), [] { return 0; }), 0);
}

// --- Slots without a driver --------------------------------------------------

class RuleSlots : public ::testing::Test {
protected:
    // No driver: the installer stand-in is told to fail, so every push fails
    // while the tables still change.
    void SetUp() override { plat::SetEnv("VEXNFCTRL_RESULT", "0x80004005"); }
    void TearDown() override { plat::SetEnv("VEXNFCTRL_RESULT", ""); }

    int32_t Name(const char16_t* name) { return vt_->SetModuleName(self_, reinterpret_cast<const VEXWCHAR*>(name)); }
    int32_t Set(std::vector<uint8_t> bytes, uint32_t kind = 0, uint32_t flags = 0) {
        return vt_->SetModuleRules(self_, bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()),
                                   kind, flags);
    }
    std::string Normal(uint32_t m) { return Stored(object_.Store(), kNormal, m); }
    std::string White(uint32_t m) { return Stored(object_.Store(), kWhite, m); }

    vex::BwCtrlImp object_;
    IBwCtrl* self_ = object_.Interface();
    const IBwCtrlVtbl* vt_ = self_->lpVtbl;
};

TEST_F(RuleSlots, SetModuleRulesStoresUnderTheCurrentModule) {
    Name(u"fw.module");
    vextest::LogCapture log;
    EXPECT_EQ(Set(storetest::Buffer({{0, 1}, {4, 2}})), VEX_E_FAIL) << "stored, but no driver to push to";
    EXPECT_EQ(Normal(1), "1:1,1:2");
    EXPECT_EQ(Normal(4), "");
    EXPECT_TRUE(log.Contains("mid is not match:1<=>4")) << log.Text();
    EXPECT_FALSE(log.Contains("mid is not match:1<=>0")) << "MID 0 is taken over silently";

    Name(u"edr.module");
    Set(storetest::Buffer({{6, 3}}), 2);
    EXPECT_EQ(White(6), "6:3") << "rule kind 2 goes to the white list";
    EXPECT_EQ(Normal(6), "");
    EXPECT_EQ(storetest::Merged(object_.Store()), "5:3,1:1,1:2");
}

TEST_F(RuleSlots, RefusedBuffersChangeNothing) {
    Name(u"fw.module");
    Set(storetest::Buffer({{1, 1}}));
    std::vector<uint8_t> all_rejected = storetest::Buffer({{1, 2}});
    all_rejected[VEX_RB_HEADER_SIZE + VEX_RR_ACTION] = 0;  // Action 0: validation rejects the rule
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"100 bytes", std::vector<uint8_t>(100, 0)},
        {"151 bytes", std::vector<uint8_t>(151, 0)},
        {"every rule rejected", all_rejected},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Set(c.bytes), VEX_E_INVALIDARG) << c.what;
        EXPECT_EQ(Normal(1), "1:1") << c.what;
    }
}

TEST_F(RuleSlots, NoRulesClearTheModule) {
    Name(u"fw.module");
    std::vector<uint8_t> header = storetest::Buffer({});
    ASSERT_EQ(header.size(), 16u);
    for (const auto& empty : {std::vector<uint8_t>{}, header}) {
        Set(storetest::Buffer({{1, 1}}));
        ASSERT_EQ(Normal(1), "1:1");
        EXPECT_EQ(Set(empty), VEX_E_FAIL) << "cleared; the re-push finds no driver";
        EXPECT_EQ(Normal(1), "");
    }
}

TEST_F(RuleSlots, UnknownOrMissingModuleNameIsRefused) {
    vextest::LogCapture log;
    EXPECT_EQ(Set(storetest::Buffer({{1, 1}})), VEX_E_INVALIDARG) << "no name set yet";
    Name(u"FW.module");
    EXPECT_EQ(Set(storetest::Buffer({{1, 1}})), VEX_E_INVALIDARG) << "names are case-sensitive";
    EXPECT_TRUE(log.Contains("get module id error")) << log.Text();
    EXPECT_EQ(storetest::Merged(object_.Store()), "");
}

TEST_F(RuleSlots, AllHandsEachRuleToItsModule) {
    Name(u"nd.module");
    Set(storetest::Buffer({{3, 9}}));
    Name(u"all");
    Set(storetest::Buffer({{1, 1}, {240, 2}, {99, 3}}));
    EXPECT_EQ(Normal(1), "1:1");
    EXPECT_EQ(Normal(240), "240:2");
    EXPECT_EQ(Normal(3), "") << "every other module of the table is emptied";
}

TEST_F(RuleSlots, GetModuleRulesSizeProtocol) {
    Name(u"fw.module");
    Set(storetest::Buffer({{1, 1}, {1, 2}}));
    const VEXWCHAR* fw = reinterpret_cast<const VEXWCHAR*>(u"fw.module");
    uint8_t small[10];
    uint32_t needed = 0xcccccccc;
    EXPECT_EQ(vt_->GetModuleRules(self_, small, sizeof small, &needed, fw, 0), VEX_E_BUFFER_TOO_SMALL);
    const std::vector<uint8_t> expected = storetest::Buffer({{1, 1}, {1, 2}});
    EXPECT_EQ(needed, expected.size());
    std::vector<uint8_t> out(needed, 0xcc);
    EXPECT_EQ(vt_->GetModuleRules(self_, out.data(), needed, &needed, fw, 0), 0);
    vex::RuleArray back;
    ASSERT_EQ(vex::DeserializeFilterRule(out.data(), needed, &back), 0);
    EXPECT_EQ(Order(back), "1:1,1:2");

    needed = 0xcccccccc;
    EXPECT_EQ(vt_->GetModuleRules(self_, small, sizeof small, &needed, fw, 2), VEX_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 16u) << "an empty module needs a bare header";

    needed = 0xcccccccc;
    EXPECT_EQ(vt_->GetModuleRules(self_, out.data(), needed, &needed, nullptr, 0), VEX_E_INVALIDARG);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(vt_->GetModuleRules(self_, out.data(), needed, &needed,
                                  reinterpret_cast<const VEXWCHAR*>(u"all"), 0),
              VEX_E_INVALIDARG)
        << "\"all\" names no module here";
}

TEST_F(RuleSlots, GetDriverModuleRulesRefusesBadArgumentsWithoutTheDevice) {
    uint8_t buffer[256];
    uint32_t count = 0xcccccccc;
    const VEXWCHAR* fw = reinterpret_cast<const VEXWCHAR*>(u"fw.module");
    EXPECT_EQ(vt_->GetDriverModuleRules(self_, buffer, sizeof buffer, &count,
                                        reinterpret_cast<const VEXWCHAR*>(u"no.module")),
              VEX_E_INVALIDARG);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(vt_->GetDriverModuleRules(self_, nullptr, sizeof buffer, &count, fw), VEX_E_INVALIDARG);
    EXPECT_EQ(vt_->GetDriverModuleRules(self_, buffer, sizeof buffer, &count, nullptr), VEX_E_INVALIDARG);
    EXPECT_EQ(object_.Device().Handle(), plat::kInvalidDevice) << "the device was not touched";
    EXPECT_EQ(vt_->GetDriverModuleRules(self_, buffer, sizeof buffer, &count, fw), VEX_E_FAIL) << "no driver";
}

// The current module name may change while a SetModuleRules runs: the call
// uses one copy of it throughout (a race here shows under the sanitizers).
TEST_F(RuleSlots, NameChangesDuringSetModuleRulesAreSafe) {
    std::atomic<bool> stop{false};
    Name(u"fw.module");
    std::thread renamer([&] {
        for (int i = 0; !stop; ++i) Name(i % 2 ? u"fw.module" : u"arp.module");
    });
    const std::vector<uint8_t> bytes = storetest::Buffer({{0, 1}});
    for (int i = 0; i < 50; ++i) Set(bytes);
    stop = true;
    renamer.join();
    const std::string fw = Normal(1), arp = Normal(2);
    EXPECT_TRUE(fw == "1:1" || arp == "2:1") << fw << " / " << arp;
}

}  // namespace
