// The factory export, the system-wide instance guard and the library's
// process-wide state.
#pragma once

#include <cstdint>

#include "VEXNfDrvCtrlIO.h"
#include "platform/platform.h"

namespace vex {

// The library's own module, stored at attach (the running module otherwise).
void OnProcessAttach(plat::Module module);
plat::Module LibraryModule();

int32_t CreateVEXObjectImpl(const VEX_GUID* iid, void** out);

// The instance guard: taken by every CreateVEXObject, held for the life of
// the process by the first caller that succeeds.  A named mutex; it exists
// while a process holds the control object.
constexpr char16_t kInstanceGuardName[] = u"" VEX_INSTANCE_GUARD_NAME;
int32_t TakeInstanceGuard();
void GiveInstanceGuardBack();
// The factory's object was torn down (slot 27): the guard is given back, and
// every later guard fails as a second call's does, also once the guard is
// free again, so the torn-down object is handed out no more.
void RetireInstanceGuard();

// _Compatible_RegDeleteKeyExW (compatible_reg.cpp).
int32_t CompatibleRegDeleteKeyExW(void* key, const VEXWCHAR* subKey, uint32_t access, uint32_t reserved);

}  // namespace vex
