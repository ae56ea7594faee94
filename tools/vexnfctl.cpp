// vexnfctl: operator tool for the filter driver's control library.  It loads
// the host base library and the control library from its own folder, as a
// product process does, and reports what each step did.
//
//   vexnfctl status          obtain the control object, read the driver's
//                            values and super block, say where the log is
//   vexnfctl install|update|uninstall
//                            run the installation export of that name
//   vexnfctl clear           remove every driver rule (ClearFirewallRules)
//   vexnfctl value N         send N as the driver value and read it back
#include <cstdio>
#include <cstdlib>
#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "platform/platform.h"

namespace {

using CreateFn = VEXRESULT (*)(const VEX_GUID*, void**);
using ExportFn = VEXRESULT (*)();

std::u16string Folder() {
    std::u16string self = plat::GetModuleFileName(nullptr);
    size_t cut = self.find_last_of(u"/\\");
    return cut == std::u16string::npos ? std::u16string() : self.substr(0, cut + 1);
}

// Loads the host base modules, then the library; null when it is missing.
plat::Module LoadLibraries() {
    std::u16string folder = Folder();
    // The platform layer maps the Windows file names to the local ones.
    for (const char16_t* hostModule : {u"Corvane.dll", u"VEXBase.dll", u"VEXBase.win32.dll"}) {
        plat::Module m = plat::LoadLibrary(folder + hostModule);
        std::printf("host base %-18s %s\n", plat::Utf16ToUtf8(hostModule).c_str(),
                    m ? "loaded" : "missing (the library runs without it)");
    }
    plat::Module library = plat::LoadLibrary(folder + u"VEXNfDrvCtrlIO.dll");
    if (!library) std::printf("control library: cannot load it from %s\n", plat::Utf16ToUtf8(folder).c_str());
    return library;
}

IBwCtrl* ControlObject(plat::Module library) {
    auto create = reinterpret_cast<CreateFn>(plat::GetProcAddress(library, "CreateVEXObject"));
    if (!create) return nullptr;
    const VEX_GUID interfaces[VEX_IID_COUNT] = {VEX_IID_LIST(VEX_IID_INITIALIZER)};
    IBwCtrl* control = nullptr;
    VEXRESULT result = create(&interfaces[0], reinterpret_cast<void**>(&control));
    std::printf("CreateVEXObject: 0x%08X, control object %s\n", static_cast<unsigned>(result),
                control ? "obtained" : "not obtained");
    return control;
}

void PrintLogPlace() {
    std::string product = plat::GetEnv("VEX_PRODUCT_DIR");
    std::printf("log: %s/log/module.vexnfdrvctrlIO.log\n",
                product.empty() ? plat::Utf16ToUtf8(Folder()).c_str() : product.c_str());
}

int Status(plat::Module library) {
    IBwCtrl* control = ControlObject(library);
    if (!control) return 1;
    const IBwCtrlVtbl* vt = control->lpVtbl;
    uint64_t value64 = 0;
    uint32_t value = 0;
    VEX_SUPER_BLOCK super{};
    VEXRESULT r64 = vt->GetDriverValue64(control, &value64);
    VEXRESULT r32 = vt->GetDriverValue(control, &value);
    VEXRESULT rsb = vt->GetSuperBlock(control, &super);
    std::printf("driver value64: 0x%08X %llu\n", static_cast<unsigned>(r64), static_cast<unsigned long long>(value64));
    std::printf("driver value:   0x%08X %u\n", static_cast<unsigned>(r32), value);
    std::printf("super block:    0x%08X %u:%u %u:%u %u:%u\n", static_cast<unsigned>(rsb), super.Address1,
                super.Port1, super.Address2, super.Port2, super.Address3, super.Port3);
    return 0;
}

int Value(plat::Module library, uint32_t n) {
    IBwCtrl* control = ControlObject(library);
    if (!control) return 1;
    VEXRESULT set = control->lpVtbl->SetDriverValue(control, n);
    uint32_t back = 0;
    VEXRESULT get = control->lpVtbl->GetDriverValue(control, &back);
    std::printf("SetDriverValue(%u): 0x%08X; GetDriverValue: 0x%08X %u\n", n, static_cast<unsigned>(set),
                static_cast<unsigned>(get), back);
    return set == 0 && get == 0 ? 0 : 1;
}

int RunExport(plat::Module library, const char* name) {
    auto run = reinterpret_cast<ExportFn>(plat::GetProcAddress(library, name));
    if (!run) return 2;
    VEXRESULT result = run();
    std::printf("%s: 0x%08X\n", name, static_cast<unsigned>(result));
    return result < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "status";
    const char* exportName = command == "install"     ? "InstallHostFirewall"
                             : command == "update"    ? "UpdateHostFirewall"
                             : command == "uninstall" ? "UninstallHostFirewall"
                             : command == "clear"     ? "ClearFirewallRules"
                                                      : nullptr;
    if (!exportName && command != "status" && !(command == "value" && argc > 2)) {
        std::fprintf(stderr, "usage: vexnfctl status | install | update | uninstall | clear | value N\n");
        return 2;
    }
    plat::Module library = LoadLibraries();
    if (!library) return 2;
    int rc = exportName          ? RunExport(library, exportName)
             : command == "value" ? Value(library, static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)))
                                  : Status(library);
    PrintLogPlace();
    return rc;
}
