// The library's exports: thin C entry points over the core.  Each runs one
// operation and turns anything thrown into VEX_E_FAIL.
#include "VEXNfDrvCtrlIO.h"
#include "component/factory.h"
#include "driver/device_channel.h"
#include "driver/install.h"

namespace {
template <class Body>
VEXRESULT Export(const Body& body) {
    try {
        return body();
    } catch (...) {
        return VEX_E_FAIL;
    }
}
}  // namespace

extern "C" {

VEXEXPORT VEXRESULT CreateVEXObject(const VEX_GUID* iid, void** out) {
    return Export([&] { return vex::CreateVEXObjectImpl(iid, out); });
}

VEXEXPORT VEXRESULT ClearFirewallRules(void) { return Export(vex::ClearFirewallRules); }
VEXEXPORT VEXRESULT InstallHostFirewall(void) { return Export(vex::InstallHostFirewall); }
VEXEXPORT VEXRESULT UninstallHostFirewall(void) { return Export(vex::UninstallHostFirewall); }
VEXEXPORT VEXRESULT UpdateHostFirewall(void) { return Export(vex::UpdateHostFirewall); }
// The Nf* names are the same three operations.
VEXEXPORT VEXRESULT InstallNfNetDrv(void) { return Export(vex::InstallHostFirewall); }
VEXEXPORT VEXRESULT UninstallNfNetDrv(void) { return Export(vex::UninstallHostFirewall); }
VEXEXPORT VEXRESULT UpdateNfNetDrv(void) { return Export(vex::UpdateHostFirewall); }

VEXEXPORT int32_t VEXAPI _Compatible_RegDeleteKeyExW(void* key, const VEXWCHAR* subKey, uint32_t access,
                                                     uint32_t reserved) {
    return Export([&] { return vex::CompatibleRegDeleteKeyExW(key, subKey, access, reserved); });
}

}  // extern "C"
