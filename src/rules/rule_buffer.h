// The driver's binary rule buffer: its writer (rule_buffer.cpp) and its
// readers (rule_reader.cpp).  Layout, block size and block walk are the
// plain C of src/wire, shared with the driver core.
#pragma once

#include <cstdint>

#include "rule_blocks.h"
#include "rules/filter_rule.h"

namespace vex {

// Block size from the RuleRecord at `record` (rule_blocks.h).
using ::RuleBlockSize;

uint32_t RuleBufferSize(const RuleArray* array);
int32_t SerializeFilterRule(RuleArray* array, void* buffer, uint32_t size, uint32_t* needed);
int32_t DeserializeFilterRule(void* buffer, uint32_t size, RuleArray* out);
int32_t CleanRulesData(void* buffer, uint32_t size, uint32_t moduleId, uint32_t* newSize);

}  // namespace vex
