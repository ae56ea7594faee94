// Loads arbitrary text as a rule cache file into both tables of a fresh
// store (the same text for each, so that the limit of one driver set spans
// both).  Whatever the text: every stored rule sits with the module its MID
// names and passes validation again, both tables together hold no
// more than one driver set, the modules reported as changed are exactly
// those that now hold rules, and the merged set holds every stored rule.
// The store's driver set is kMostRules rules, so that a seed of a few rules
// crosses it (the parse takes most of the time: every byte of a seed slows
// each run).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "persist/rule_cache.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "rules/validate.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::SetUpQuietHost();
    return 0;
}

namespace {

constexpr size_t kMostRules = 8;

// Checks one table through the copies a save takes; returns its number of
// rules.  The copy validates the stored rules again: it must keep them all.
size_t CheckTable(vex::ModuleRuleStore& store, vex::RuleTableKind kind, const std::set<uint32_t>& reported) {
    size_t count = 0;
    for (const vex::ModuleEntry& module : vex::FullModuleTable()) {
        vex::RuleArray stored;
        vex::InitRuleArray(&stored);
        int32_t copied = 0;
        if (store.CopyForSave(kind, module.Id, &stored, &copied) != vex::ModuleRuleStore::CopyOutcome::kCopied ||
            copied != 0)
            __builtin_trap();
        for (const vex::FilterRule* rule : stored.Rules)
            if (!rule || rule->MID != module.Id) __builtin_trap();
        if (stored.Rules.empty() == (reported.count(module.Id) != 0)) __builtin_trap();
        count += stored.Rules.size();
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One store for every input (a fresh one builds and releases a rule
    // array per module and table each time), emptied again at the end of
    // each: every input finds it as a new store is, and a run frees what it
    // allocated (else libFuzzer runs it once more with a leak check).
    static vex::ModuleRuleStore store(kMostRules);
    static vex::RuleCache cache(store, {});
    std::set<uint32_t> reported[2];
    auto record = [&](const std::vector<uint32_t>& modules, bool whiteList) {
        for (uint32_t id : modules)
            if (!reported[whiteList].insert(id).second) __builtin_trap();  // each module told once
    };
    // Each table's load parses a text of its own in place.
    std::string normalText(reinterpret_cast<const char*>(data), size), whiteText = normalText;
    const int32_t normal = cache.LoadDocument(vex::RuleTableKind::kNormal, &normalText, record);
    const int32_t white = cache.LoadDocument(vex::RuleTableKind::kWhiteList, &whiteText, record);
    if (normal != white) __builtin_trap();  // the same text reads the same way

    size_t total = CheckTable(store, vex::RuleTableKind::kNormal, reported[0]);
    total += CheckTable(store, vex::RuleTableKind::kWhiteList, reported[1]);
    if (total > kMostRules) __builtin_trap();

    vex::RuleArray merged;
    vex::InitRuleArray(&merged);
    if (store.Merge(&merged) < 0 || merged.Rules.size() != total) __builtin_trap();

    // An empty document leaves every module of a table empty.
    for (const vex::RuleTableKind kind : {vex::RuleTableKind::kNormal, vex::RuleTableKind::kWhiteList}) {
        vex::RuleArray none;
        vex::InitRuleArray(&none);
        store.LoadTable(kind, none);
    }
    return 0;
}
