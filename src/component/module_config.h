// The module configuration file: a JSON array of {"module_name", "module_id"}
// objects that replaces the full module table, provided it keeps every
// built-in module under its own name and number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"

namespace vex {

// A module configuration file larger than this is refused: a table of 255
// modules takes a few tens of kilobytes.
constexpr size_t kMostModuleConfigBytes = plat::kMostConfigurationFileBytes;

// Slot 16.  0 when the file is missing, unreadable or no JSON array (nothing
// changes), or when the table was replaced; 0x80070057 for a null path, a
// file above kMostModuleConfigBytes or a list that is not accepted (one of
// more entries than a table holds among them); 0x8007000E when there was
// not memory enough to read the file's text.
int32_t LoadModuleConfig(const char16_t* path);

// The module list a configuration text describes (`path` names the file in
// messages): 0 with *accepted holding the list when it may replace the full
// table; 0 with *accepted empty when the text is no JSON array; 0x80070057
// when the list is not accepted; 0x8007000E when memory ran out.
int32_t ParseModuleConfig(const std::string& text, const char16_t* path, ModuleTable* accepted);

}  // namespace vex
