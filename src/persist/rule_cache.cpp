// The rule cache files: paths, loader and writer.
#include "persist/rule_cache.h"

#include <algorithm>
#include <cstring>

#include "VEXNfDrvCtrlIO.h"
#include "json/json_parse.h"
#include "json/json_rules.h"
#include "persist/text_file.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "rules/validate.h"
#include "support/hostbase.h"
#include "support/log.h"

namespace vex {

namespace {


const char16_t* FileName(RuleTableKind kind) {
    return kind == RuleTableKind::kWhiteList ? kWhiteListCacheFile : kRulesCacheFile;
}

// The document text of `rules`; false (logged) when it cannot be written.
bool DocumentText(const RuleArray& rules, std::string* text, int32_t* result) {
    *result = RulesToJsonText(&rules, text);
    if (*result >= 0) return true;
    VEX_LOG_ERROR(u"%u output filter rules to json error\n", __LINE__);
    return false;
}

// Only a negative result counts as a failure here; any other, such as kSaveWaits for a save that
// has to wait, goes back to the caller unchanged.
int32_t StoreText(const std::string& path, const std::string& text) {
    const int32_t written = WriteTextFile(path.c_str(), text);
    if (written < 0) VEX_LOG_ERROR(u"%u write xml to file error:0x%0.8x\n", __LINE__, static_cast<uint32_t>(written));
    return written;
}

}  // namespace

int32_t CachePathBeside(const std::u16string& moduleFile, const char16_t* name, std::u16string* path) {
    if (moduleFile.empty() || moduleFile.size() >= VEX_MAX_PATH || !name) return VEX_E_FAIL;
    // The separator itself is kept: for "C:\nf\lib.dll" the cut is 5, the first 6 characters
    // "C:\nf\" stay and the name follows them. Without a separator the result is the bare name, a
    // relative path.
    const size_t cut = moduleFile.find_last_of(u"\\/");
    std::u16string result = cut == std::u16string::npos ? std::u16string() : moduleFile.substr(0, cut + 1);
    result += name;
    // CopyPath copies the terminator too, so 259 characters is the longest path that fits a buffer
    // of VEX_MAX_PATH; 260 is refused here.
    if (result.size() >= VEX_MAX_PATH) return VEX_E_FAIL;
    path->swap(result);
    return VEX_S_OK;
}

int32_t WriteRulesCacheFile(const RuleArray* rules, uint32_t moduleId, const char16_t* path) {
    if (!path || !rules || !IsModuleNumber(moduleId)) return VEX_E_INVALIDARG;
    const std::string file = host::ToUtf8(path);
    std::string text;
    const int32_t read = ReadTextFile(file.c_str(), &text);
    if (read < 0) {
        // The other modules' rules may be in it: it is not replaced.
        VEX_LOG_ERROR(u"%u load filter rules error\n", __LINE__);
        return read;
    }

    RuleArray document;
    bool merged = false;
    int32_t result = VEX_S_OK;
    // A missing file comes this way as well: its reading does not fail but leaves the text empty,
    // and the module's rules then make up the whole file.
    if (text.empty()) {
        VEX_LOG_ERROR(u"%u cached filter rules is empty\n", __LINE__);
    } else if (RulesFromJsonTextInPlace(&text, &document) < 0) {  // the text is written anew below
        VEX_LOG_ERROR(u"%u load filter rules from json error\n", __LINE__);
    } else {
        // The array holds plain pointers, so a rule left out has to be deleted here, and the swap
        // below takes its dead pointer out of the document before anything else walks it. With
        // MIDs 3, 5, 3, 7 and module 3 saved, 5 and 7 stay in that order and the new rules of 3
        // come after them. A null entry is carried over as it is.
        RuleSequence kept;
        for (FilterRule* rule : document.Rules) {
            if (rule && rule->MID == moduleId)
                delete rule;
            else
                kept.push_back(rule);
        }
        document.Rules.swap(kept);
        if (AddFilterRules(&document, rules, 0) < 0)
            VEX_LOG_ERROR(u"%u add filter rules error\n", __LINE__);
        else
            merged = DocumentText(document, &text, &result);
    }
    // Without a document to keep, the file gets the module's rules alone.
    if (!merged && !DocumentText(*rules, &text, &result)) return result;
    return StoreText(file, text);
}

RuleCache::RuleCache(ModuleRuleStore& store, ModuleFileFn moduleFile)
    : store_(store), moduleFile_(std::move(moduleFile)) {}

// Without a module file function the name is empty, which CachePathBeside answers with VEX_E_FAIL.
int32_t RuleCache::CachePath(RuleTableKind kind, std::u16string* path) const {
    return CachePathBeside(moduleFile_ ? moduleFile_() : std::u16string(), FileName(kind), path);
}

int32_t RuleCache::CopyPath(RuleTableKind kind, char16_t* out) const {
    if (!out) return VEX_E_INVALIDARG;
    std::u16string path;
    const int32_t result = CachePath(kind, &path);
    if (result < 0) return result;
    std::memcpy(out, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    return VEX_S_OK;
}

int32_t RuleCache::GetRulesCachePath(char16_t* out) const { return CopyPath(RuleTableKind::kNormal, out); }

int32_t RuleCache::GetWhiteListCachePath(char16_t* out) const { return CopyPath(RuleTableKind::kWhiteList, out); }

int32_t RuleCache::LoadDocument(RuleTableKind kind, std::string* text, const ChangedFn& changed) {
    RuleArray document;
    json::RuleDocumentCuts cuts;
    // Only a negative result stops the load; with any other the rules that were read go to the
    // table, and the caller gets that result.
    const int32_t read = RulesFromJsonTextInPlace(text, &document, &cuts);
    if (read < 0) {
        VEX_LOG_ERROR(u"%u load filter rules from json error\n", __LINE__);
        return read;
    }
    const bool whiteList = kind == RuleTableKind::kWhiteList;
    // The modules that the bounded parse skipped are handed over with the rules, so that the store
    // can tell them from modules the file does not name. The callback runs under the object lock
    // and must not wait for the cache mutex, which is taken before that lock.
    store_.LoadTable(kind, document, cuts.SkippedModules, [&](const std::vector<uint32_t>& modules) {
        if (changed) changed(modules, whiteList);
    });
    return read;
}

int32_t RuleCache::LoadRulesCache(const ChangedFn& changed) {
    // Held over both files, so a save through this object cannot fall between the two loads.
    plat::LockGuard order(order_);
    int32_t result = VEX_S_OK;
    for (RuleTableKind kind : {RuleTableKind::kNormal, RuleTableKind::kWhiteList}) {
        std::u16string path;
        result = CachePath(kind, &path);
        if (result < 0) {
            if (kind == RuleTableKind::kNormal)
                VEX_LOG_ERROR(u"%u get the file name for cached filter rules error\n", __LINE__);
            else
                VEX_LOG_ERROR(u"%u get file name for cached white list rules error\n", __LINE__);
            // A failure ends only this table's pass. As each pass overwrites the result, an error
            // of the normal file shows in the log alone once the white list has loaded.
            continue;
        }
        std::string text;
        result = ReadTextFile(host::ToUtf8(path).c_str(), &text);
        if (result < 0) {
            VEX_LOG_ERROR(u"%u load cached filter rules content error\n", __LINE__);
            continue;
        }
        result = LoadDocument(kind, &text, changed);  // kept: the white-list file's result is the answer
    }
    return result;
}

void RuleCache::SweepLeftovers() {
    // Saves through this object hold the same mutex, so none of them is halfway through its write
    // while leftovers are removed.
    plat::LockGuard order(order_);
    for (RuleTableKind kind : {RuleTableKind::kNormal, RuleTableKind::kWhiteList}) {
        std::u16string path;
        if (CachePath(kind, &path) >= 0) SweepTemporaries(path);
    }
}

int32_t RuleCache::CacheModuleRules(uint32_t moduleId, uint32_t flags) {
    const RuleTableKind kind = TableForFlags(flags);
    const bool whiteList = kind == RuleTableKind::kWhiteList;
    std::u16string path;
    CachePath(kind, &path);  // a failure leaves the path empty: the write fails

    // Taken before the rules are copied and held until the file is written. Otherwise a save with
    // an older copy could write after a newer one and put old rules back in the file.
    plat::LockGuard order(order_);
    // A copy of the rules, made under the object lock; the file is written
    // without it.
    RuleArray rules;
    InitRuleArray(&rules);
    int32_t copied = VEX_S_OK;
    switch (store_.CopyForSave(kind, moduleId, &rules, &copied)) {
    case ModuleRuleStore::CopyOutcome::kCopied:
        break;
    case ModuleRuleStore::CopyOutcome::kNoEntry:
        if (whiteList)
            VEX_LOG_ERROR(u"%u can not found module %u filter rules error\n", __LINE__, moduleId);
        else
            VEX_LOG_ERROR(u"%u can not found filter rules for module:%u\n", __LINE__, moduleId);
        return VEX_E_FAIL;
    case ModuleRuleStore::CopyOutcome::kNoRules:
        if (whiteList)
            VEX_LOG_ERROR(u"%u module filter rules is null\n", __LINE__);
        else
            VEX_LOG_ERROR(u"%u module %u filter rules is null\n", __LINE__, moduleId);
        return VEX_E_FAIL;
    }

    // Starting from the copy's result lets a failed copy skip both writes and still reach the log
    // line below.
    int32_t written = copied;
    // The copy covers the whole table here, so the old file is replaced without being read. A
    // single module has to go through the merge, or the other modules' rules in the file would be
    // lost.
    if (copied >= 0 && moduleId == VEX_MODULE_ALL) {
        std::string text;
        if (DocumentText(rules, &text, &written)) written = StoreText(host::ToUtf8(path), text);
    } else if (copied >= 0) {
        written = WriteRulesCacheFile(&rules, moduleId, path.c_str());
    }
    if (written < 0) VEX_LOG_ERROR(u"%u cache filter rules error\n", __LINE__);
    return VEX_S_OK;  // kept: a save that failed is logged, not reported
}

}  // namespace vex
