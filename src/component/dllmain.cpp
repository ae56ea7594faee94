// Library entry point of the Windows DLL.
#include <windows.h>

#include "component/factory.h"

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        vex::OnProcessAttach(module);
        DisableThreadLibraryCalls(module);
    }
    return TRUE;
}
