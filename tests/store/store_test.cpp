// The module rule store and the module rule slots without a driver: what
// the tables hold after each operation, and what is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "component/control.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "rule_buffer_layout.h"
#include "store/module_rule_store.h"
#include "store/push_serializer.h"
#include "rules/validate.h"
#include "store_test_util.h"
#include "test_env.h"
#include "store_access.h"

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

    vextest::WithTable(store, kNormal, [](vex::RuleTable& table) {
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

// --- The merged set written from the stored rules ------------------------

// A rule with every list filled in its own way: MAC records with stray
// padding, payloads above 16 bytes, ASCII, non-ASCII and overlong names,
// ports open on one side, log records (which copies leave behind).
vex::FilterRule* VariedRule(uint8_t mid, uint32_t id) {
    vex::FilterRule* rule = Rule(mid, id, id % 3 == 0 ? 32 : 1 + id % 2);
    rule->Direction = static_cast<uint8_t>(1 + id % 3);
    rule->Ethernet = 0x0800;
    rule->Protocol = id % 2 ? 6 : 17;
    rule->liFlow = 0x1122334455667788ULL + id;
    rule->Priority = 7 * id;
    rule->PerSeconds = static_cast<uint8_t>(id);
    rule->CntInTime = static_cast<uint8_t>(id + 1);
    rule->DnsPort = id % 2 ? 53 : 0;
    for (uint32_t i = 0; i < id % 4 + 1; ++i) {
        vex::MacRule mac;
        mac.Record.Type = static_cast<int8_t>(1 + i % 2);
        std::memset(mac.Record.Src, static_cast<int>(id + i), 6);
        std::memset(mac.Record.Dest, 0xEE, 6);
        std::memset(mac.Record.MacAddress, static_cast<int>(0x40 + i), 6);
        std::memset(mac.Record.Reserved1, 0xAB, sizeof mac.Record.Reserved1);
        std::memset(mac.Record.Reserved2, 0xCD, sizeof mac.Record.Reserved2);
        mac.Record.Ip = 0xC0A80000 + i;
        mac.Key = vex::MacRuleKey(mac.Record);
        rule->Macs.push_back(mac);
        vex::PortRange port;
        port.localPortLow = i % 2 ? vex::kAnyPort : 1000 + i;
        port.localPortHigh = i % 2 ? vex::kAnyPort : 2000 + i;
        port.remotePortLow = port.remotePortHigh = 443 + i;
        port.Key = vex::PortRangeKey(port.localPortLow, port.localPortHigh, port.remotePortLow, port.remotePortHigh);
        rule->Ports.push_back(port);
        vex::PayloadRule payload;
        payload.Record.Offset = static_cast<int16_t>(i * 8);
        payload.Record.Depth = 512;
        payload.Record.Ctrl = 1;
        payload.Record.Size = static_cast<uint8_t>(i == 0 ? 20 : 3 + i);
        for (uint8_t k = 0; k < 16; ++k) payload.Record.Data[k] = static_cast<uint8_t>(0xA0 + k + i);
        payload.Key = vex::PayloadRuleKey(payload.Record);
        rule->Payloads.push_back(payload);
    }
    rule->DomainsList.push_back(u"update.example.com");
    rule->DomainsList.push_back(u"почта.пример.рф");
    rule->DomainsList.push_back(std::u16string(60, u'\u6d4b') + u".中国");  // cut after a whole character
    rule->DomainsList.push_back(std::u16string(128, u'a'));
    vex::LogRecord log{};
    log.Time = 1000 + id;
    log.pid = id;
    rule->Logs.push_back(log);
    return rule;
}

void FillVaried(vex::RuleArray& array, const std::vector<std::pair<uint8_t, uint32_t>>& rules) {
    vex::InitRuleArray(&array);
    for (const auto& r : rules) array.Rules.push_back(VariedRule(r.first, r.second));
}

// A store whose tables hold varied rules in several modules of both: stored
// through a module's replacement (validated copies) and through "all"
// (the rules themselves, log records included).
void FillStore(vex::ModuleRuleStore& store) {
    vex::RuleArray fw, edr, white, custom, all;
    FillVaried(fw, {{1, 1}, {1, 2}, {1, 3}});
    FillVaried(edr, {{6, 4}});
    FillVaried(white, {{7, 5}, {7, 6}});
    FillVaried(custom, {{240, 7}});
    FillVaried(all, {{5, 8}, {255, 9}, {2, 10}});
    ASSERT_EQ(store.Replace(kWhite, &all, VEX_MODULE_ALL), 0);
    ASSERT_EQ(store.Replace(kNormal, &fw, 1), 0);
    ASSERT_EQ(store.Replace(kNormal, &edr, 6), 0);
    ASSERT_EQ(store.Replace(kWhite, &white, 7), 0);
    ASSERT_EQ(store.Replace(kNormal, &custom, 240), 0);
}

struct Written {
    int32_t result;
    uint32_t needed;
    std::vector<uint8_t> bytes;
};

// Writes with `write` into `place` (one buffer for both writers, so that
// the address fields agree) and copies what was written.
template <class Write>
Written WriteAt(std::vector<uint8_t>& place, const Write& write) {
    std::fill(place.begin(), place.end(), 0x5A);
    Written out{0, 0, {}};
    out.result = write(place.data(), static_cast<uint32_t>(place.size()), &out.needed);
    out.bytes = place;
    return out;
}

TEST(ModuleRuleStore, MergedSetFromTheStoredRulesIsWrittenAsTheCopiesAre) {
    vex::ModuleRuleStore store;
    FillStore(store);
    vex::RuleArray merged;
    vex::InitRuleArray(&merged);
    ASSERT_EQ(store.Merge(&merged), 0);
    ASSERT_EQ(Order(merged), "5:8,5:5,5:6,5:10,5:9,6:4,1:1,1:2,1:3,240:7");
    std::vector<uint8_t> place(vex::RuleBufferSize(&merged));
    const Written copies = WriteAt(place, [&](void* buffer, uint32_t size, uint32_t* needed) {
        return vex::SerializeFilterRule(&merged, buffer, size, needed);
    });

    vextest::LogCapture log;
    Written borrowed{};
    size_t count = 0;
    EXPECT_TRUE(store.WithMergedRules([&](const vex::SettledRuleSet& set) {
        count = set.Rules.size();
        EXPECT_EQ(vex::RuleBufferSize(set), place.size());
        borrowed = WriteAt(place, [&](void* buffer, uint32_t size, uint32_t* needed) {
            return vex::SerializeSettledRules(set, buffer, size, needed);
        });
    }));
    EXPECT_EQ(count, merged.Rules.size());
    EXPECT_EQ(borrowed.result, copies.result);
    EXPECT_EQ(borrowed.needed, copies.needed);
    EXPECT_EQ(copies.needed, place.size());
    ASSERT_EQ(borrowed.bytes.size(), copies.bytes.size());
    for (size_t i = 0; i < copies.bytes.size(); ++i)
        ASSERT_EQ(borrowed.bytes[i], copies.bytes[i]) << "first difference at byte " << i;
    EXPECT_TRUE(log.Contains("<===SerializeFilterRule " + std::to_string(place.size()))) << log.Text();
    EXPECT_FALSE(log.Contains("invalid")) << log.Text();

    // What makes the comparison worth it: white-list rules went out with
    // MID 5 while the table keeps theirs; the log records of the rules
    // stored through "all" stayed behind, as with copies.
    EXPECT_EQ(Stored(store, kWhite, 7), "7:5,7:6");
    EXPECT_EQ(Stored(store, kWhite, 255), "255:9");
    vex::RuleArray back;
    ASSERT_EQ(vex::DeserializeFilterRule(borrowed.bytes.data(), borrowed.needed, &back), 0);
    EXPECT_EQ(Order(back), Order(merged));
    for (const vex::FilterRule* rule : back.Rules) EXPECT_TRUE(rule->Logs.empty()) << rule->ID;
    vextest::WithTable(store, kWhite, [](vex::RuleTable& table) { EXPECT_EQ(table[255]->Rules[0]->Logs.size(), 1u); });
}

// Every field of every rule one module holds in one table, list keys and
// log records included ("none" without an entry, "null" for a missing rule).
std::string StoredFields(vex::ModuleRuleStore& store, vex::RuleTableKind kind, uint32_t module) {
    return vextest::WithTable(store, kind, [&](vex::RuleTable& table) {
        auto entry = table.find(module);
        if (entry == table.end() || !entry->second) return std::string("none");
        std::string out = std::to_string(entry->second->Version) + ";";
        auto put = [&out](const void* bytes, size_t size) { out.append(static_cast<const char*>(bytes), size); };
        auto text = [&](const std::u16string& value) {
            out += std::to_string(value.size()) + ":";
            put(value.data(), value.size() * sizeof(char16_t));
        };
        for (const vex::FilterRule* rule : entry->second->Rules) {
            if (!rule) {
                out += "null;";
                continue;
            }
            const uint64_t scalars[] = {rule->Action, rule->Direction, rule->Ethernet, rule->Protocol, rule->liFlow,
                                        rule->MID, rule->ID, rule->Priority, rule->PerSeconds, rule->CntInTime,
                                        rule->DnsPort, rule->Logs.size()};
            put(scalars, sizeof scalars);
            for (const vex::MacRule& mac : rule->Macs) text(mac.Key), put(&mac.Record, sizeof mac.Record);
            out += "|";
            for (const vex::IpRange& ip : rule->IPs) text(ip.Key), put(&ip.ipv4AddrLow, 4), put(&ip.ipv4AddrHigh, 4);
            out += "|";
            for (const vex::PortRange& port : rule->Ports) {
                text(port.Key);
                const uint32_t values[] = {port.localPortLow, port.localPortHigh, port.remotePortLow,
                                           port.remotePortHigh};
                put(values, sizeof values);
            }
            out += "|";
            for (const vex::PayloadRule& payload : rule->Payloads) text(payload.Key), put(&payload.Record, sizeof payload.Record);
            out += "|";
            for (const std::u16string& domain : rule->DomainsList) text(domain);
            out += "|";
            for (const vex::LogRecord& log : rule->Logs) put(&log, sizeof log);
            out += ";";
        }
        return out;
    });
}

// A push writes the merged set into the device channel's kept buffer with
// its memo: blocks of rules that kept their stamp are left as they stand but
// for their records.  Through sequences of changes (a module's rules
// replaced by others of the same layout, by the same rules again, released,
// distributed through "all", loaded from a document, white-list rules moved
// around), every such write gives the bytes of a full write of Merge's
// copies into the same buffer.
TEST(ModuleRuleStore, PushesWithTheMemoWriteTheBytesOfAFullWriteThroughChanges) {
    vex::ModuleRuleStore store;
    std::vector<uint8_t> place(4u << 20);  // one buffer throughout, as the kept spare
    vex::RuleBufferMemo memo;
    uint32_t nextId = 100;
    size_t kept = 0;
    auto set = [&](vex::RuleTableKind kind, uint32_t module, std::vector<uint32_t> ids) {
        vex::RuleArray rules;
        vex::InitRuleArray(&rules);
        for (uint32_t id : ids) rules.Rules.push_back(VariedRule(static_cast<uint8_t>(module), id));
        ASSERT_GE(store.Replace(kind, &rules, module, {}, nextId % 2 == 0), 0);
    };
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const std::vector<Step> steps = {
        {"first set", [&] { FillStore(store); }},
        {"nothing changed", [] {}},
        {"fw rules replaced by others of the same layout", [&] { set(kNormal, 1, {5, 6, 7}); }},
        {"the same rules again", [&] { set(kNormal, 1, {5, 6, 7}); }},
        {"edr changed, same layout", [&] { set(kNormal, 6, {8}); }},
        {"white list changed, same layout", [&] { set(kWhite, 7, {9, 14}); }},
        {"a module released", [&] { ASSERT_EQ(store.Replace(kNormal, nullptr, 240), 0); }},
        {"it comes back", [&] { set(kNormal, 240, {11}); }},
        {"all", [&] {
             vex::RuleArray all;
             FillVaried(all, {{5, 20}, {255, 24}, {2, 28}});
             ASSERT_EQ(store.Replace(kWhite, &all, VEX_MODULE_ALL), 0);
         }},
        {"loaded", [&] {
             vex::RuleArray document;
             FillVaried(document, {{1, 32}, {1, 36}, {1, 40}, {6, 44}});
             store.LoadTable(kNormal, document);
         }},
        {"a stored rule changed in place by a test", [&] {
             vextest::WithTable(store, kNormal, [](vex::RuleTable& table) { table[1]->Rules[0]->Priority += 1; });
         }},
        {"custom module, same layout", [&] { set(kNormal, 240, {15}); }},
    };
    for (const Step& step : steps) {
        step.change();
        ++nextId;
        Written memoWrite{};
        ASSERT_TRUE(store.WithMergedRules([&](const vex::SettledRuleSet& rules) {
            for (size_t i = 0; i < rules.Stamps.size() && memo.Stamps.size() == rules.Stamps.size(); ++i)
                kept += memo.Stamps[i] == rules.Stamps[i];
            memoWrite.result = vex::SerializeSettledRules(rules, place.data(), static_cast<uint32_t>(place.size()),
                                                          &memoWrite.needed, &memo);
            memoWrite.bytes.assign(place.begin(), place.begin() + memoWrite.needed);
        })) << step.what;
        vex::RuleArray merged;
        vex::InitRuleArray(&merged);
        ASSERT_EQ(store.Merge(&merged), 0) << step.what;
        // The full write spoils the buffer first and leaves its own bytes,
        // which are the memo write's when the two agree.
        const Written full = WriteAt(place, [&](void* buffer, uint32_t size, uint32_t* needed) {
            return vex::SerializeFilterRule(&merged, buffer, size, needed);
        });
        EXPECT_EQ(memoWrite.result, full.result) << step.what;
        ASSERT_EQ(memoWrite.needed, full.needed) << step.what;
        for (size_t i = 0; i < memoWrite.needed; ++i)
            ASSERT_EQ(memoWrite.bytes[i], full.bytes[i]) << step.what << ": first difference at byte " << i;
        EXPECT_EQ(memo.Buffer, place.data()) << step.what;
    }
    EXPECT_GT(kept, 20u) << "blocks left alone but for their records were compared";
}

// The store takes a call's own rules over (Replace with `take`) as it would
// store validated copies of them: the same result, messages, stored rules
// (log records dropped, ports normalised, rejected rules gone, the private
// ARP rule added) and refusals.
TEST(ModuleRuleStore, TakingTheRulesStoresWhatCopiesWouldStore) {
    struct Case {
        const char* what;
        std::function<void(vex::RuleArray&)> fill;
        uint32_t module;
    };
    auto varied = [](std::vector<std::pair<uint8_t, uint32_t>> rules) {
        return [rules](vex::RuleArray& array) { FillVaried(array, rules); };
    };
    const std::vector<Case> cases = {
        {"varied rules with log records", varied({{1, 1}, {1, 2}, {1, 3}}), 1},
        {"a rule asking for the private ARP rule", varied({{6, 4}}), 6},
        {"null entries and a rule validation drops",
         [](vex::RuleArray& array) {
             FillVaried(array, {{1, 5}, {1, 6}});
             array.Rules.insert(array.Rules.begin() + 1, nullptr);
             vex::FilterRule* empty = vex::NewFilterRule();  // no list: rejected
             empty->MID = 1;
             array.Rules.push_back(empty);
             array.Rules.push_back(nullptr);
         },
         1},
        {"ports to normalise",
         [](vex::RuleArray& array) {
             FillVaried(array, {{7, 7}});
             vex::PortRange& port = array.Rules[0]->Ports[0];
             std::swap(port.localPortLow, port.localPortHigh);
         },
         7},
        {"more rules than one driver set takes",
         [](vex::RuleArray& array) {
             vex::InitRuleArray(&array);
             for (uint32_t i = 0; i < 256; ++i) array.Rules.push_back(Rule(2, i));
         },
         2},
        {"nothing", [](vex::RuleArray& array) { vex::InitRuleArray(&array); }, 3},
    };
    for (const Case& c : cases) {
        for (const vex::RuleTableKind kind : {kNormal, kWhite}) {
            vex::ModuleRuleStore copied, taken;
            FillStore(copied);
            FillStore(taken);
            vex::RuleArray source, own;
            c.fill(source);
            c.fill(own);
            std::string copiedLog, takenLog;
            int32_t copiedResult, takenResult;
            {
                vextest::LogCapture log;
                copiedResult = copied.Replace(kind, &source, c.module, {}, false);
                copiedLog = log.Text();
            }
            {
                vextest::LogCapture log;
                takenResult = taken.Replace(kind, &own, c.module, {}, true);
                takenLog = log.Text();
            }
            EXPECT_EQ(takenResult, copiedResult) << c.what;
            // Each line without its time stamp ("YYYY-MM-DD HH:MM:SS.mmm ")
            // and the leading source line number of its message.
            auto bare = [](const std::string& text) {
                std::string out;
                size_t start = 0;
                while (start < text.size()) {
                    size_t end = text.find('\n', start);
                    if (end == std::string::npos) end = text.size();
                    std::string line = text.substr(start, end - start);
                    start = end + 1;
                    line = line.size() > 24 ? line.substr(24) : line;
                    const size_t message = line.find(' ');
                    size_t digits = message == std::string::npos ? line.size() : message + 1;
                    const size_t first = digits;
                    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
                    if (digits > first) line = line.substr(0, first) + "#" + line.substr(digits);
                    out += line + "\n";
                }
                return out;
            };
            EXPECT_EQ(bare(takenLog), bare(copiedLog)) << c.what;
            for (const vex::ModuleEntry& module : vex::FullModuleTable())
                for (const vex::RuleTableKind k : {kNormal, kWhite}) {
                    EXPECT_EQ(StoredFields(copied, k, module.Id), StoredFields(taken, k, module.Id))
                        << c.what << ", module " << module.Id;
                }
            // The source of copies is left as it was; the taken one is empty.
            if (takenResult >= 0) {
                EXPECT_TRUE(own.Rules.empty()) << c.what;
            }
        }
    }
}

TEST(ModuleRuleStore, MergedSetWithSuperNormalRulesAndAMissingModuleLogsAsMergeDoes) {
    vex::ModuleRuleStore store;
    vex::RuleArray super, fw;
    FillVaried(fw, {{1, 1}});
    store.Replace(kNormal, &fw, 1);
    FillVaried(super, {{5, 2}});
    // The super module's normal rules (refused by the rule operations) and
    // a table without module 3's entry.
    vex::ModuleRuleStoreTestAccess::WithTables(store, [&](vex::RuleTable& normal, vex::RuleTable&) {
        std::swap(normal[5]->Rules, super.Rules);
        normal.erase(3);
    });
    vextest::LogCapture mergeLog;
    vex::RuleArray merged;
    vex::InitRuleArray(&merged);
    ASSERT_EQ(store.Merge(&merged), 0);
    const std::string copied = mergeLog.Text();
    vextest::LogCapture borrowLog;
    std::string order;
    ASSERT_TRUE(store.WithMergedRules([&](const vex::SettledRuleSet& set) {
        vex::RuleArray view;
        for (size_t i = 0; i < set.Rules.size(); ++i)
            order += (i ? "," : "") + std::to_string(i < set.Overridden ? set.Mid : set.Rules[i]->MID) + ":" +
                     std::to_string(set.Rules[i]->ID);
    }));
    EXPECT_EQ(order, Order(merged));
    EXPECT_EQ(order, "5:2,1:1");
    for (const char* line : {"super normal rules is must empty", "find module id:3 rules error"}) {
        EXPECT_NE(copied.find(line), std::string::npos) << copied;
        EXPECT_TRUE(borrowLog.Contains(line)) << borrowLog.Text();
    }
    EXPECT_LT(borrowLog.Find("super normal rules"), borrowLog.Find("find module id:3")) << "Merge's order";
}

TEST(ModuleRuleStore, StoredRulesThatValidationWouldChangeAgainAreNotLent) {
    // Validation clamps a port end above "any" to "any"; validating the
    // clamped range again opens that side wholly (1000-any becomes any-any),
    // and a range that was open on the other side already is then refused.
    struct Case {
        const char* name;
        uint32_t localLow, localHigh, remoteLow, remoteHigh;
    } cases[] = {
        {"clamped once", 1000, 70000, 443, 443},
        {"clamped, other side open", 1000, 70000, vex::kAnyPort, vex::kAnyPort},
    };
    for (const Case& c : cases) {
        vex::ModuleRuleStore store;
        vex::RuleArray fw;
        Fill(fw, {{1, 1}});
        vex::PortRange port;
        port.localPortLow = c.localLow;
        port.localPortHigh = c.localHigh;
        port.remotePortLow = c.remoteLow;
        port.remotePortHigh = c.remoteHigh;
        fw.Rules[0]->Ports.push_back(port);
        ASSERT_EQ(store.Replace(kNormal, &fw, 1), 0) << c.name;
        vextest::LogCapture log;
        bool ran = false;
        EXPECT_FALSE(store.WithMergedRules([&](const vex::SettledRuleSet&) { ran = true; })) << c.name;
        EXPECT_FALSE(ran) << c.name;
        EXPECT_EQ(log.Text(), "") << c.name;
        EXPECT_FALSE(vex::ValidationKeepsCopy(*fw.Rules[0])) << c.name << ": the source is not settled either";

        // Once the module holds settled rules, the set is lent again.
        vex::RuleArray settled;
        Fill(settled, {{1, 2}});
        ASSERT_EQ(store.Replace(kNormal, &settled, 1), 0);
        EXPECT_TRUE(store.WithMergedRules([&](const vex::SettledRuleSet& set) { ran = set.Rules.size() == 1; }));
        EXPECT_TRUE(ran) << c.name;
    }
}

TEST(ValidationKeepsCopy, AgreesWithValidatingACopy) {
    // Each case: a change to a valid rule.  A copy is validated twice; the
    // rule counts as kept exactly when the copy passed unchanged.
    struct Case {
        const char* name;
        void (*change)(vex::FilterRule&);
    } cases[] = {
        {"valid as it is", [](vex::FilterRule&) {}},
        {"action 4", [](vex::FilterRule& r) { r.Action = 4; }},
        {"direction 0", [](vex::FilterRule& r) { r.Direction = 0; }},
        {"low ip 0", [](vex::FilterRule& r) { r.IPs[0].ipv4AddrLow = 0; }},
        {"ips reversed", [](vex::FilterRule& r) { std::swap(r.IPs[0].ipv4AddrLow, r.IPs[0].ipv4AddrHigh); }},
        {"129 ips", [](vex::FilterRule& r) { r.IPs.resize(129, r.IPs[0]); }},
        {"129 log records (a copy has none)", [](vex::FilterRule& r) { r.Logs.resize(129); }},
        {"port open on one side", [](vex::FilterRule& r) { r.Ports.back().localPortLow = 100; }},
        {"port end above any", [](vex::FilterRule& r) { r.Ports[0].localPortHigh = 70000; }},
        {"domain of 129", [](vex::FilterRule& r) { r.DomainsList.push_back(std::u16string(129, u'x')); }},
    };
    for (const Case& c : cases) {
        std::unique_ptr<vex::FilterRule> rule(VariedRule(1, 3));
        c.change(*rule);
        vex::RuleArray copy, before;
        for (vex::RuleArray* array : {&copy, &before}) {
            vex::InitRuleArray(array);
            array->Rules.push_back(vex::NewFilterRule());
            vex::CopyFilterRule(array->Rules[0], rule.get());
        }
        vex::RuleSequence rejected;
        const bool passed = vex::ValidateFilterRules(&copy, &rejected) == 0;
        // Port normalisation is the one change validation makes.
        bool unchanged = passed;
        for (size_t i = 0; unchanged && i < rule->Ports.size(); ++i) {
            const vex::PortRange& a = copy.Rules[0]->Ports[i];
            const vex::PortRange& b = before.Rules[0]->Ports[i];
            unchanged = a.localPortLow == b.localPortLow && a.localPortHigh == b.localPortHigh &&
                        a.remotePortLow == b.remotePortLow && a.remotePortHigh == b.remotePortHigh;
        }
        vex::ReleaseFilterRulesEx(&rejected);
        vextest::LogCapture log;
        EXPECT_EQ(vex::ValidationKeepsCopy(*rule), unchanged) << c.name;
        EXPECT_EQ(log.Text(), "") << c.name << ": nothing logged";
    }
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

// A store made with a smaller driver set keeps that bound in every change:
// one module's rules, "all", and a cache document's load.
TEST(ModuleRuleStore, ASmallerDriverSetBoundsEveryChange) {
    vex::ModuleRuleStore store(4);
    vex::RuleArray three, two, all, document;
    Fill(three, {{1, 1}, {1, 2}, {1, 3}});
    ASSERT_EQ(store.Replace(kNormal, &three, 1), 0);
    Fill(two, {{2, 1}, {2, 2}});
    {
        vextest::LogCapture log;
        EXPECT_EQ(store.Replace(kWhite, &two, 2), VEX_E_INVALIDARG);
        EXPECT_TRUE(log.Contains(" too many filter rules for module:2, 1 rules left for the driver\n")) << log.Text();
    }
    EXPECT_EQ(Stored(store, kWhite, 2), "");
    delete two.Rules.back();
    two.Rules.pop_back();
    ASSERT_EQ(store.Replace(kWhite, &two, 2), 0) << "4 in all is one driver set";
    // "all" replaces the normal table beside the white list's one rule.
    Fill(all, {{3, 1}, {3, 2}, {3, 3}, {3, 4}});
    {
        vextest::LogCapture log;
        EXPECT_EQ(store.Replace(kNormal, &all, VEX_MODULE_ALL), VEX_E_INVALIDARG);
        EXPECT_TRUE(log.Contains(" too many filter rules:5(>4)\n")) << log.Text();
    }
    EXPECT_EQ(Stored(store, kNormal, 1), "1:1,1:2,1:3") << "the refused set changed nothing";
    // Loading the white list leaves the normal table's three rules room for one.
    Fill(document, {{2, 7}, {3, 8}, {3, 9}});
    store.LoadTable(kWhite, document);
    EXPECT_EQ(Stored(store, kWhite, 2), "2:7");
    EXPECT_EQ(Stored(store, kWhite, 3), "") << "its module's rules would pass the bound";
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

    // A change noted after every push ended needs a push of its own; ticket
    // 0 always runs one.
    EXPECT_EQ(pushes.Push(pushes.NoteChange(), [&] { return ++bodies, 7; }), 7);
    EXPECT_EQ(pushes.Push(0, [&] { return ++bodies, 8; }), 8);
    EXPECT_EQ(bodies.load(), 4);
}

// Waits (30 s at most) until `done` holds.
template <class Done>
bool WaitUntil(const Done& done) {
    for (int i = 0; i < 30000 && !done(); ++i) plat::Sleep(1);
    return done();
}

// See PushSerializerTestAccess.
uint64_t Awaited(vex::PushSerializer& pushes) { return vex::PushSerializerTestAccess::Awaited(pushes); }

// A push about to start lets a caller's pending change be stored first: the
// push carries it, and the caller takes its result without a push of its
// own.  So a burst of updates leaves in one push.
TEST(PushSerializer, APendingChangeJoinsThePushAboutToStart) {
    vex::PushSerializer pushes;
    std::atomic<bool> stored{false};
    std::atomic<int> bodies{0};
    std::atomic<bool> sawTheChange{false};
    vex::PushSerializer::PendingChange pending(pushes);  // this caller is still reading its rules
    const uint64_t other = pushes.NoteChange();
    std::future<int32_t> pushed = std::async(std::launch::async, [&] {
        return pushes.Push(other, [&] {
            ++bodies;
            sawTheChange = stored.load();
            return 1;
        });
    });
    ASSERT_TRUE(WaitUntil([&] { return Awaited(pushes) == 1; })) << "the push waits for the pending change";
    EXPECT_EQ(bodies.load(), 0);
    stored = true;  // the caller's table change
    const uint64_t mine = pushes.NoteChange(&pending);
    EXPECT_EQ(pushes.Push(mine, [&] { return ++bodies, 2; }), 1) << "the push that carried the change answers";
    EXPECT_EQ(pushed.get(), 1);
    EXPECT_EQ(bodies.load(), 1);
    EXPECT_TRUE(sawTheChange.load());
}

// A caller that leaves without a change (its buffer refused) lets the
// waiting push go; pending changes that end by their scope count as well.
TEST(PushSerializer, APendingChangeThatEndsWithoutAChangeLetsThePushGo) {
    vex::PushSerializer pushes;
    std::atomic<int> bodies{0};
    auto refused = std::make_unique<vex::PushSerializer::PendingChange>(pushes);
    vex::PushSerializer::PendingChange ended(pushes);
    ended.End();
    ended.End();  // once only
    std::future<int32_t> pushed =
        std::async(std::launch::async, [&] { return pushes.Push(pushes.NoteChange(), [&] { return ++bodies, 3; }); });
    ASSERT_TRUE(WaitUntil([&] { return Awaited(pushes) == 2; })) << "both count, one has ended";
    refused.reset();
    EXPECT_EQ(pushed.get(), 3);
    EXPECT_EQ(bodies.load(), 1);
    EXPECT_EQ(Awaited(pushes), 0u);
    // With nothing pending a push does not wait.
    EXPECT_EQ(pushes.Push(pushes.NoteChange(), [&] { return ++bodies, 4; }), 4);
}

// A steady stream of callers cannot hold a push back: it waits for at most
// kPendingRounds rounds of them.  Here one change is always pending: the
// next begins just before the last one ends, once the push has moved on to
// the round of the last one (round r waits for r changes to end in all).
TEST(PushSerializer, APushWaitsForABoundedNumberOfRounds) {
    vex::PushSerializer pushes;
    std::atomic<bool> ran{false};
    auto current = std::make_unique<vex::PushSerializer::PendingChange>(pushes);
    std::future<int32_t> pushed = std::async(std::launch::async, [&] {
        return pushes.Push(pushes.NoteChange(), [&] { return ran = true, 5; });
    });
    uint64_t round = 1;
    ASSERT_TRUE(WaitUntil([&] { return Awaited(pushes) == round; }));
    while (!ran) {
        ASSERT_LE(round, uint64_t{vex::PushSerializer::kPendingRounds}) << "the push still waits after its last round";
        auto next = std::make_unique<vex::PushSerializer::PendingChange>(pushes);
        current = std::move(next);  // the last one ends
        ++round;
        ASSERT_TRUE(WaitUntil([&] { return ran.load() || Awaited(pushes) == round; }));
    }
    EXPECT_EQ(round, uint64_t{vex::PushSerializer::kPendingRounds} + 1) << "every round was waited for";
    EXPECT_EQ(pushed.get(), 5);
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
