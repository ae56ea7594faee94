// Test access to the tables of a ModuleRuleStore: tests look at what is
// stored and build tables that the store's own methods never make (a missing
// entry, super-module normal rules), under the object lock.  And to the push
// serializer: what a waiting push waits for.
#pragma once

#include <utility>

#include "platform/sync.h"
#include "store/module_rule_store.h"
#include "store/push_serializer.h"

namespace vex {

struct ModuleRuleStoreTestAccess {
    // A test may change any stored rule: every stamp is made new.
    template <class Fn>
    static auto WithTable(ModuleRuleStore& store, RuleTableKind kind, Fn&& fn) {
        plat::LockGuard hold(store.lock_);
        store.RestampAll();
        return fn(store.Table(kind));
    }
    template <class Fn>
    static auto WithTables(ModuleRuleStore& store, Fn&& fn) {
        plat::LockGuard hold(store.lock_);
        store.RestampAll();
        return fn(store.normal_, store.whiteList_);
    }
};

struct PushSerializerTestAccess {
    // The pending changes a waiting push waits for: it waits until this
    // many have ended in all; 0 while no push waits.
    static uint64_t Awaited(PushSerializer& pushes) {
        plat::LockGuard hold(pushes.mutex_);
        return pushes.awaited_;
    }
};

}  // namespace vex

namespace vextest {

// fn(table) under the object lock.
template <class Fn>
auto WithTable(vex::ModuleRuleStore& store, vex::RuleTableKind kind, Fn&& fn) {
    return vex::ModuleRuleStoreTestAccess::WithTable(store, kind, std::forward<Fn>(fn));
}

}  // namespace vextest
