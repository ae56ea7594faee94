// VEXBase.win32: the function lookup.
#include "module_export.h"
#include "platform/platform.h"

namespace {

using vex::hbstandin::Factory;
namespace hb = vex::hb;
namespace hbs = vex::hbstandin;

void VEXAPI Unused(hb::Object* self) {}

// Slot 4 (library wide name, function narrow name): the function's address
// in that library when the library is loaded in the process or can be
// loaded by that name; else null.  The platform layer maps a Windows file
// name to its POSIX form ("X.dll" -> "X.so"), so a Windows system library
// such as "Advapi32.dll" gives null on POSIX.
void* VEXAPI Lookup(hb::Object* self, const VEXWCHAR* library, const char* function) {
    return hbs::GuardedPointer([&]() -> void* {
        if (!library || !*library || !function) return nullptr;
        const std::u16string name = hbs::WideText(library);
        plat::Module module = plat::GetModuleHandle(name);
        if (!module) module = plat::LoadLibrary(name);
        return module ? plat::GetProcAddress(module, function) : nullptr;
    });
}
constexpr hb::FunctionLookupVtbl kLookupSlots = {hbs::kUnknownSlots, Unused, Lookup};

// The lookup holds no state: one object serves the process.
hb::Object* CreateFunctionLookup(const VEX_GUID& iid) {
    static hbs::ObjectBase lookup{{&kLookupSlots}, {1}, &hb::kFunctionLookup, nullptr};
    return hbs::ShareSingleton(lookup);
}

constexpr Factory kObjects[] = {
    {&hb::kFunctionLookup, CreateFunctionLookup},
};

}  // namespace

VEX_STANDIN_MODULE_EXPORT(kObjects)
VEX_STANDIN_MODULE_MARKER(VexStandinMarkerVEXBaseWin32)
