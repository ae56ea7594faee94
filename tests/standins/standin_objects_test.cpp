// The host base stand-ins' objects: which module serves which identifier,
// reference counting, QueryInterface, the locator, the memory service and
// the function lookup.
#include <cstring>
#include <string>
#include <vector>

#include "standin_test_util.h"

namespace standintest {
namespace {

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
VEX_GUID ParseGuid(const std::string& text) {
    std::string hex;
    // Keeping only the hex digits drops braces and hyphens, so the fields below start at fixed
    // offsets: 0, 8, 12 and 16.
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    EXPECT_EQ(hex.size(), 32u) << text;
    auto field = [&](size_t at, size_t digits) {
        return static_cast<uint32_t>(std::stoul(hex.substr(at, digits), nullptr, 16));
    };
    VEX_GUID guid{};
    guid.Data1 = field(0, 8);
    guid.Data2 = static_cast<uint16_t>(field(8, 4));
    guid.Data3 = static_cast<uint16_t>(field(12, 4));
    // The last 16 digits are read as single bytes in written order. For
    // {62C4D866-AC50-4A39-B2EC-CA50E5AC94CD} Data1 is 0x62C4D866, Data2 0xAC50, Data3 0x4A39, and
    // Data4 starts with B2 (digits 16 and 17) and EC (18 and 19).
    for (size_t i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
    return guid;
}

// A row drives three of the tests below. The identifier is kept as a pointer because create and
// QueryInterface take one, and because a row can then be recognised by the constant's address.
struct Served {
    const char* text;      // the identifier as the host base library documents it
    const VEX_GUID* iid;   // the constant this library uses
    const char16_t* module;
};

const Served kServed[] = {
    {"{62C4D866-AC50-4A39-B2EC-CA50E5AC94CD}", &hb::kLocator, u"VEXBase.dll"},
    {"{DCBDC082-7349-4FB8-8850-3504CB477C72}", &hb::kBaseObject2, u"VEXBase.dll"},
    {"{52203844-735C-447B-ACBC-73456337672C}", &hb::kBaseObject3, u"VEXBase.dll"},
    {"{FC588690-8589-4EDA-BBB4-2E41964CB580}", &hb::kBaseObject4, u"VEXBase.dll"},
    {"{AA40D0F0-0DF8-4E97-B142-9DEF8DA7EEF6}", &hb::kTextConverter, u"VEXBase.dll"},
    {"{BE29AE26-D1F3-4E58-843D-5D0A485DFE24}", &hb::kPathService, u"VEXBase.dll"},
    {"{68F7E655-0361-40B6-8846-F140043AA417}", &hb::kLogSink, u"VEXBase.dll"},
    {"{33FFD801-4849-4802-A5DA-5BB729F1A060}", &hb::kMemory, u"VEXBase.dll"},
    {"{7622305B-ACFF-44AE-9540-7001D9C3AEB6}", &hb::kCommonConfig, u"VEXBase.dll"},
    {"{427FB576-CFB6-4786-940D-E1D00E5521BA}", &hb::kCorvaneRoot, u"Corvane.dll"},
    {"{6A198EE5-9DFB-49AC-AE5E-5312ADAFF77B}", &hb::kCorvaneObject, u"Corvane.dll"},
    {"{F73595D8-C098-4549-ADF9-8042F87AF339}", &hb::kFunctionLookup, u"VEXBase.win32.dll"},
};

// A module named in kServed must stand here too, or its rows would be tested for refusal alone.
const char16_t* const kModules[] = {u"VEXBase.dll", u"Corvane.dll", u"VEXBase.win32.dll"};

// An identifier that matches no row of kServed, for the refusal paths.
constexpr VEX_GUID kForeign = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(HostBaseStandins, IdentifiersAreTheDocumentedOnes) {
    for (const Served& s : kServed)
        EXPECT_TRUE(hb::SameGuid(ParseGuid(s.text), *s.iid)) << s.text;
}

TEST(HostBaseStandins, EachModuleServesItsIdentifiersOnly) {
    // Three modules against twelve rows give 36 calls: 12 must succeed and 24 must be refused.
    for (const char16_t* module : kModules) {
        for (const Served& s : kServed) {
            hb::CreateVEXObjectFn create = ModuleExport(module);
            ASSERT_NE(create, nullptr);
            // A non-null start value shows whether a refused call really writes null; starting
            // from null, an untouched pointer would pass.
            hb::Object* object = reinterpret_cast<hb::Object*>(0x1);  // poisoned
            const VEXRESULT result = create(s.iid, &object);
            Ref held(object);
            if (std::u16string(module) == s.module) {
                EXPECT_EQ(result, VEX_S_OK) << s.text;
                EXPECT_NE(object, nullptr) << s.text;
            } else {
                EXPECT_EQ(result, VEX_E_NOINTERFACE) << s.text;
                EXPECT_EQ(object, nullptr) << s.text;
            }
        }
    }
}

TEST(HostBaseStandins, UnknownIdentifierAndNullArguments) {
    for (const char16_t* module : kModules) {
        hb::CreateVEXObjectFn create = ModuleExport(module);
        ASSERT_NE(create, nullptr);
        hb::Object* object = reinterpret_cast<hb::Object*>(0x1);
        EXPECT_EQ(create(&kForeign, &object), VEX_E_NOINTERFACE);
        EXPECT_EQ(object, nullptr);
        // The call above cleared the pointer, so it is poisoned again; the null seen next then
        // comes from the invalid-argument path.
        object = reinterpret_cast<hb::Object*>(0x1);
        EXPECT_EQ(create(nullptr, &object), VEX_E_INVALIDARG);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(create(&hb::kLocator, nullptr), VEX_E_INVALIDARG);
    }
}

TEST(HostBaseStandins, QueryInterfaceAcceptsOnlyTheOwnIdentifier) {
    for (const Served& s : kServed) {
        Ref object = CreateFromModule(s.module, *s.iid);
        ASSERT_TRUE(object) << s.text;
        const auto& unknown = object.slots<hb::UnknownVtbl>();
        void* same = nullptr;
        ASSERT_EQ(unknown.QueryInterface(object.get(), s.iid, &same), VEX_S_OK) << s.text;
        EXPECT_EQ(same, object.get());
        unknown.Release(object.get());  // the reference QueryInterface added

        void* other = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(unknown.QueryInterface(object.get(), &kForeign, &other), VEX_E_NOINTERFACE);
        EXPECT_EQ(other, nullptr);
        // A served identifier that differs from the object's own: kMemory for the locator,
        // kLocator for the rest. It shows that an object refuses even an identifier the host base
        // knows, not just a foreign one.
        const VEX_GUID& neighbour = s.iid == &hb::kLocator ? hb::kMemory : hb::kLocator;
        EXPECT_EQ(unknown.QueryInterface(object.get(), &neighbour, &other), VEX_E_NOINTERFACE);
        EXPECT_EQ(unknown.QueryInterface(object.get(), s.iid, nullptr), VEX_E_INVALIDARG);
    }
}

TEST(HostBaseStandins, ReferenceCountsFollowAddRefAndRelease) {
    // A heap object counts from 1 and is gone at 0 (the sanitizer build
    // checks the freeing); the singletons keep a reference of their own.
    Ref locator = CreateFromModule(u"VEXBase.dll", hb::kLocator);
    ASSERT_TRUE(locator);
    const auto& unknown = locator.slots<hb::UnknownVtbl>();
    EXPECT_EQ(unknown.AddRef(locator.get()), 2u);
    EXPECT_EQ(unknown.AddRef(locator.get()), 3u);
    EXPECT_EQ(unknown.Release(locator.get()), 2u);
    // The creation reference is still held here; the Ref destructor takes the count from 1 to 0.
    EXPECT_EQ(unknown.Release(locator.get()), 1u);

    Ref first = CreateFromModule(u"VEXBase.dll", hb::kTextConverter);
    Ref second = CreateFromModule(u"VEXBase.dll", hb::kTextConverter);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first.get(), second.get()) << "the converter is one object per process";
    const uint32_t count = unknown.AddRef(first.get());
    // first and second hold a reference each and AddRef adds one, so 3 is the least possible. The
    // singleton's own reference and other holders may raise it, hence no exact number.
    EXPECT_GE(count, 3u);
    EXPECT_EQ(unknown.Release(first.get()), count - 1);
}

TEST(HostBaseStandins, LocatorMapsModuleIdsToModuleHandles) {
    Ref locator = CreateFromModule(u"VEXBase.dll", hb::kLocator);
    ASSERT_TRUE(locator);
    const auto find = [&](const char16_t* id) {
        // Null is passed through as null, so that FindModule itself has to deal with it.
        return locator.slots<hb::LocatorVtbl>().FindModule(locator.get(), id ? W(id) : nullptr);
    };
    void* base = plat::GetModuleHandle(u"VEXBase.dll");
    void* corvane = plat::GetModuleHandle(u"Corvane.dll");
    ASSERT_NE(base, nullptr);
    ASSERT_NE(corvane, nullptr);
    // If both handles were equal, the mapping checks below could not tell a right answer from a
    // wrong one.
    EXPECT_NE(base, corvane);
    EXPECT_EQ(find(u"module.base"), base);
    // Two ids may share a module: this one leads to the same handle as module.base.
    EXPECT_EQ(find(u"module.commonconfig"), base);
    EXPECT_EQ(find(u"module.corvane"), corvane);
    // Ids match exactly: other case, a trailing space and empty text find nothing.
    for (const char16_t* unknown : {u"module.unknown", u"Module.Base", u"module.base ", u""})
        EXPECT_EQ(find(unknown), nullptr);
    EXPECT_EQ(find(nullptr), nullptr);
}

TEST(HostBaseStandins, ComponentsServeTheirObjects) {
    const struct {
        const char16_t* component;
        const VEX_GUID* iid;
    } kCases[] = {
        {u"module.base", &hb::kPathService},       {u"module.base", &hb::kLogSink},
        {u"module.base", &hb::kMemory},            {u"module.base", &hb::kTextConverter},
        {u"module.commonconfig", &hb::kCommonConfig}, {u"module.corvane", &hb::kCorvaneObject},
    };
    for (const auto& c : kCases) {
        // Goes the full way through the locator, so a wrong mapping shows up as a missing object.
        Ref object = CreateFromComponent(c.component, *c.iid);
        ASSERT_TRUE(object);
        void* same = nullptr;
        EXPECT_EQ(object.slots<hb::UnknownVtbl>().QueryInterface(object.get(), c.iid, &same),
                  VEX_S_OK);
        object.slots<hb::UnknownVtbl>().Release(object.get());
    }
}

TEST(HostBaseStandins, MemoryServiceGivesDistinctWritableBlocks) {
    Ref memory = CreateFromComponent(u"module.base", hb::kMemory);
    ASSERT_TRUE(memory);
    const auto& slots = memory.slots<hb::MemoryVtbl>();
    std::vector<void*> blocks;
    // The sizes run from 0 to 1 MiB (1 << 20 = 1048576 bytes). A request for 0 bytes must still
    // give a non-null block of its own, which plain malloc(0) does not promise.
    for (uint32_t bytes : {0u, 1u, 7u, 4096u, 1u << 20}) {
        void* block = slots.Alloc(memory.get(), bytes);
        ASSERT_NE(block, nullptr) << bytes;
        std::memset(block, 0xA5, bytes);
        // The earlier blocks are still allocated at this point; a freed address could be handed
        // out again and look like a duplicate.
        for (void* other : blocks) EXPECT_NE(block, other);
        blocks.push_back(block);
    }
    for (void* block : blocks) slots.Free(memory.get(), block);
    // Freeing null has to be accepted, as with free().
    slots.Free(memory.get(), nullptr);
}

TEST(HostBaseStandins, FunctionLookupFindsExportsOfLoadedLibraries) {
    Ref lookup = CreateFromModule(u"VEXBase.win32.dll", hb::kFunctionLookup);
    ASSERT_TRUE(lookup);
    const auto find = [&](const char16_t* library, const char* function) {
        return lookup.slots<hb::FunctionLookupVtbl>().Lookup(lookup.get(),
                                                             library ? W(library) : nullptr,
                                                             function);
    };
    // The expected address comes straight from the platform, not from the service, so the two ways
    // are checked against each other.
    void* expected = plat::GetProcAddress(plat::GetModuleHandle(u"Corvane.dll"), "CreateVEXObject");
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(find(u"Corvane.dll", "CreateVEXObject"), expected);
    EXPECT_EQ(find(u"Corvane.dll", "NoSuchFunction"), nullptr);
    EXPECT_EQ(find(u"NoSuchLibrary.dll", "RegDeleteKeyExW"), nullptr);
    // Empty and null library names find nothing, even for a function that is exported elsewhere;
    // they do not stand for the running program.
    EXPECT_EQ(find(u"", "CreateVEXObject"), nullptr);
    EXPECT_EQ(find(nullptr, "CreateVEXObject"), nullptr);
    EXPECT_EQ(find(u"Corvane.dll", nullptr), nullptr);
}

}  // namespace
}  // namespace standintest
