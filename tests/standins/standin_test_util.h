// Helpers of the host base stand-in tests: they reach the stand-ins exactly
// as the library does, by module handle, export and raw slot tables.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/platform.h"
#include "support/hostbase_abi.h"

namespace standintest {

namespace hb = vex::hb;

inline const VEXWCHAR* W(const char16_t* text) { return reinterpret_cast<const VEXWCHAR*>(text); }
inline std::u16string U(const VEXWCHAR* text) {
    return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}

// One reference to an object, released when the holder goes.
class Ref {
public:
    Ref() = default;
    explicit Ref(hb::Object* object) : object_(object) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_) hb::Slots<hb::UnknownVtbl>(object_).Release(object_);
    }
    hb::Object* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    template <class Vtbl>
    const Vtbl& slots() const {
        return hb::Slots<Vtbl>(object_);
    }

private:
    hb::Object* object_ = nullptr;
};

// CreateVEXObject of a loaded module ("VEXBase.dll", ...), or null.
inline hb::CreateVEXObjectFn ModuleExport(plat::Module module) {
    return module ? reinterpret_cast<hb::CreateVEXObjectFn>(
                        plat::GetProcAddress(module, "CreateVEXObject"))
                  : nullptr;
}
inline hb::CreateVEXObjectFn ModuleExport(const char16_t* moduleFile) {
    return ModuleExport(plat::GetModuleHandle(moduleFile));
}

// The object from the module's CreateVEXObject; the result goes to *result.
inline Ref CreateFromModule(const char16_t* moduleFile, const VEX_GUID& iid,
                            VEXRESULT* result = nullptr) {
    hb::CreateVEXObjectFn create = ModuleExport(moduleFile);
    EXPECT_NE(create, nullptr) << "no CreateVEXObject in a loaded module of that name";
    if (!create) return Ref();
    hb::Object* object = nullptr;
    const VEXRESULT answer = create(&iid, &object);
    if (result) *result = answer;
    return Ref(object);
}

// The object from a component, found as the library finds it: the VEXBase
// locator maps the module id to a module handle whose export serves.
inline Ref CreateFromComponent(const char16_t* moduleId, const VEX_GUID& iid) {
    Ref locator = CreateFromModule(u"VEXBase.dll", hb::kLocator);
    if (!locator) return Ref();
    void* module = locator.slots<hb::LocatorVtbl>().FindModule(locator.get(), W(moduleId));
    hb::CreateVEXObjectFn create = ModuleExport(module);
    if (!create) return Ref();
    hb::Object* object = nullptr;
    create(&iid, &object);
    return Ref(object);
}

}  // namespace standintest
