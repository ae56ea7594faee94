// Module configuration texts of any shape, up to the 1 MiB a file may hold
// (scripts/fuzz.sh gives the target inputs that long): a result code, and
// an accepted list only when it keeps every built-in module and holds ids 1
// to 255 without duplicates.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "component/module_config.h"
#include "fuzz_host.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::SetUpQuietHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vex::ModuleTable accepted;
    const int32_t result = vex::ParseModuleConfig(text, u"fuzz.json", &accepted);
    if (result != VEX_S_OK && result != VEX_E_INVALIDARG) __builtin_trap();
    if (result != VEX_S_OK && !accepted.empty()) __builtin_trap();
    if (accepted.empty()) return 0;
    std::set<uint32_t> ids;
    std::set<std::u16string> names;
    for (const vex::ModuleEntry& entry : accepted) {
        if (entry.Id == 0 || entry.Id > 255 || entry.Name.empty()) __builtin_trap();
        if (!ids.insert(entry.Id).second || !names.insert(entry.Name).second) __builtin_trap();
    }
    for (const vex::ModuleEntry& entry : vex::BuiltInModuleTable())
        if (!names.count(entry.Name)) __builtin_trap();
    return 0;
}
