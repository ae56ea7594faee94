// Library entry point of the Windows DLL.  For process attach (reason 1) it
// stores the module handle and turns off the thread attach and detach
// notifications; every reason answers TRUE.
#include "component/factory.h"
#include "platform/platform.h"

extern "C" int __stdcall DllMain(void* module, unsigned long reason, void*) {
    constexpr unsigned long kProcessAttach = 1;
    if (reason == kProcessAttach) {
        vex::OnProcessAttach(module);
        plat::DisableThreadLibraryCalls(module);
    }
    return 1;
}
