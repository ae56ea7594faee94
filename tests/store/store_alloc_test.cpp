// The store under failing allocations: every allocation of a Replace is
// made to fail in turn, and each failure must leave both tables as they were
// and every rule owned exactly once (by the store or by the caller's array).
// The allocations fail through failing_allocations.h, which leaves the
// program out of the sanitizer builds.
#include <gtest/gtest.h>

#include <new>
#include <set>

#include "failing_allocations.h"
#include "store/module_rule_store.h"
#include "store_access.h"
#include "store_test_util.h"

namespace {

using storetest::Fill;
using vextest::gAllocationsLeft;
using storetest::Stored;
using vex::RuleTableKind;

// Every rule pointer of both tables and of `source`: each may appear once.
bool EachRuleOwnedOnce(vex::ModuleRuleStore& store, const vex::RuleArray& source, size_t* count) {
    std::multiset<const vex::FilterRule*> seen(source.Rules.begin(), source.Rules.end());
    vex::ModuleRuleStoreTestAccess::WithTables(store, [&](vex::RuleTable& normal, vex::RuleTable& white) {
        for (vex::RuleTable* table : {&normal, &white})
            for (auto& entry : *table)
                if (entry.second) seen.insert(entry.second->Rules.begin(), entry.second->Rules.end());
        return 0;
    });
    *count = seen.size();
    for (const vex::FilterRule* rule : seen)
        if (seen.count(rule) != 1) return false;
    return true;
}

// What the store holds, every module of the normal table.
std::string Everything(vex::ModuleRuleStore& store) {
    std::string text;
    for (uint32_t module : {1u, 2u, 4u, 240u}) text += Stored(store, RuleTableKind::kNormal, module) + ";";
    return text;
}

struct Outcome {
    bool failed = false;  // an allocation failed, and the call threw or reported it
    bool injected = false;
    std::string before, after;
    bool ownedOnce = false;
};

// One Replace with allocation `fail` failing (negative: none).
Outcome ReplaceWithFailure(uint32_t module, long fail) {
    vex::ModuleRuleStore store;
    vex::RuleArray earlier, source;
    Fill(earlier, {{1, 1}, {2, 2}});
    EXPECT_EQ(store.Replace(RuleTableKind::kNormal, &earlier, VEX_MODULE_ALL), 0);
    Fill(source, {{1, 3}, {4, 4}, {99, 5}, {1, 6}, {240, 7}});
    Outcome run;
    run.before = Everything(store);
    int32_t result = 0;
    gAllocationsLeft.store(fail);
    try {
        result = store.Replace(RuleTableKind::kNormal, &source, module);
    } catch (const std::bad_alloc&) {
        result = VEX_E_OUTOFMEMORY;
    }
    run.injected = fail >= 0 && gAllocationsLeft.load() < 0;
    gAllocationsLeft.store(-1);
    run.failed = result < 0;
    run.after = Everything(store);
    size_t count = 0;
    run.ownedOnce = EachRuleOwnedOnce(store, source, &count);
    return run;
}

TEST(StoreUnderFailingAllocations, AllDistributionAndReplaceLeaveTheTablesAsTheyWere) {
    for (uint32_t module : {VEX_MODULE_ALL, 1u}) {
        const Outcome clean = ReplaceWithFailure(module, -1);
        ASSERT_FALSE(clean.failed);
        ASSERT_NE(clean.after, clean.before);
        long fail = 0;
        for (;; ++fail) {
            ASSERT_LT(fail, 100000);
            const Outcome run = ReplaceWithFailure(module, fail);
            ASSERT_TRUE(run.ownedOnce) << "module " << module << ", allocation " << fail;
            if (!run.injected) break;  // every allocation of the call was tried
            // A failed allocation leaves the tables as they were, or (when it
            // came after the change, in work that may fail) makes it whole.
            if (run.failed)
                EXPECT_EQ(run.after, run.before) << "module " << module << ", allocation " << fail;
            else
                EXPECT_EQ(run.after, clean.after) << "module " << module << ", allocation " << fail;
        }
        EXPECT_GT(fail, 3) << "module " << module << ": the call allocates, and each allocation failed once";
    }
}

}  // namespace
