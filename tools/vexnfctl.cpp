// vexnfctl: operator tool for the filter driver's control library.
//
//   vexnfctl [status]   load the host base library and the control library
//                       from this program's folder, obtain the control
//                       object and report what happened and where the log is.
#include <cstdio>
#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "platform/platform.h"

namespace {

std::u16string Folder(const std::u16string& path) {
    size_t cut = path.find_last_of(u"/\\");
    return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut + 1);
}

std::u16string LibraryName(const char* base) {
    // The platform layer maps the Windows names to the local ones.
    return plat::Utf8ToUtf16(std::string(base) + ".dll");
}

int Status() {
    std::u16string folder = Folder(plat::GetModuleFileName(nullptr));
    for (const char* hostModule : {"Corvane", "VEXBase", "VEXBase.win32"}) {
        plat::Module m = plat::LoadLibrary(folder + LibraryName(hostModule));
        std::printf("host base %-14s %s\n", hostModule, m ? "loaded" : "missing (running without it)");
    }
    plat::Module library = plat::LoadLibrary(folder + LibraryName("VEXNfDrvCtrlIO"));
    if (!library) {
        std::printf("control library: cannot load %s\n", plat::Utf16ToUtf8(folder + LibraryName("VEXNfDrvCtrlIO")).c_str());
        return 2;
    }
    auto create = reinterpret_cast<VEXRESULT (*)(const VEX_GUID*, void**)>(
        plat::GetProcAddress(library, "CreateVEXObject"));
    if (!create) {
        std::printf("control library: no CreateVEXObject export\n");
        return 2;
    }
    const VEX_GUID iid = {0x061F98B6, 0x8CC9, 0x4430, {0x93, 0x8C, 0x88, 0x96, 0xF4, 0xBB, 0xDC, 0xBF}};
    IBwCtrl* control = nullptr;
    VEXRESULT result = create(&iid, reinterpret_cast<void**>(&control));
    std::printf("CreateVEXObject: 0x%08X, control object %s\n", static_cast<unsigned>(result),
                control ? "obtained" : "not obtained");
    if (control) {
        std::printf("  method table at %p, AddRef -> %u, Reserved31 -> %d\n",
                    static_cast<const void*>(control->lpVtbl), control->lpVtbl->AddRef(control),
                    control->lpVtbl->Reserved31(control));
    }
    std::string product = plat::GetEnv("VEX_PRODUCT_DIR");
    std::printf("log: %s/log/module.vexnfdrvctrlIO.log\n",
                product.empty() ? plat::Utf16ToUtf8(folder).c_str() : product.c_str());
    return result == VEX_S_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "status";
    if (command == "status") return Status();
    std::fprintf(stderr, "usage: vexnfctl [status]\n");
    return 2;
}
