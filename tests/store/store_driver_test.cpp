// Merge and push against the driver stand-in (the daemon natively, the
// kernel image under Wine): what the driver holds, block by block, after
// each rule operation.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "component/control.h"
#include "console_test_util.h"
#include "daemon.h"
#include "driver/install.h"
#include "platform/platform.h"
#include "rule_blocks.h"
#include "rule_buffer_layout.h"
#include "rules/rule_bytes.h"
#include "store_test_util.h"
#include "test_env.h"

namespace {

using storetest::Buffer;
using vex::RuleTableKind;

// gtest builds the members before SetUp runs, so object_ exists before the daemon is started, and
// TearDown stops the daemon before object_ is destroyed. Each test has its own control and its own
// daemon.
class StorePush : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon_.Start()); }
    void TearDown() override { daemon_.Terminate(); }

    // The driver's set, "MID:ID,..." block by block.
    static std::string Driver() { return drvtest::DriverStatus()["rule_order"]; }
    // Sends rules through the interface. The name goes in first, because SetModuleRules takes none
    // and works on the name set last. An empty vector is passed as null with size 0, which clears
    // the module. With kind 2 the rules go to the module's white list.
    int32_t Set(const char16_t* module, const std::vector<uint8_t>& bytes, uint32_t kind = 0) {
        vt_->SetModuleName(self_, reinterpret_cast<const VEXWCHAR*>(module));
        std::vector<uint8_t> copy = bytes;  // reading rewrites the caller's buffer
        return vt_->SetModuleRules(self_, copy.empty() ? nullptr : copy.data(), static_cast<uint32_t>(copy.size()),
                                   kind, 0);
    }

    drvtest::Daemon daemon_;
    vex::BwCtrlImp object_;
    IBwCtrl* self_ = object_.Interface();
    const IBwCtrlVtbl* vt_ = self_->lpVtbl;
};

TEST_F(StorePush, DriverGetsEveryWhiteListFirstThenTheNormalRules) {
    EXPECT_EQ(Set(u"fw.module", Buffer({{1, 1}, {1, 2}})), 0);
    EXPECT_EQ(Driver(), "1:1,1:2");
    EXPECT_EQ(Set(u"netoutmgr.module", Buffer({{7, 3}}), 2), 0);
    EXPECT_EQ(Set(u"1.custom.module", Buffer({{240, 4}})), 0);
    EXPECT_EQ(Driver(), "5:3,1:1,1:2,240:4") << "module 7's white list first, carrying MID 5";

    EXPECT_EQ(Set(u"fw.module", Buffer({{1, 5}})), 0);
    EXPECT_EQ(Driver(), "5:3,1:5,240:4") << "the second set replaces the first";
    EXPECT_EQ(Set(u"fw.module", {}), 0) << "no rules: fw is cleared and the rest pushed again";
    EXPECT_EQ(Driver(), "5:3,240:4");
}

TEST_F(StorePush, DroppedRulesAreReportedAndNeverReachTheDriver) {
    std::vector<uint8_t> bytes = Buffer({{1, 1}, {1, 2}});
    // The second block's Action becomes 0, which validation rejects.
    const size_t second = 16 + vex::RuleBlockSize(bytes.data() + 16);
    bytes[second + VEX_RR_ACTION] = 0;
    // One of two rules is dropped, so the result is 1, not 0; the call still succeeds and pushes
    // the other.
    EXPECT_EQ(Set(u"fw.module", bytes), 1);
    EXPECT_EQ(Driver(), "1:1");
}

TEST_F(StorePush, ASetTooLargeForTheDriverIsRefusedAndTheDriverKeepsItsSet) {
    std::vector<std::pair<uint8_t, uint32_t>> many;
    // The limit applies to the merged set, not to one call: 250 rules of module 1 go through, but
    // the six of module 2 would make it 256.
    for (uint32_t i = 0; i < 250; ++i) many.push_back({1, i});
    ASSERT_EQ(Set(u"fw.module", Buffer(many)), 0);
    const std::string before = Driver();
    std::vector<std::pair<uint8_t, uint32_t>> more;
    for (uint32_t i = 0; i < 6; ++i) more.push_back({2, 1000 + i});
    vextest::LogCapture log;
    EXPECT_EQ(Set(u"arp.module", Buffer(more)), VEX_E_INVALIDARG);
    EXPECT_TRUE(log.Contains("too many filter rules")) << log.Text();
    EXPECT_EQ(Driver(), before);
    // The refused rules must not stay in the table either, or the next push would merge them and
    // be refused again.
    EXPECT_EQ(storetest::Stored(object_.Store(), RuleTableKind::kNormal, 2), "");
}

// A buffer that does not hold the rules it announces is refused whole by
// slot 21 and slot 11: the tables, the driver and the cache keep what they
// had.  Only a buffer that announces no rules clears the module.
TEST_F(StorePush, BrokenBuffersAreRefusedAndChangeNothing) {
    ASSERT_EQ(Set(u"fw.module", Buffer({{1, 1}, {1, 2}})), 0);
    char16_t path[VEX_MAX_PATH] = {};
    ASSERT_EQ(vt_->GetRulesCachePath(self_, reinterpret_cast<VEXWCHAR*>(path)), 0);
    const std::string cacheFile = plat::Utf16ToUtf8(path);
    vt_->SetModuleName(self_, reinterpret_cast<const VEXWCHAR*>(u"fw.module"));
    std::vector<uint8_t> good = Buffer({{1, 1}, {1, 2}});
    // Sends the same rules again with the cache flag, so that there is a cache file to compare
    // with. It must not be empty, or the later comparisons could pass without a cache.
    ASSERT_EQ(vt_->SetModuleRules(self_, good.data(), static_cast<uint32_t>(good.size()), 0, VEX_RULE_FLAG_CACHE), 0);
    const std::string driverBefore = Driver(), cacheBefore = vextest::ReadFile(cacheFile);
    ASSERT_EQ(driverBefore, "1:1,1:2");
    ASSERT_FALSE(cacheBefore.empty());

    std::vector<uint8_t> cut = Buffer({{1, 3}, {1, 4}});
    cut.pop_back();
    std::vector<uint8_t> random(4096);
    uint32_t seed = 12345;
    // A fixed seed and a linear congruential step give the same bytes in every run; bits 16 to 23
    // are taken because the lowest bits of such a generator repeat quickly.
    for (uint8_t& byte : random) byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    random[VEX_RB_FIRST_REMAINING] = 0xAB;  // announces rules
    std::vector<uint8_t> overAnnounced = Buffer({{1, 5}});
    overAnnounced[VEX_RB_FIRST_REMAINING] = 3;  // three rules, one fits
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {{"a valid buffer cut by one byte", cut},
                 {"4096 random bytes", random},
                 {"more rules announced than the size holds", overAnnounced}};
    for (const Case& c : cases) {
        // Slot 21 works on the name set last, still fw.module from above; slot 11 takes the name
        // as an argument. Three cases make six calls against the same stored state.
        for (int slot : {21, 11}) {
            // A fresh copy for each slot, since a call may rewrite the bytes and the next one
            // would then test other input.
            std::vector<uint8_t> copy = c.bytes;
            const uint32_t size = static_cast<uint32_t>(copy.size());
            vextest::LogCapture log;
            const int32_t result =
                slot == 21 ? vt_->SetModuleRules(self_, copy.data(), size, 0, VEX_RULE_FLAG_CACHE)
                           : vt_->SetNamedModuleRules(self_, copy.data(), size,
                                                      reinterpret_cast<const VEXWCHAR*>(u"fw.module"));
            EXPECT_EQ(result, VEX_E_INVALIDARG) << c.what << ", slot " << slot;
            EXPECT_TRUE(log.Contains("the rule buffer does not hold the")) << c.what << ", slot " << slot;
            EXPECT_EQ(storetest::Stored(object_.Store(), RuleTableKind::kNormal, 1), "1:1,1:2") << c.what;
            EXPECT_EQ(Driver(), driverBefore) << c.what << ", slot " << slot;
            EXPECT_EQ(vextest::ReadFile(cacheFile), cacheBefore) << c.what << ", slot " << slot;
        }
    }

    // A first record whose remaining count is 0 announces no rules: a clear.
    std::vector<uint8_t> none = Buffer({{1, 6}});
    none[VEX_RB_FIRST_REMAINING] = 0;
    EXPECT_EQ(vt_->SetNamedModuleRules(self_, none.data(), static_cast<uint32_t>(none.size()),
                                       reinterpret_cast<const VEXWCHAR*>(u"fw.module")),
              0);
    EXPECT_EQ(storetest::Stored(object_.Store(), RuleTableKind::kNormal, 1), "");
    EXPECT_EQ(Driver().find("1:"), std::string::npos) << Driver();
    // Slot 11 has just cleared the module, so it is filled again to give slot 21 something to
    // clear.
    ASSERT_EQ(Set(u"fw.module", Buffer({{1, 1}})), 0);
    EXPECT_EQ(Set(u"fw.module", none), 0);
    EXPECT_EQ(storetest::Stored(object_.Store(), RuleTableKind::kNormal, 1), "") << "slot 21 reads it as no rules too";
    EXPECT_EQ(Driver().find("1:"), std::string::npos) << Driver();
}

TEST_F(StorePush, ReadBackGivesTheDriversRulesOfOneModule) {
    Set(u"fw.module", Buffer({{1, 1}, {1, 2}}));
    Set(u"arp.module", Buffer({{2, 3}}));
    std::vector<uint8_t> out(1 << 20, 0xcc);
    uint32_t count = 0;
    EXPECT_EQ(vt_->GetDriverModuleRules(self_, out.data(), static_cast<uint32_t>(out.size()), &count,
                                        reinterpret_cast<const VEXWCHAR*>(u"fw.module")),
              0);
    vex::RuleArray back;
    // What the call stored in count is passed on with the buffer. The driver also holds arp's 2:3,
    // which must be filtered out, leaving fw's two rules.
    ASSERT_EQ(vex::DeserializeFilterRule(out.data(), count, &back), 0);
    EXPECT_EQ(storetest::Order(back), "1:1,1:2");
}

// No name and no buffer loads the driver again from the tables, in one
// replace of its set: the driver goes from the old set to the new one and
// never holds no rule in between (the super white list included).  Only an
// empty merged set is sent as the request with no input.
TEST_F(StorePush, NoNameAndNoBufferReloadsTheDriverInOneReplace) {
    const struct {
        const char* what;
        std::function<void()> before;
        std::string driver;
    } cases[] = {
        {"the driver holds the tables' set",
         [&] {
             ASSERT_EQ(Set(u"fw.module", Buffer({{1, 1}})), 0);
             ASSERT_EQ(Set(u"netoutmgr.module", Buffer({{7, 3}}), 2), 0);
         },
         "5:3,1:1"},
        {"the driver lost its set", [] { ASSERT_EQ(vex::ClearFirewallRules(), 0); }, "5:3,1:1"},
        {"the tables hold no rule",
         [&] {
             ASSERT_EQ(Set(u"fw.module", {}), 0);
             ASSERT_EQ(Set(u"netoutmgr.module", {}, 2), 0);
         },
         ""},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(c.before()) << c.what;
        std::map<std::string, std::string> status = drvtest::DriverStatus();
        const uint64_t accepted = std::stoull(status["rule_sets_accepted"]);
        EXPECT_EQ(object_.Rules().SetRulesFromBuffer(nullptr, 0, nullptr, 0), 0) << c.what;
        status = drvtest::DriverStatus();
        EXPECT_EQ(status["rule_order"], c.driver) << c.what;
        EXPECT_EQ(std::stoull(status["rule_sets_accepted"]) - accepted, 1u)
            << c.what << ": one request, no clearing before it";
        EXPECT_EQ(status["last_input_length"], c.driver.empty() ? "0" : status["rules_bytes"]) << c.what;
    }
    std::vector<uint8_t> bytes = Buffer({{1, 2}});
    EXPECT_EQ(object_.Rules().SetRulesFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, 0),
              VEX_E_INVALIDARG)
        << "rules without a module name have no module";
    EXPECT_EQ(Driver(), "");
}

TEST_F(StorePush, CreationPushArmsTheDriverAndDumpsTheSet) {
    vex::RuleArray rules;
    storetest::Fill(rules, {{4, 1}});
    // The rule goes straight into the store, not through the interface, so the push checked below
    // is the one PushAtCreation makes.
    object_.Store().Replace(RuleTableKind::kNormal, &rules, 4);
    vextest::LogCapture log;
    EXPECT_EQ(object_.Rules().PushAtCreation(), 0);
    EXPECT_EQ(Driver(), "4:1");
    EXPECT_TRUE(log.Contains("set filter rule size:1")) << log.Text();
}

TEST_F(StorePush, APushLogsSetRulesMessagesInOrder) {
    Set(u"fw.module", Buffer({{1, 1}, {1, 2}}));
    Set(u"netoutmgr.module", Buffer({{7, 3}}), 2);
    vextest::LogCapture log;
    EXPECT_EQ(object_.Rules().PushAllRules(), 0);
    EXPECT_EQ(Driver(), "5:3,1:1,1:2");
    const size_t size = log.Find("set filter rule size:3");
    const size_t written = log.Find("<===SerializeFilterRule " + std::to_string(16 + 3 * ::RuleBlockBytes(0, 1, 0, 0, 1, 128)));
    const size_t sent = log.Find("device io control: input buffer:");
    ASSERT_NE(size, std::string::npos) << log.Text();
    ASSERT_NE(written, std::string::npos) << log.Text();
    ASSERT_NE(sent, std::string::npos) << log.Text();
    EXPECT_LT(size, written);
    EXPECT_LT(written, sent);
    // Searching from written + 1 skips the message already found; a second hit would mean the set
    // was serialized twice.
    EXPECT_EQ(log.Find("<===SerializeFilterRule", written + 1), std::string::npos) << "written once";
}

TEST_F(StorePush, PushesWriteIntoTheBufferKeptFromTheLastOne) {
    Set(u"fw.module", Buffer({{1, 1}, {1, 2}}));
    // Cuts out what the log prints for the input buffer: the text between the mark and the next
    // space, from the last such message. Without a message it gives empty text, which is ruled out
    // below because two empty results would be equal too.
    auto sentFrom = [](const vextest::LogCapture& log) {
        const std::string text = log.Text();
        const std::string mark = "device io control: input buffer:";
        const size_t at = text.rfind(mark);
        return at == std::string::npos ? std::string() : text.substr(at + mark.size(), text.find(' ', at + mark.size()) - at - mark.size());
    };
    vextest::LogCapture first;
    ASSERT_EQ(object_.Rules().PushAllRules(), 0);
    vextest::LogCapture second;
    ASSERT_EQ(object_.Rules().PushAllRules(), 0);
    ASSERT_NE(sentFrom(first), "") << first.Text();
    EXPECT_EQ(sentFrom(second), sentFrom(first));
    // Exactly the header and two blocks: the second push of the same set did not grow the kept
    // buffer.
    EXPECT_EQ(object_.Device().Spare().Capacity(), 16 + 2 * ::RuleBlockBytes(0, 1, 0, 0, 1, 128));
    EXPECT_EQ(Driver(), "1:1,1:2");
}

TEST_F(StorePush, StoredRulesThatValidationWouldChangeAreMergedAsCopies) {
    // Rule 2's local port range was clamped by the store's validation
    // (1000-70000 became 1000-any); validating a copy opens it wholly, and
    // with its remote side open as well the copy is refused.
    vex::RuleArray fw;
    storetest::Fill(fw, {{1, 1}, {1, 2}});
    vex::PortRange port;
    port.localPortLow = 1000;
    port.localPortHigh = 70000;
    port.remotePortLow = port.remotePortHigh = vex::kAnyPort;
    // The range joins rule 1:2 before Replace, so it passes the store's validation. 70000 is above
    // the largest port, 65535; the log text below shows it as 65536, the same value as the open
    // remote port.
    fw.Rules[1]->Ports.push_back(port);
    ASSERT_EQ(object_.Store().Replace(RuleTableKind::kNormal, &fw, 1), 0);
    ASSERT_EQ(storetest::Stored(object_.Store(), RuleTableKind::kNormal, 1), "1:1,1:2");
    vextest::LogCapture log;
    EXPECT_EQ(object_.Rules().PushAllRules(), 0);
    EXPECT_EQ(Driver(), "1:1") << "the merge of copies leaves the refused copy out";
    EXPECT_TRUE(log.Contains("invalid port (local port(1000-65536), remote port(65536-65536)) of rule")) << log.Text();
    EXPECT_EQ(storetest::Stored(object_.Store(), RuleTableKind::kNormal, 1), "1:1,1:2") << "the table keeps both";
}

// Rule 9 of module `mid` with one port range: local 1000-70000, remote 443.
vex::FilterRule* ClampedPortRule(uint8_t mid) {
    vex::FilterRule* rule = storetest::Rule(mid, 9);
    vex::PortRange port;
    port.localPortLow = 1000;
    port.localPortHigh = 70000;
    port.remotePortLow = port.remotePortHigh = 443;
    rule->Ports.push_back(port);
    return rule;
}

// The RuleBuffer of that rule as a caller hands it in.  The writer
// normalises ports, so the 70000 is put into the written port record.
std::vector<uint8_t> ClampedPortBuffer(uint8_t mid) {
    vex::RuleArray array;
    vex::InitRuleArray(&array);
    array.Rules.push_back(ClampedPortRule(mid));
    array.Rules[0]->Ports[0].localPortHigh = 2000;
    std::vector<uint8_t> bytes = drvtest::Serialized(array);
    const uint32_t port = VEX_RB_HEADER_SIZE + VEX_RR_SIZE + VEX_IP_RECORD_SIZE;  // no MAC, one IP before it
    vex::rb::Store<uint32_t>(bytes.data(), port + VEX_PORT_RECORD_LOCAL_HIGH, 70000);
    return bytes;
}

// The port ranges of the rules that hold any in `rules` (a RuleBuffer),
// "ID:localLow-localHigh/remoteLow-remoteHigh,...", read from the bytes.
std::string PortRanges(const uint8_t* rules, uint32_t size) {
    std::string out;
    RuleBlockWalk walk;
    RuleBlock block;
    RuleBlockWalkStart(&walk, rules, size, RuleBufferBlockCount(rules, size));
    while (RuleBlockWalkNext(&walk, &block) == RULE_WALK_BLOCK) {
        const uint8_t* record = rules + block.Offset;
        uint32_t at = VEX_RR_SIZE + record[VEX_RR_MAC_COUNT] * VEX_MAC_RECORD_SIZE +
                      record[VEX_RR_IP_COUNT] * VEX_IP_RECORD_SIZE;
        for (uint8_t i = 0; i < record[VEX_RR_PORT_COUNT]; ++i, at += VEX_PORT_RECORD_SIZE) {
            auto value = [&](uint32_t field) { return std::to_string(vex::rb::Load<uint32_t>(record, at + field)); };
            out += (out.empty() ? "" : ",") + std::to_string(vex::rb::Load<uint32_t>(record, VEX_RR_ID)) + ":" +
                   value(VEX_PORT_RECORD_LOCAL_LOW) + "-" + value(VEX_PORT_RECORD_LOCAL_HIGH) + "/" +
                   value(VEX_PORT_RECORD_REMOTE_LOW) + "-" + value(VEX_PORT_RECORD_REMOTE_HIGH);
        }
    }
    return out;
}

// A module whose rules were lent as they stand to a push (validation keeps
// them) gets a rule that the store keeps clamped (1000-70000 became
// 1000-any) and that validating a copy opens wholly (any-any).  Every way
// the store's rules are replaced gives the module new stamps, so the next
// push finds the rule unsettled and merges copies: the driver gets any-any,
// never the stored 1000-any.  Normal and white-list table; one module's
// rules, "all", a cache document.
TEST_F(StorePush, SettledRulesReplacedByOnesValidationWouldChangeAreMergedAsCopies) {
    struct Case {
        const char* what;
        uint8_t module;
        RuleTableKind kind;
        std::function<void()> replace;  // stores ClampedPortRule(module)
    };
    const auto update = [this](uint8_t module, uint32_t flags) {
        return [this, module, flags] {
            vex::RuleArray rules;
            vex::InitRuleArray(&rules);
            rules.Rules.push_back(ClampedPortRule(module));
            ASSERT_EQ(object_.Rules().UpdateModulePolicies(&rules, module, flags), 0);
            ASSERT_EQ(object_.Rules().PushAllRules(), 0);
        };
    };
    const auto all = [this](uint8_t module, uint32_t flags) {
        return [this, module, flags] {
            std::vector<uint8_t> bytes = ClampedPortBuffer(module);
            const uint32_t size = static_cast<uint32_t>(bytes.size());
            if (flags == 0) {
                ASSERT_EQ(vt_->SetNamedModuleRules(self_, bytes.data(), size, reinterpret_cast<const VEXWCHAR*>(u"all")),
                          0);
            } else {
                ASSERT_EQ(object_.Rules().SetRulesFromBuffer(bytes.data(), size, u"all", flags), 0);
            }
        };
    };
    const Case cases[] = {
        {"one module's rules", 1, RuleTableKind::kNormal, update(1, 0)},
        {"one module's white list", 7, RuleTableKind::kWhiteList, update(7, VEX_RULE_FLAG_WHITELIST)},
        {"all, through slot 11", 1, RuleTableKind::kNormal, all(1, 0)},
        {"all, into the white list", 7, RuleTableKind::kWhiteList, all(7, VEX_RULE_FLAG_WHITELIST)},
        {"a cache document", 1, RuleTableKind::kNormal,
         [this] {
             vex::RuleArray document;
             vex::InitRuleArray(&document);
             document.Rules.push_back(ClampedPortRule(1));
             object_.Store().LoadTable(RuleTableKind::kNormal, document);
             ASSERT_EQ(object_.Rules().PushAllRules(), 0);
         }},
    };
    for (const Case& c : cases) {
        const bool white = c.kind == RuleTableKind::kWhiteList;
        const char16_t* name = c.module == 1 ? u"fw.module" : u"netoutmgr.module";
        ASSERT_EQ(Set(name, Buffer({{c.module, 1}}), white ? 2 : 0), 0) << c.what;
        ASSERT_EQ(Driver(), white ? "5:1" : "1:1") << c.what << ": the settled rules were pushed";
        c.replace();

        // White-list rules reach the driver as the super module's.
        std::vector<uint8_t> out(1 << 20);
        uint32_t count = 0;
        ASSERT_EQ(vt_->GetDriverModuleRules(self_, out.data(), static_cast<uint32_t>(out.size()), &count,
                                            reinterpret_cast<const VEXWCHAR*>(white ? u"super.module" : u"fw.module")),
                  0)
            << c.what;
        EXPECT_EQ(PortRanges(out.data(), count), "9:65536-65536/443-443") << c.what;
        // What makes the case: the store holds the clamped range, which
        // only a merge of copies opens.
        EXPECT_EQ(vextest::WithTable(object_.Store(), c.kind,
                                     [&](vex::RuleTable& table) {
                                         const vex::PortRange& port = table[c.module]->Rules.at(0)->Ports.at(0);
                                         return std::to_string(port.localPortLow) + "-" +
                                                std::to_string(port.localPortHigh);
                                     }),
                  "1000-65536")
            << c.what;
        vex::RuleArray none;  // every module of both tables emptied for the next case
        vex::InitRuleArray(&none);
        object_.Store().LoadTable(RuleTableKind::kNormal, none);
        object_.Store().LoadTable(RuleTableKind::kWhiteList, none);
    }
}

// Threads setting different modules at once: whatever the interleaving, the
// driver ends with the merge of the tables.
TEST_F(StorePush, ConcurrentUpdatesEndWithTheMergeOfTheTables) {
    const char16_t* modules[] = {u"fw.module",       u"arp.module",      u"nd.module",       u"ips.module",
                                 u"edr.module",      u"netoutmgr.module", u"1.custom.module", u"2.custom.module"};
    // Runs in parallel with modules: modules[t] sends rules with MID ids[t]. The thread count 8
    // below must match the length of both arrays.
    const uint8_t ids[] = {1, 2, 3, 4, 6, 7, 240, 241};
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // t is taken by value because the loop goes on changing it; the rest can be taken by
            // reference, as the threads are joined before the round ends.
            threads.emplace_back([&, t] {
                // In round 2, thread 3 sends rules 203 and 53 to the white list of ips.module, and
                // thread 4 sends 204 and 54 as normal rules of edr.module. The first ID changes
                // with the round, so a driver left with an older set does not match.
                std::vector<uint8_t> bytes = Buffer({{ids[t], uint32_t(round * 100 + t)}, {ids[t], 50u + t}});
                EXPECT_GE(object_.Rules().SetRulesFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                            modules[t], t % 2 ? VEX_RULE_FLAG_WHITELIST : 0),
                          0);
            });
        }
        // Comparing before the last push is done could find the tables already ahead of the
        // driver.
        for (auto& t : threads) t.join();
        EXPECT_EQ(Driver(), storetest::Merged(object_.Store())) << "round " << round;
    }
}

// The super module's white list reaches the driver with the super block.
class SuperPush : public StorePush {
protected:
    // Clears the console file and the common config before the test writes its own, so that
    // addresses left by an earlier test do not reach the super block.
    void SetUp() override {
        StorePush::SetUp();
        consoletest::RemoveConsoleFile();
        consoletest::WriteCommonConfig(nullptr, nullptr);
    }
    void TearDown() override {
        consoletest::RemoveConsoleFile();
        consoletest::WriteCommonConfig(nullptr, nullptr);
        StorePush::TearDown();
    }
    static std::string Super() { return drvtest::DriverStatus()["super"]; }

    vextest::NetworkDouble network_{"adapter address=10.0.0.5 mask=255.255.255.0 gateway=10.0.0.1 dns=10.0.0.53\n"};
};

TEST_F(SuperPush, SlotElevenPushesTheDefaultWhiteListAndTheSuperBlock) {
    consoletest::WriteCommonConfig(
        "[{\"edge\":{\"value\":\"10.0.0.1\"},\"port\":{\"value\":\"443\"},\"priority\":\"normal\"}]",
        "[{\"type\":\"0\",\"remote_address\":\"10.1.1.1\"}]");
    EXPECT_EQ(Set(u"fw.module", Buffer({{1, 7}})), 0);
    // The result is VEX_E_NOTIMPL, yet the push takes place: the driver then holds the module 5
    // rules ahead of fw's 1:7.
    EXPECT_EQ(vt_->SetNamedModuleRules(self_, nullptr, 0, reinterpret_cast<const VEXWCHAR*>(u"super.module")),
              VEX_E_NOTIMPL);
    EXPECT_EQ(Driver(), "5:2,5:1,5:3,5:4,1:7");
    EXPECT_EQ(Super(), "167772161,443,167837953,65536,0,65536,0");
}

TEST_F(SuperPush, TheSuperModulesRulesGoOutWithTheConsoleWhiteList) {
    consoletest::WriteConsoleFile("[info]\nsev=10.0.0.1:443\n");
    EXPECT_EQ(Set(u"fw.module", Buffer({{1, 7}})), 0);
    EXPECT_EQ(Set(u"super.module", Buffer({{5, 1}})), 0);
    EXPECT_EQ(Driver(), "5:1,5:3,5:2,5:4,1:7");
    // The same address and port, now from the console file. The third field is 0 because no
    // remote_address is configured, where the test above has 10.1.1.1.
    EXPECT_EQ(Super(), "167772161,443,0,65536,0,65536,0");
}

}  // namespace
