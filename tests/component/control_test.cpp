// The control object's method table, called by index as a C caller does.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <regex>
#include <stdexcept>

#include "VEXNfDrvCtrlIO.h"
#include "component/control.h"
#include "component/guarded.h"
#include "net_double.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "rules/filter_rule.h"
#include "support/test_env.h"
#include "store_access.h"

namespace vex {
// The reference count, which AddRef and Release (constant answers) never show.
struct BwCtrlImpTestAccess {
    static uint32_t ReferenceCount(const BwCtrlImp& object) { return object.refCount_.load(); }
};
}  // namespace vex

namespace {

using Fn0 = VEXRESULT(VEXAPI*)(IBwCtrl*);
using Fn1 = VEXRESULT(VEXAPI*)(IBwCtrl*, uint32_t);
using Fn2 = VEXRESULT(VEXAPI*)(IBwCtrl*, uint32_t, uint32_t);
using Fn3 = VEXRESULT(VEXAPI*)(IBwCtrl*, uint32_t, uint32_t, uint32_t);
using Fn4 = VEXRESULT(VEXAPI*)(IBwCtrl*, uint32_t, uint32_t, uint32_t, uint32_t);

void* Slot(IBwCtrl* object, int index) {
    void* const* table = *reinterpret_cast<void* const* const*>(object);
    return table[index];
}

const VEX_GUID kAccepted[VEX_IID_COUNT] = {VEX_IID_LIST(VEX_IID_INITIALIZER)};

class ControlTest : public ::testing::Test {
protected:
    vex::BwCtrlImp object_;
    IBwCtrl* self_ = object_.Interface();
};

TEST_F(ControlTest, FirstWordPointsToTheMethodTable) {
    EXPECT_EQ(static_cast<void*>(self_), static_cast<void*>(&object_));
    EXPECT_EQ(self_->lpVtbl, &vex::ControlVtbl());
    EXPECT_EQ(sizeof(IBwCtrlVtbl), 37 * sizeof(void*));
    for (int i = 0; i < VEX_SLOT_COUNT; ++i) EXPECT_NE(Slot(self_, i), nullptr) << "slot " << i;
}

TEST_F(ControlTest, AddRefAndReleaseAreConstant) {
    using CountFn = uint32_t(VEXAPI*)(IBwCtrl*);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(reinterpret_cast<CountFn>(Slot(self_, 0))(self_), 2u);
        EXPECT_EQ(reinterpret_cast<CountFn>(Slot(self_, 1))(self_), 1u);
    }
    // Still answers after any number of releases.
    EXPECT_EQ(reinterpret_cast<Fn0>(Slot(self_, 31))(self_), 0);
}

TEST_F(ControlTest, QueryInterfaceAcceptsTheNineIdentifiersOnly) {
    using QiFn = VEXRESULT(VEXAPI*)(IBwCtrl*, const VEX_GUID*, void**);
    auto qi = reinterpret_cast<QiFn>(Slot(self_, 2));
    for (const VEX_GUID& iid : kAccepted) {
        void* out = nullptr;
        EXPECT_EQ(qi(self_, &iid, &out), 0);
        EXPECT_EQ(out, static_cast<void*>(self_));
    }
    EXPECT_EQ(vex::BwCtrlImpTestAccess::ReferenceCount(object_), 9u);
    for (int byte = 0; byte < 16; ++byte) {
        VEX_GUID other = kAccepted[4];
        reinterpret_cast<unsigned char*>(&other)[byte] ^= 0x01;
        void* out = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(qi(self_, &other, &out), VEX_E_NOINTERFACE) << "byte " << byte;
        EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
    }
    EXPECT_EQ(vex::BwCtrlImpTestAccess::ReferenceCount(object_), 9u);
}

TEST_F(ControlTest, ReservedSlotsAnswerTheirFixedResults) {
    struct Case {
        int slot;
        int args;
        VEXRESULT expected;
    } cases[] = {{12, 3, VEX_E_NOTIMPL}, {13, 1, VEX_E_NOTIMPL}, {14, 0, VEX_E_NOTIMPL},
                 {23, 4, VEX_E_NOTIMPL}, {24, 4, VEX_E_NOTIMPL}, {25, 0, VEX_E_NOTIMPL},
                 {31, 0, VEX_S_OK},      {32, 2, VEX_E_NOTIMPL}, {33, 2, VEX_E_NOTIMPL},
                 {35, 3, VEX_E_NOTIMPL}, {36, 3, VEX_E_NOTIMPL}};
    object_.SetModuleName(u"fw.module");
    for (const Case& c : cases) {
        void* slot = Slot(self_, c.slot);
        VEXRESULT r = 0;
        switch (c.args) {
        case 0: r = reinterpret_cast<Fn0>(slot)(self_); break;
        case 1: r = reinterpret_cast<Fn1>(slot)(self_, 0xFFFFFFFF); break;
        case 2: r = reinterpret_cast<Fn2>(slot)(self_, 1, 0xDEADBEEF); break;
        case 3: r = reinterpret_cast<Fn3>(slot)(self_, 0, 7, 0xFFFFFFFF); break;
        case 4: r = reinterpret_cast<Fn4>(slot)(self_, 1, 2, 3, 4); break;
        }
        EXPECT_EQ(r, c.expected) << "slot " << c.slot;
    }
    EXPECT_EQ(object_.CurrentModuleName(), u"fw.module");
}

TEST_F(ControlTest, SetModuleNameKeepsTheLastNameAndRefusesNull) {
    using NameFn = VEXRESULT(VEXAPI*)(IBwCtrl*, const VEXWCHAR*);
    auto set = reinterpret_cast<NameFn>(Slot(self_, 20));
    EXPECT_EQ(set(self_, reinterpret_cast<const VEXWCHAR*>(u"fw.module")), 0);
    EXPECT_EQ(set(self_, reinterpret_cast<const VEXWCHAR*>(u"arp.module")), 0);
    EXPECT_EQ(object_.CurrentModuleName(), u"arp.module");
    EXPECT_EQ(set(self_, nullptr), VEX_E_INVALIDARG);
    EXPECT_EQ(object_.CurrentModuleName(), u"arp.module");
}

}  // namespace

namespace {

TEST(ControlState, RuleTablesHoldOneEmptySetPerModuleAndAreReleasedByDestroy) {
    vex::BwCtrlImp object;
    for (vex::RuleTableKind kind : {vex::RuleTableKind::kNormal, vex::RuleTableKind::kWhiteList}) {
        vextest::WithTable(object.Store(), kind, [](vex::RuleTable& table) {
            ASSERT_EQ(table.size(), 23u);
            for (uint32_t id : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 240u, 255u}) {
                ASSERT_EQ(table.count(id), 1u) << id;
                const vex::RuleArray& rules = *table.at(id);
                EXPECT_EQ(rules.Version, 2u);
                EXPECT_EQ(rules.Reserved[0], 0u);
                EXPECT_EQ(rules.Reserved[1], 0u);
                EXPECT_TRUE(rules.Rules.empty());
            }
        });
    }
    vextest::WithTable(object.Store(), vex::RuleTableKind::kNormal,
                             [](vex::RuleTable& table) { table[1]->Rules.push_back(vex::NewFilterRule()); });
    EXPECT_EQ(object.Interface()->lpVtbl->Destroy(object.Interface(), 1), object.Interface());
    for (vex::RuleTableKind kind : {vex::RuleTableKind::kNormal, vex::RuleTableKind::kWhiteList})
        EXPECT_TRUE(vextest::WithTable(object.Store(), kind, [](vex::RuleTable& table) { return table.empty(); }));
    EXPECT_EQ(object.Interface()->lpVtbl->Destroy(object.Interface(), 0), object.Interface()) << "only once";
}

}  // namespace

namespace {

// Every slot, by index, with arguments of its width, as a C caller calls it.
// No driver is reachable here (the installer is told to fail), so the
// driver slots report failure (slot 11's push among them); without a
// current module name slot 21 refuses; slot 22 records a notifier; a
// missing module configuration file changes nothing; the super rules do not
// fit 256 bytes; without a console configuration file the console hosts
// report says so; a module's stored rules read back as an empty set; the
// cache paths lie beside the module file and loading a folder without cache
// files reports the missing white-list file; slot 27 tears the object down
// last.
TEST(ControlSlots, EverySlotAnswersByIndex) {
    plat::SetEnv("VEXNFCTRL_RESULT", "0x80004005");
    vextest::NetworkDouble network("host fw.module\n");  // slot 19's console host: no answer, no waiting
    const std::string folder = vextest::ProductDir() + "/slots";
    vex::BwCtrlImp object([&] { return plat::Utf8ToUtf16(folder + "/VEXNfDrvCtrlIO.dll"); });
    IBwCtrl* self = object.Interface();
    const VEXWCHAR* fw = reinterpret_cast<const VEXWCHAR*>(u"fw.module");
    uint8_t buffer[256] = {};
    uint32_t count = 0;
    uint32_t length = 0;
    VEX_SUPER_BLOCK super{};
    VEXWCHAR path[VEX_MAX_PATH] = {};
    VEXWCHAR hosts[VEX_MAX_PATH] = {};
    uint64_t value64 = 0;
    uint32_t value = 0;

    // Each slot is called through the type its place in the table has in
    // the header, as a C caller compiled against it does.
    auto at = [&](int index) { return Slot(self, index); };
#define VEX_SLOT(index, name) reinterpret_cast<decltype(IBwCtrlVtbl::name)>(at(index))
    struct Case {
        int slot;
        VEXRESULT got;
        VEXRESULT want;
    } cases[] = {
        {3, VEX_SLOT(3, InstallNetFwDriver)(self), VEX_E_FAIL},
        {4, VEX_SLOT(4, UninstallNetFwDriver)(self, 0), VEX_E_FAIL},
        {5, VEX_SLOT(5, GetDriverValue64)(self, &value64), VEX_E_FAIL},
        {6, VEX_SLOT(6, SetDriverValue)(self, 7), VEX_E_FAIL},
        {7, VEX_SLOT(7, GetDriverValue)(self, &value), VEX_E_FAIL},
        {8, VEX_SLOT(8, SetSuperBlock)(self, &super), VEX_E_FAIL},
        {9, VEX_SLOT(9, GetSuperBlock)(self, &super), VEX_E_FAIL},
        {10, VEX_SLOT(10, SetDriverValue2)(self, 7), VEX_E_FAIL},
        {11, VEX_SLOT(11, SetNamedModuleRules)(self, buffer, 0, fw), VEX_E_FAIL},
        {15, VEX_SLOT(15, UpdateNetFwDriver)(self), VEX_E_FAIL},
        {16, VEX_SLOT(16, LoadModuleConfig)(self, fw), VEX_S_OK},
        {17, VEX_SLOT(17, GetConfigSuperRules)(self, &super, buffer, sizeof buffer, &count), VEX_E_SUPER_TOO_SMALL},
        {18, VEX_SLOT(18, GetDriverModuleRules)(self, buffer, sizeof buffer, &count, fw), VEX_E_FAIL},
        {19, VEX_SLOT(19, GetSuperRules)(self, fw, &super, buffer, sizeof buffer, &count), VEX_E_SUPER_TOO_SMALL},
        {21, VEX_SLOT(21, SetModuleRules)(self, buffer, 0, 0, 0), VEX_E_INVALIDARG},
        {22, VEX_SLOT(22, RegisterRuleNotifier)(self, buffer, 0, fw, 0), VEX_S_OK},
        {26, VEX_SLOT(26, GetModuleRules)(self, buffer, sizeof buffer, &count, fw, 0), VEX_S_OK},
        {28, VEX_SLOT(28, GetRulesCachePath)(self, path), VEX_S_OK},
        {29, VEX_SLOT(29, GetWhiteListCachePath)(self, path), VEX_S_OK},
        {30, VEX_SLOT(30, LoadRulesCache)(self), VEX_E_INVALIDARG},
        {34, VEX_SLOT(34, GetConsoleHosts)(self, hosts, VEX_MAX_PATH, &length), VEX_E_FAIL},
    };
    plat::SetEnv("VEXNFCTRL_RESULT", "");
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << "slot " << c.slot;
    EXPECT_EQ(object.Device().Handle(), plat::kInvalidDevice);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(path)),
              plat::Utf8ToUtf16(folder + "/nf_white_list_cache"))
        << "slot 29 wrote last";

    EXPECT_EQ(object.Notifier().Registrations().size(), 1u) << "slot 22 recorded its notifier";

    // The scalar deleting destructor: on i686 Windows __thiscall.
    EXPECT_EQ(VEX_SLOT(27, Destroy)(self, 1), self);
#undef VEX_SLOT
    EXPECT_EQ(count, 16u) << "slot 26 wrote an empty RuleBuffer";
    EXPECT_TRUE(object.Notifier().Registrations().empty()) << "slot 27 freed the registrations";
    EXPECT_TRUE(vextest::WithTable(object.Store(), vex::RuleTableKind::kNormal, [](vex::RuleTable& t) { return t.empty(); }))
        << "slot 27 released the rule state";
}

}  // namespace

namespace {

// What every slot and export runs in: a result passes through; anything
// thrown is logged at error level with the entry point's name and becomes
// 0x80004005.
TEST(Guarded, CaughtExceptionsAreLoggedAndBecomeFail) {
    struct Case {
        const char* name;
        int32_t (*body)();
    } cases[] = {
        {"bad_alloc", [] () -> int32_t { throw std::bad_alloc(); }},
        {"runtime_error", [] () -> int32_t { throw std::runtime_error("no"); }},
        {"int", [] () -> int32_t { throw 7; }},
    };
    for (const Case& c : cases) {
        vextest::LogCapture log;
        EXPECT_EQ(vex::Guarded(u"SomeExport", c.body), VEX_E_FAIL) << c.name;
        EXPECT_TRUE(std::regex_search(log.Text(), std::regex(" 35 [0-9]+ exception in SomeExport\n"))) << log.Text();
    }
    vextest::LogCapture log;
    EXPECT_EQ(vex::Guarded(u"SomeExport", [] { return int32_t{1}; }), 1);
    EXPECT_FALSE(log.Contains("exception")) << log.Text();
}

}  // namespace

extern "C" int vex_c_caller_check(IBwCtrl* object);

namespace {

TEST(ControlSlots, CallableFromC) {
    vex::BwCtrlImp object;
    EXPECT_EQ(vex_c_caller_check(object.Interface()), 0);
    EXPECT_EQ(object.CurrentModuleName(), u"nd.module");
}

}  // namespace
