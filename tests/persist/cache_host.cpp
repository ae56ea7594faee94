// A child process of the cache tests.
//
//   cache_host save <target-file> <out-file>
//     saves module 1's rules into the "nf_rules_cache" of the folder named
//     in <target-file>, for ever, taking large rule sets in turn
//     (cachetest::kCrashSets, the first set first), and writes
//     "tried=<n> saved=<m>" to <out-file> after the n-th save, m being the
//     last save that replaced the file (a save waits while another process
//     holds the file against replacement, as Wine does for any open file);
//     the parent kills it at some point.
//   cache_host hold <target-file> <out-file>
//     opens the file named in <target-file> as a reader of another product
//     would (fopen "rb"), writes "held=1", keeps it open until the file
//     <out-file>.release exists (at most two minutes), then closes it and
//     writes "closed=1".
//   cache_host create <target-file> <out-file>
//     loads the control library named in <target-file>, obtains the control
//     object (which loads the cache files beside the library and pushes
//     them) and writes what the object holds as "key=value" lines.
//
// The target's name comes in a file (UTF-8): Windows narrows arguments to
// the code page, which need not hold every character of a folder name.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "cache_test_util.h"
#include "component/control.h"
#include "persist/rule_cache.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

constexpr unsigned kMostSaves = 20000;

int Save(const std::string& folder, std::FILE* out) {
    vex::ModuleRuleStore store;
    vex::RuleCache cache(store, [&] { return cachetest::LibraryIn(folder); });
    vex::RuleArray sets[cachetest::kCrashSetCount];
    for (int i = 0; i < cachetest::kCrashSetCount; ++i)
        cachetest::AddRules(&sets[i], 1, cachetest::kCrashSets[i], cachetest::kCrashRules, cachetest::kCrashEntries);
    // Bounded, in case nobody is left to kill it.
    std::u16string path;
    if (cache.CachePath(vex::RuleTableKind::kNormal, &path) < 0) return 1;
    unsigned saved = 0;
    for (unsigned tried = 1; tried <= kMostSaves; ++tried) {
        // The cache's own save of one module, with its result.
        if (vex::WriteRulesCacheFile(&sets[(tried - 1) % cachetest::kCrashSetCount], 1, path.c_str()) == VEX_S_OK)
            saved = tried;
        std::fprintf(out, "tried=%u saved=%u\n", tried, saved);
        std::fflush(out);
    }
    return 0;
}

using CreateFn = VEXRESULT (*)(const VEX_GUID*, void**);

// The IDs of a module's stored rules, comma-separated.
std::string StoredIds(IBwCtrl* object, const char16_t* module, uint32_t table) {
    std::string buffer(1 << 20, '\0');
    uint32_t needed = 0;
    auto get = [&] {
        return object->lpVtbl->GetModuleRules(object, &buffer[0], static_cast<uint32_t>(buffer.size()), &needed,
                                              reinterpret_cast<const VEXWCHAR*>(module), table);
    };
    VEXRESULT result = get();
    if (result == VEX_E_BUFFER_TOO_SMALL) {
        buffer.resize(needed);
        result = get();
    }
    if (result < 0) return "error";
    vex::RuleArray rules;
    if (vex::DeserializeFilterRule(&buffer[0], needed, &rules) < 0) return "error";
    std::string ids;
    for (uint32_t id : cachetest::Ids(rules)) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    return ids;
}

// Slots 20 and 21: module 1's rules from set `set` of kCrashSets, cached.
VEXRESULT SaveThroughObject(IBwCtrl* object, int set) {
    return cachetest::SetModuleRules(object, u"fw.module", 1, cachetest::kCrashSets[set], cachetest::kCrashRules,
                                     VEX_RULE_FLAG_CACHE, cachetest::kCrashEntries);
}

int Create(const std::string& library, std::FILE* out, bool holdAndSave) {
    plat::Module module = plat::LoadLibrary(plat::Utf8ToUtf16(library));
    auto create = reinterpret_cast<CreateFn>(plat::GetProcAddress(module, "CreateVEXObject"));
    if (!create) {
        std::fputs("loaded=0\n", out);
        return 3;
    }
    const VEX_GUID iid = {0x6DADA238, 0x8BD1, 0x4DE4, {0xA2, 0x24, 0x7D, 0x27, 0x53, 0x9D, 0xA9, 0x95}};
    IBwCtrl* object = nullptr;
    std::fprintf(out, "create=0x%08X\n", static_cast<unsigned>(create(&iid, reinterpret_cast<void**>(&object))));
    if (!object) return 4;
    VEXWCHAR path[VEX_MAX_PATH] = {};
    object->lpVtbl->GetRulesCachePath(object, path);
    std::fprintf(out, "rules_path=%s\n", plat::Utf16ToUtf8(reinterpret_cast<const char16_t*>(path)).c_str());
    std::fprintf(out, "normal.fw=%s\n", StoredIds(object, u"fw.module", 0).c_str());
    std::fprintf(out, "normal.arp=%s\n", StoredIds(object, u"arp.module", 0).c_str());
    std::fprintf(out, "white.netoutmgr=%s\n", StoredIds(object, u"netoutmgr.module", 2).c_str());
    std::fputs("done=1\n", out);
    std::fflush(out);
    if (!holdAndSave) return 0;
    // The first ID of the rules found names their set.
    const unsigned long first = std::strtoul(StoredIds(object, u"fw.module", 0).c_str(), nullptr, 10);
    int set = 0;
    for (int i = 0; i < cachetest::kCrashSetCount; ++i)
        if (first == cachetest::kCrashSets[i]) set = i + 1;
    for (unsigned saved = 1; saved <= kMostSaves; ++saved, ++set) {
        const VEXRESULT result = SaveThroughObject(object, set % cachetest::kCrashSetCount);
        std::fprintf(out, "saved=%u set=%d result=0x%08X\n", saved, set % cachetest::kCrashSetCount,
                     static_cast<unsigned>(result));
        std::fflush(out);
    }
    return 0;
}

int Hold(const std::string& file, const std::string& outName, std::FILE* out) {
    std::FILE* held = plat::OpenFile(plat::Utf8ToUtf16(file), "rb");
    std::fprintf(out, "held=%d\n", held ? 1 : 0);
    std::fflush(out);
    if (!held) return 3;
    const std::u16string release = plat::Utf8ToUtf16(outName + ".release");
    for (int i = 0; i < 24000 && !plat::FileExists(release); ++i) plat::Sleep(5);
    std::fclose(held);
    std::fputs("closed=1\n", out);
    return 0;
}

int Limited(const std::string& folder, std::FILE* out) {
#ifdef _WIN32
    (void)folder;
    (void)out;
    return 2;
#else
    vex::BwCtrlImp object([&] { return cachetest::LibraryIn(folder); });
    IBwCtrl* self = object.Interface();
    vex::RuleArray rules;
    cachetest::AddRules(&rules, 1, 1001, cachetest::kCrashRules, 8);
    std::vector<uint8_t> buffer(vex::RuleBufferSize(&rules));
    uint32_t needed = 0;
    if (vex::SerializeFilterRule(&rules, buffer.data(), static_cast<uint32_t>(buffer.size()), &needed) < 0) return 3;

    struct stat old {};
    if (::stat(cachetest::Join(folder, "nf_rules_cache").c_str(), &old) != 0) return 4;
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(old.st_size), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
    self->lpVtbl->SetModuleName(self, reinterpret_cast<const VEXWCHAR*>(u"fw.module"));
    const VEXRESULT result = self->lpVtbl->SetModuleRules(self, buffer.data(), needed, 0, VEX_RULE_FLAG_CACHE);
    std::fprintf(out, "result=0x%08X\n", static_cast<unsigned>(result));
    return 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string target;
    if (plat::ReadWholeTextFile(plat::Utf8ToUtf16(argv[2]), 4096, &target) != 0 || target.empty()) return 2;
    std::FILE* out = plat::OpenFile(plat::Utf8ToUtf16(argv[3]), "wb");
    if (!out) return 2;
    const std::string mode = argv[1];
    const int result = mode == "save"      ? Save(target, out)
                       : mode == "create"  ? Create(target, out, false)
                       : mode == "hold-save" ? Create(target, out, true)
                       : mode == "limited" ? Limited(target, out)
                       : mode == "hold"    ? Hold(target, argv[3], out)
                                           : 2;
    std::fclose(out);
    return result;
}
