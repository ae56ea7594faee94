// The stand-in's folders, from the settings of the environment:
//   VEX_PRODUCT_DIR  the product folder; unset or empty: the folder of the
//                    stand-in library itself
//   VEX_CONFIG_DIR   the configuration folder; unset or empty:
//                    <product folder>config
// The settings are read at first use, not at load: test programs link the
// stand-ins, so these load before main has set the environment.
//
// Paths keep the separators they were given ("/" on POSIX, "\" from
// Windows module names); a separator that is added repeats the last one the
// path already holds ("/" when it holds none).  The platform layer accepts
// both separators everywhere.
#pragma once

#include <string>

namespace vex::hbstandin {

struct Folders {
    std::u16string product;  // always ends in a separator
    std::u16string config;   // as configured, no separator added
};

// Pure resolution from the two setting values (UTF-8, empty when unset) and
// the full file name of the stand-in library.
Folders ResolveFolders(const std::string& productSetting, const std::string& configSetting,
                       const std::u16string& libraryFile);

// The folders of this process, resolved once at the first call.
const Folders& CurrentFolders();

bool IsSeparator(char16_t c);
// folder + name, with one separator between them.
std::u16string JoinPath(const std::u16string& folder, const std::u16string& name);

}  // namespace vex::hbstandin
