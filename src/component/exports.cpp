// The library's exports: thin C entry points over the core.  Each runs one
// operation; anything thrown is logged and becomes 0x80004005.
#include "VEXNfDrvCtrlIO.h"
#include "component/factory.h"
#include "component/guarded.h"
#include "driver/device_channel.h"
#include "driver/install.h"

using vex::Guarded;

extern "C" {

VEXEXPORT VEXRESULT VEXCDECL CreateVEXObject(const VEX_GUID* iid, void** out) {
    return Guarded(u"CreateVEXObject", [&] { return vex::CreateVEXObjectImpl(iid, out); });
}

VEXEXPORT VEXRESULT VEXCDECL ClearFirewallRules(void) { return Guarded(u"ClearFirewallRules", vex::ClearFirewallRules); }
VEXEXPORT VEXRESULT VEXCDECL InstallHostFirewall(void) { return Guarded(u"InstallHostFirewall", vex::InstallHostFirewall); }
VEXEXPORT VEXRESULT VEXCDECL UninstallHostFirewall(void) {
    return Guarded(u"UninstallHostFirewall", vex::UninstallHostFirewall);
}
VEXEXPORT VEXRESULT VEXCDECL UpdateHostFirewall(void) { return Guarded(u"UpdateHostFirewall", vex::UpdateHostFirewall); }
// The Nf* names are the same three operations.
VEXEXPORT VEXRESULT VEXCDECL InstallNfNetDrv(void) { return Guarded(u"InstallNfNetDrv", vex::InstallHostFirewall); }
VEXEXPORT VEXRESULT VEXCDECL UninstallNfNetDrv(void) { return Guarded(u"UninstallNfNetDrv", vex::UninstallHostFirewall); }
VEXEXPORT VEXRESULT VEXCDECL UpdateNfNetDrv(void) { return Guarded(u"UpdateNfNetDrv", vex::UpdateHostFirewall); }

VEXEXPORT int32_t VEXAPI _Compatible_RegDeleteKeyExW(void* key, const VEXWCHAR* subKey, uint32_t access,
                                                     uint32_t reserved) {
    return Guarded(u"_Compatible_RegDeleteKeyExW",
                   [&] { return vex::CompatibleRegDeleteKeyExW(key, subKey, access, reserved); });
}

}  // extern "C"
