// _Compatible_RegDeleteKeyExW: RegDeleteKeyExW of Advapi32.dll, found
// through the host base library's function lookup (once per process).
#include "component/factory.h"
#include "platform/sync.h"
#include "support/hostbase.h"

namespace vex {

int32_t CompatibleRegDeleteKeyExW(void* key, const VEXWCHAR* subKey, uint32_t access, uint32_t reserved) {
    static plat::OnceFlag once;
    static hb::Object* lookup = nullptr;
    // The lookup object is created once and kept for the life of the process; a null result is
    // kept too, so later calls fail at the next line without another try.
    plat::CallOnce(once, [] { lookup = host::CreateModuleObject(u"VEXBase.win32.dll", hb::kFunctionLookup); });
    if (!lookup) return static_cast<int32_t>(plat::kErrorProcNotFound);
    using RegDeleteKeyExWFn = int32_t(VEXAPI*)(void*, const VEXWCHAR*, uint32_t, uint32_t);
    auto function = reinterpret_cast<RegDeleteKeyExWFn>(hb::Slots<hb::FunctionLookupVtbl>(lookup).Lookup(
        lookup, reinterpret_cast<const VEXWCHAR*>(u"Advapi32.dll"), "RegDeleteKeyExW"));
    // A missing function is reported as a Win32 error code, the same kind of value the real
    // function returns, and not as a VEXRESULT.
    if (!function) return static_cast<int32_t>(plat::kErrorProcNotFound);
    return function(key, subKey, access, reserved);
}

}  // namespace vex
