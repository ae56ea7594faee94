// The super module's white list in the store, without a driver: what the
// super module's rules become when it sets them, and what slot 11 rebuilds,
// caches and tries to push.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "component/control.h"
#include "console_test_util.h"
#include "store_test_util.h"

namespace {

using storetest::Stored;
constexpr auto kNormal = vex::RuleTableKind::kNormal;
constexpr auto kWhite = vex::RuleTableKind::kWhiteList;

// One edge with port 443, which becomes one rule of the rebuilt white list (5:3 below).
const char kEdgeList[] =
    "[{\"edge\":{\"value\":\"10.0.0.1\"},\"port\":{\"value\":\"443\"},\"priority\":\"normal\"}]";
// An address without a port; after the edge list it yields one more rule, 5:4.
const char kWhiteList[] = "[{\"type\":\"0\",\"remote_address\":\"10.1.1.1\"}]";

// Calls the control object through its function table, as a client would. With every push failing,
// a result code says little about how far a call got, so the tests also look at the tables, the
// log and cached_.
class SuperModule : public consoletest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        plat::SetEnv("VEXNFCTRL_RESULT", "0x80004005");  // no driver: every push fails
        // Stands in for the cache writer: it records module and flags and reports success, so a
        // test sees what would be saved.
        object_.Rules().SetCache([this](uint32_t module, uint32_t flags) {
            cached_.push_back({module, flags});
            return 0;
        });
    }
    void TearDown() override {
        // The environment outlives the fixture, so the forced failure is cleared for later tests.
        plat::SetEnv("VEXNFCTRL_RESULT", "");
        ConsoleTest::TearDown();
    }

    // SetModuleRules takes no module name, so the name has to be set first. The bytes are copied
    // because the slot takes a non-const pointer.
    int32_t SetAsSuper(const std::vector<uint8_t>& bytes, uint32_t kind, uint32_t flags) {
        vt_->SetModuleName(self_, reinterpret_cast<const VEXWCHAR*>(u"super.module"));
        std::vector<uint8_t> copy = bytes;
        return vt_->SetModuleRules(self_, copy.data(), static_cast<uint32_t>(copy.size()), kind, flags);
    }
    int32_t Named(const char16_t* module, std::vector<uint8_t> bytes) {
        return vt_->SetNamedModuleRules(self_, bytes.empty() ? nullptr : bytes.data(),
                                        static_cast<uint32_t>(bytes.size()), reinterpret_cast<const VEXWCHAR*>(module));
    }
    // "none" means the table has no entry for the module, "" an entry without rules. The tests
    // expect "", so the entry exists even when nothing was set.
    std::string White(uint32_t module) { return Stored(object_.Store(), kWhite, module); }
    std::string Normal(uint32_t module) { return Stored(object_.Store(), kNormal, module); }

    // The order of these members matters: self_ is initialised from object_, and vt_ from self_.
    vex::BwCtrlImp object_;
    IBwCtrl* self_ = object_.Interface();
    const IBwCtrlVtbl* vt_ = self_->lpVtbl;
    std::vector<std::pair<uint32_t, uint32_t>> cached_;
};

TEST_F(SuperModule, ItsRulesCarryTheConsoleWhiteListAndADuplicateOnce) {
    consoletest::WriteConsoleFile("[info]\nsev=10.0.0.1:443\n");
    vextest::LogCapture log;
    EXPECT_EQ(SetAsSuper(storetest::Buffer({{5, 1}, {5, 1}}), 0, VEX_RULE_FLAG_CACHE), VEX_E_FAIL)
        << "stored, but no driver to push to";
    // The caller's rule once, then the DNS rule, the exception rule and the
    // console rule, numbered after the two rules handed in.
    EXPECT_EQ(White(5), "5:1,5:4,5:3,5:5");
    EXPECT_EQ(Normal(5), "") << "the super module's rules are white-list rules whatever the kind";
    EXPECT_FALSE(log.Contains("super rules must set in white list")) << log.Text();
    // The rules are cached although the push failed, and the white-list flag is added to the
    // caller's flags.
    EXPECT_EQ(cached_, (std::vector<std::pair<uint32_t, uint32_t>>{{5, VEX_RULE_FLAG_CACHE | VEX_RULE_FLAG_WHITELIST}}));
}

TEST_F(SuperModule, WithoutTheBaseWhiteListNothingIsSet) {
    vextest::LogCapture log;
    EXPECT_EQ(SetAsSuper(storetest::Buffer({{5, 1}}), 2, VEX_RULE_FLAG_CACHE), VEX_E_FAIL);
    // A failed push gives VEX_E_FAIL too, so the log line, the empty table and the empty cache
    // tell that the call stopped earlier.
    EXPECT_TRUE(log.Contains("append base white list error")) << log.Text();
    EXPECT_EQ(White(5), "");
    EXPECT_TRUE(cached_.empty());
}

TEST_F(SuperModule, SlotElevenForTheSuperModuleRebuildsPushesAndCaches) {
    consoletest::WriteCommonConfig(kEdgeList, kWhiteList);
    vextest::LogCapture log;
    std::vector<uint8_t> ignored = storetest::Buffer({{1, 9}});
    EXPECT_EQ(Named(u"super.module", ignored), VEX_E_NOTIMPL);
    // The configured policy: DNS, exception, 10.0.0.1 with port 443, then
    // 10.1.1.1 with any port.
    EXPECT_EQ(White(5), "5:2,5:1,5:3,5:4");
    EXPECT_EQ(Normal(1), "") << "the buffer is not read";
    EXPECT_TRUE(log.Contains("set default white list error")) << "the push was tried: " << log.Text();
    // Slot 11 takes no flags, so the white-list flag stands alone here.
    EXPECT_EQ(cached_, (std::vector<std::pair<uint32_t, uint32_t>>{{5, VEX_RULE_FLAG_WHITELIST}}));
}

TEST_F(SuperModule, SlotElevenForAnotherModuleRebuildsThenSetsItsNormalRules) {
    consoletest::WriteCommonConfig(kEdgeList, "");
    EXPECT_EQ(Named(u"fw.module", storetest::Buffer({{1, 1}, {0, 2}})), VEX_E_FAIL) << "no driver";
    // The second rule came in with MID 0 and is stored under the named module's id, 1.
    EXPECT_EQ(Normal(1), "1:1,1:2");
    EXPECT_EQ(White(1), "");
    EXPECT_EQ(White(5), "5:2,5:1,5:3") << "the edge list alone, the access white list being empty";
    EXPECT_TRUE(cached_.empty()) << "nothing is cached";

    EXPECT_EQ(Named(u"nothing.module", storetest::Buffer({{1, 3}})), VEX_E_INVALIDARG);
    // A refused name leaves the earlier rules as they were: 1:3 was not added.
    EXPECT_EQ(Normal(1), "1:1,1:2");
}

TEST_F(SuperModule, TheTotalWhiteListReplacesTheLastOne) {
    consoletest::WriteCommonConfig(kEdgeList, kWhiteList);
    EXPECT_EQ(object_.Rules().UpdateTotalWhiteList(), 0);
    EXPECT_EQ(White(5), "5:2,5:1,5:3,5:4");
    // Takes away both configured lists; the next line makes the network fail as well.
    consoletest::WriteCommonConfig(nullptr, nullptr);
    Network("fail 5\n");
    EXPECT_EQ(object_.Rules().UpdateTotalWhiteList(), 0);
    // The DNS and exception rules (5:2, 5:1) go too, so the old set is replaced as a whole, not
    // merged.
    EXPECT_EQ(White(5), "") << "no policy, no network: an empty white list";
}

}  // namespace
