// The control object's method table, called by index as a C caller does.
#include <gtest/gtest.h>

#include <cstring>

#include "VEXNfDrvCtrlIO.h"
#include "component/control.h"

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

const VEX_GUID kAccepted[VEX_IID_COUNT] = {
#define VEX_IID_ENTRY(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}},
    VEX_IID_LIST(VEX_IID_ENTRY)
#undef VEX_IID_ENTRY
};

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
    EXPECT_EQ(object_.ReferenceCount(), 9u);
    for (int byte = 0; byte < 16; ++byte) {
        VEX_GUID other = kAccepted[4];
        reinterpret_cast<unsigned char*>(&other)[byte] ^= 0x01;
        void* out = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(qi(self_, &other, &out), static_cast<VEXRESULT>(0x80004002)) << "byte " << byte;
        EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
    }
    EXPECT_EQ(object_.ReferenceCount(), 9u);
}

TEST_F(ControlTest, ReservedSlotsAnswerTheirFixedResults) {
    const VEXRESULT kNotImpl = static_cast<VEXRESULT>(0x80004001);
    struct Case {
        int slot;
        int args;
        VEXRESULT expected;
    } cases[] = {{12, 3, kNotImpl}, {13, 1, kNotImpl}, {14, 0, kNotImpl}, {23, 4, kNotImpl},
                 {24, 4, kNotImpl}, {25, 0, kNotImpl}, {31, 0, 0},        {32, 2, kNotImpl},
                 {33, 2, kNotImpl}, {35, 3, kNotImpl}, {36, 3, kNotImpl}};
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
    EXPECT_EQ(set(self_, nullptr), static_cast<VEXRESULT>(0x80070057));
    EXPECT_EQ(object_.CurrentModuleName(), u"arp.module");
}

}  // namespace
