// vexnfctl: where the read-only commands read rules without the control
// object: the cache files beside the control library (what a new control
// object restores, and what a running product stored with its cache flag)
// and the driver itself, module by module, through the device's read
// request.  Neither creates anything, installs or re-arms the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rules/filter_rule.h"

namespace ctl {

// The library's folder (with a separator at the end): `libraryDir`, or
// the tool's own folder when empty.
std::u16string LibraryFolder(const std::string& libraryDir);

// One cache file: its rules, whether it exists, and whether it read as a
// rule document (a file that does not exist is no fault: nothing cached).
struct CacheFile {
    vex::RuleArray rules;
    bool exists = false;
    bool read = false;
    size_t dropped = 0;  // rules the reader refused
};

// Reads the normal ("nf_rules_cache") or the white-list cache file of the
// library in `folder`, telling what is wrong with it: "nf_rules_cache is
// not a rule document: its normal rules were not restored".
void ReadCacheFile(const std::u16string& folder, bool whiteList, CacheFile* file);

// The rules the driver holds for one module, read from the device; false
// after telling why (the device does not open, the request fails).
bool ReadDriverModule(uint32_t moduleId, vex::RuleArray* rules);

// How many rules the cache files hold and of how many modules (by MID).
void CountCached(const CacheFile& normal, const CacheFile& whiteList, size_t* rules, size_t* modules);

// How one module's rules in the driver and in the merge of the cache files
// differ: the IDs of the rules only in one of them (in its order), or the
// same rules in another order.
struct ModuleDiff {
    std::string module;
    std::vector<uint32_t> onlyDriver, onlyCache;
    bool order = false;
};

// The driver's rules against what a new control object sends from these
// cache files: every white-list rule first, as the super module's, then the
// normal rules of each module (a rule whose MID names no module is not
// restored).  `held`: the modules the driver holds rules for, with their
// counts, in the module table's order; `diffs`: the modules that differ.
// False after telling why when the driver does not read.
struct DriverHeld {
    std::vector<std::pair<std::string, size_t>> modules;
    size_t rules = 0;
};
bool CompareDriverWithCache(const CacheFile& normal, const CacheFile& whiteList, DriverHeld* held,
                            std::vector<ModuleDiff>* diffs, std::string* problem);

}  // namespace ctl
