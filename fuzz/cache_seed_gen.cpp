// Writes the seed corpus of the cache loader fuzzer into the folder given
// (fuzz/corpus/cache): cache files as the library's own writer saves them.
//   cache_seed_gen <folder>
#include <cstdio>
#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "cache_test_util.h"
#include "fuzz_host.h"
#include "persist/rule_cache.h"

namespace {

struct Writer {
    explicit Writer(const std::string& folder)
        : folder(folder), cache(store, [this] { return cachetest::LibraryIn(this->folder); }) {}

    void Set(vex::RuleTableKind kind, uint8_t module, uint32_t firstId, uint32_t count, uint32_t entries) {
        vex::RuleArray rules;
        cachetest::AddRules(&rules, module, firstId, count, entries);
        store.Replace(kind, &rules, module);
    }
    void Save(uint32_t module, uint32_t flags) { cache.CacheModuleRules(module, VEX_RULE_FLAG_CACHE | flags); }
    // The file the last saves wrote becomes seed `name`.
    bool Keep(const char* file, const char* name) {
        return plat::MoveFileOver(plat::Utf8ToUtf16(cachetest::Join(folder, file)),
                                  plat::Utf8ToUtf16(cachetest::Join(folder, name))) == 0;
    }

    std::string folder;
    vex::ModuleRuleStore store;
    vex::RuleCache cache;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: cache_seed_gen <folder>\n");
        return 2;
    }
    fuzzhost::SetUpQuietHost();
    Writer w(argv[1]);
    const vex::RuleTableKind normal = vex::RuleTableKind::kNormal;
    const vex::RuleTableKind white = vex::RuleTableKind::kWhiteList;
    bool ok = true;

    // Two modules, the first saved twice: the other module's rules first.
    w.Set(normal, 1, 1001, 2, 1);
    w.Save(1, 0);
    w.Set(normal, 4, 4001, 2, 2);
    w.Save(4, 0);
    w.Set(normal, 1, 1101, 1, 3);
    w.Save(1, 0);
    ok &= w.Keep("nf_rules_cache", "two_modules.json");

    // White-list rules of the super module and a custom slot, full lists.
    w.Set(white, 5, 5001, 2, 8);
    w.Set(white, 240, 240001, 1, 1);
    w.Save(VEX_MODULE_ALL, VEX_RULE_FLAG_WHITELIST);
    ok &= w.Keep("nf_white_list_cache", "white_list.json");

    // A module without rules: an empty rule set.
    w.Save(2, 0);
    ok &= w.Keep("nf_rules_cache", "empty.json");

    // More rules than one driver set of the fuzzer's store (8 rules) in
    // both tables together (the fuzzer loads the text into each: 7 rules
    // twice), saved while another module held what is stored in the file
    // now.  No more rules than that: every byte of a seed slows each run of
    // the fuzzer.
    w.Set(normal, 1, 1001, 2, 0);
    w.Set(normal, 2, 2001, 1, 0);
    w.Save(VEX_MODULE_ALL, 0);
    w.Set(normal, 2, 2001, 0, 0);
    w.Set(normal, 3, 3001, 2, 0);
    w.Save(3, 0);
    ok &= w.Keep("nf_rules_cache", "above_one_set.json");
    return ok ? 0 : 1;
}
