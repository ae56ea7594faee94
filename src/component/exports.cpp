// The library's exports: thin C entry points over the core.
#include "VEXNfDrvCtrlIO.h"
#include "component/factory.h"

extern "C" {

VEXEXPORT VEXRESULT CreateVEXObject(const VEX_GUID* iid, void** out) {
    try {
        return vex::CreateVEXObjectImpl(iid, out);
    } catch (...) {
        return VEX_E_FAIL;
    }
}

VEXEXPORT VEXRESULT ClearFirewallRules(void) { return VEX_E_NOTIMPL; }
VEXEXPORT VEXRESULT InstallHostFirewall(void) { return VEX_E_NOTIMPL; }
VEXEXPORT VEXRESULT UninstallHostFirewall(void) { return VEX_E_NOTIMPL; }
VEXEXPORT VEXRESULT UpdateHostFirewall(void) { return VEX_E_NOTIMPL; }
VEXEXPORT VEXRESULT InstallNfNetDrv(void) { return VEX_E_NOTIMPL; }
VEXEXPORT VEXRESULT UninstallNfNetDrv(void) { return VEX_E_NOTIMPL; }
VEXEXPORT VEXRESULT UpdateNfNetDrv(void) { return VEX_E_NOTIMPL; }

VEXEXPORT int32_t VEXAPI _Compatible_RegDeleteKeyExW(void* key, const VEXWCHAR* subKey, uint32_t access,
                                                     uint32_t reserved) {
    try {
        return vex::CompatibleRegDeleteKeyExW(key, subKey, access, reserved);
    } catch (...) {
        return VEX_E_FAIL;
    }
}

}  // extern "C"
