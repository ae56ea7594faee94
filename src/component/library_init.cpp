// Load-time entry of the shared library: the equivalent of the DLL's attach.
#include "component/factory.h"
#include "platform/platform.h"

__attribute__((constructor)) static void OnLoad() { vex::OnProcessAttach(plat::SelfModule()); }
