// The rule cache files: every module's rules of the normal rule table in
// "nf_rules_cache", of the white-list rule table in "nf_white_list_cache",
// both in the folder of the library's own module file, each one JSON rule
// document (the nf sdk command) whose rules name their module in MID.
//
// Locks: the tables are read and filled under the object lock (the store's);
// the files are read and written outside it, on copies, under the cache's
// own mutex, which keeps the saves and loads of this process in order.  The
// order is cache mutex, then object lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "rules/filter_rule.h"
#include "store/module_rule_store.h"

namespace vex {

constexpr char16_t kRulesCacheFile[] = u"nf_rules_cache";
constexpr char16_t kWhiteListCacheFile[] = u"nf_white_list_cache";

// The file `name` in the folder of `moduleFile`.  0, or 0x80004005 (path
// unchanged) when the module file name is empty or has 260 characters or
// more, or when the result would not fit 260 characters with its terminator.
int32_t CachePathBeside(const std::u16string& moduleFile, const char16_t* name, std::u16string* path);

// Saves the rules of module `moduleId` (1 to 255) into the cache file at
// `path`: the file's rules of every other module stay, in their order, and
// the module's rules follow them.  A file that is missing, empty or not a
// rule document is replaced by the module's rules alone; a file that exists
// but cannot be read is left as it is and its error returned.  While an
// earlier save of the file waits (WriteTextFile), its text is the one kept
// and replaced.  0, kSaveWaits when this save waits in its turn,
// 0x80070057 for a missing path or rules or a module outside 1 to 255.
int32_t WriteRulesCacheFile(const RuleArray* rules, uint32_t moduleId, const char16_t* path);

class RuleCache {
public:
    // The library's own module file name; empty when unknown.
    using ModuleFileFn = std::function<std::u16string()>;
    // The modules whose stored rules a load changed in one table, told while
    // the object lock is held.
    using ChangedFn = std::function<void(const std::vector<uint32_t>& modules, bool whiteList)>;

    RuleCache(ModuleRuleStore& store, ModuleFileFn moduleFile);
    RuleCache(const RuleCache&) = delete;
    RuleCache& operator=(const RuleCache&) = delete;

    // Slots 28 and 29: the cache file's path into `out` (VEX_MAX_PATH
    // characters).  0, 0x80004005 with `out` unchanged (CachePathBeside),
    // or 0x80070057 for a null `out`.
    int32_t GetRulesCachePath(char16_t* out) const;
    int32_t GetWhiteListCachePath(char16_t* out) const;
    int32_t CachePath(RuleTableKind kind, std::u16string* path) const;

    // Slot 30, and step 4 of creating the control object: both files into
    // their tables, the normal one first.  Each module gets the file's rules
    // that name it (none when the file names it nowhere); a file that cannot
    // be read or is not a rule document leaves its table as it was.  A module
    // whose rules would bring both tables together above the 255 rules of one
    // driver set is left empty.  The result is that of the white-list file.
    int32_t LoadRulesCache(const ChangedFn& changed = {});
    // One table from the text of its file, parsed in place (the text is left
    // changed): what each pass of LoadRulesCache does once the file is read.
    // The result of reading the document.
    int32_t LoadDocument(RuleTableKind kind, std::string* text, const ChangedFn& changed = {});

    // Removes what killed saves of both files left behind (SweepTemporaries);
    // at the creation of the control object, before the files are loaded.
    void SweepLeftovers();

    // Saves module `moduleId`'s rules of the table the flags choose
    // (VEX_RULE_FLAG_WHITELIST: the white list) into that table's file;
    // VEX_MODULE_ALL writes the file anew from every module of the table.
    // 0x80004005 when the table has no such module; else 0, also when the
    // file could not be written (that is logged).
    int32_t CacheModuleRules(uint32_t moduleId, uint32_t flags);

private:
    int32_t CopyPath(RuleTableKind kind, char16_t* out) const;

    ModuleRuleStore& store_;
    ModuleFileFn moduleFile_;
    plat::Mutex order_;  // one save or load at a time
};

}  // namespace vex
