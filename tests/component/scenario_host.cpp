// A product process in miniature, for the factory scenarios that need a
// process of their own: loads the host base stand-ins (unless told not to)
// and the control library from its folder, runs one scenario and writes its
// findings as "key=value" lines to the given file.
//
//   scenario_host <out-file> hold|twice|badiid|race|create|destroy [nohost]
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "platform/platform.h"

namespace {

using CreateFn = VEXRESULT (*)(const VEX_GUID*, void**);
const VEX_GUID kIid = {0x6DADA238, 0x8BD1, 0x4DE4, {0xA2, 0x24, 0x7D, 0x27, 0x53, 0x9D, 0xA9, 0x95}};

std::FILE* gOut = nullptr;

void Put(const char* key, unsigned value) {
    std::fprintf(gOut, "%s=0x%08X\n", key, value);
    std::fflush(gOut);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    gOut = plat::OpenFile(plat::Utf8ToUtf16(argv[1]), "w");
    if (!gOut) return 2;
    std::string scenario = argv[2];
    bool hostBase = !(argc > 3 && std::string(argv[3]) == "nohost");

    std::u16string self = plat::GetModuleFileName(nullptr);
    std::u16string folder = self.substr(0, self.find_last_of(u"/\\") + 1);
    if (hostBase)
        for (const char16_t* name : {u"Corvane.dll", u"VEXBase.dll", u"VEXBase.win32.dll"})
            plat::LoadLibrary(folder + name);
    plat::Module library = plat::LoadLibrary(folder + u"VEXNfDrvCtrlIO.dll");
    auto create = reinterpret_cast<CreateFn>(plat::GetProcAddress(library, "CreateVEXObject"));
    if (!create) {
        Put("loaded", 0);
        return 3;
    }

    IBwCtrl* object = nullptr;
    if (scenario == "badiid") {
        VEX_GUID other = kIid;
        other.Data4[7] ^= 0xFF;
        Put("bad", static_cast<unsigned>(create(&other, reinterpret_cast<void**>(&object))));
        Put("bad_out_null", object == nullptr);
    }
    if (scenario == "race") {
        // Many threads at once with an unknown identifier: each call that
        // takes the guard must give it back, whatever the others do.
        VEX_GUID other = kIid;
        other.Data4[7] ^= 0xFF;
        std::atomic<unsigned> unexpected{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 300; ++i) {
                    void* out = nullptr;
                    VEXRESULT r = create(&other, &out);
                    if (r != VEX_E_NOINTERFACE && r != VEX_E_INSTANCE_HELD) ++unexpected;
                }
            });
        for (std::thread& t : threads) t.join();
        Put("race_unexpected", unexpected.load());
    }
    VEXRESULT first = create(&kIid, reinterpret_cast<void**>(&object));
    Put("create", static_cast<unsigned>(first));
    if (object) {
        // The object answers through its raw table as a C caller sees it.
        Put("addref", object->lpVtbl->AddRef(object));
        Put("release", object->lpVtbl->Release(object));
        Put("reserved31", static_cast<unsigned>(object->lpVtbl->Reserved31(object)));
        Put("reserved14", static_cast<unsigned>(object->lpVtbl->Reserved14(object)));
    }
    if (scenario == "destroy" && object) {
        // Slot 27 as a C++ caller's delete reaches it, then the factory once
        // more; the process then stays, as "hold" does.
        Put("destroyed", object->lpVtbl->Destroy(object, 1) == object);
        void* untouched = reinterpret_cast<void*>(0x5A5A);
        Put("again", static_cast<unsigned>(create(&kIid, &untouched)));
        Put("again_untouched", untouched == reinterpret_cast<void*>(0x5A5A));
    }
    if (scenario == "twice") {
        void* untouched = reinterpret_cast<void*>(0x5A5A);
        Put("second", static_cast<unsigned>(create(&kIid, &untouched)));
        Put("second_untouched", untouched == reinterpret_cast<void*>(0x5A5A));
    }
    Put("done", 1);
    if (scenario == "hold" || scenario == "destroy")
        for (;;) plat::Sleep(1000);
    std::fclose(gOut);
    return 0;
}
