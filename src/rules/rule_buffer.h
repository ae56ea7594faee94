// The driver's binary rule buffer: its writer (rule_buffer.cpp) and its
// readers (rule_reader.cpp).  Layout, block size and block walk are the
// plain C of src/wire, shared with the driver core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rule_blocks.h"
#include "rule_buffer_layout.h"
#include "rules/filter_rule.h"

namespace vex {

// The driver takes at most this many rules in one set (one RuleBuffer).
constexpr size_t kMaxMergedRules = VEX_RB_MAX_BLOCKS;

// The smallest RuleBuffer that holds a rule: the header and one RuleRecord.
constexpr uint32_t kMinRuleBufferSize = VEX_RB_FIRST_RECORD_END;

// The size of a RuleBuffer of `blocks` rules whose lists are all full.
constexpr uint32_t FullRuleBufferSize(uint32_t blocks) {
    return VEX_RB_HEADER_SIZE +
           blocks * (VEX_RR_SIZE +
                     static_cast<uint32_t>(kMaxListEntries) * (VEX_MAC_RECORD_SIZE + VEX_IP_RECORD_SIZE +
                                                               VEX_PORT_RECORD_SIZE + VEX_PAYLOAD_RECORD_SIZE +
                                                               VEX_DOMAIN_SLOT_SIZE) +
                     VEX_LOG_AREA_SIZE);
}

// Block size from the RuleRecord at `record` (rule_blocks.h).
using ::RuleBlockSize;

uint32_t RuleBufferSize(const RuleArray* array);
uint32_t RuleBufferSize(const FilterRule* const* rules, size_t count);
int32_t SerializeFilterRule(RuleArray* array, void* buffer, uint32_t size, uint32_t* needed);

// Rules to be written as they stand, without validation and without copies:
// rules that validation keeps (ValidationKeepsCopy, validate.h), borrowed
// from their owner for the length of the writing.  They go out as validated
// copies of them would: without log records, and the first `Overridden`
// with MID `Mid` in place of their own (the white-list rules of a merged set
// carry the super module's).
//
// Stamps (optional, one per rule): a stamp names a rule's content.  The
// owner gives two rules the same nonzero stamp only when they are the same
// rule, unchanged in between; 0 names nothing.  A write with a memo leaves
// the lists of a block alone when its rule's stamp is the one the block was
// written from (see RuleBufferMemo).
struct SettledRuleSet {
    std::vector<const FilterRule*> Rules;
    size_t Overridden = 0;
    uint8_t Mid = 0;
    std::vector<uint64_t> Stamps;  // empty, or one per rule
};

inline uint32_t RuleBufferSize(const SettledRuleSet& set) { return RuleBufferSize(set.Rules.data(), set.Rules.size()); }

// What a buffer holds from the writer's last write into it, so that the
// next write of a set with the same layout (the same block sizes in the
// same order) into the same buffer leaves alone the log slots that are
// zero already: nearly all of every block.  A block whose rule carries the
// stamp the block was written from (SettledRuleSet) keeps its lists too:
// only its record (remaining count, MID, next-block address) is written
// again.  Every other byte is written as a full write writes it, so the
// bytes are the same.  A write into another buffer, or with another layout,
// is a full write.  A memo of a buffer that holds zeros only (Zeroed: new
// from the system) lets a write of any layout leave every log slot past
// the records alone: the pages of the log areas, three quarters of a set
// of full lists, are then never touched.  Whoever keeps a memo beside a
// buffer must not let anything else write into that buffer.
struct RuleBufferMemo {
    const void* Buffer = nullptr;        // null: the buffer's bytes are not known
    bool Zeroed = false;                 // every byte of the buffer is zero
    std::vector<uint32_t> BlockSizes;    // of the blocks, in order
    std::vector<uint8_t> LogCounts;      // log slots written in each block; the rest are zero
    std::vector<uint64_t> Stamps;        // the stamp each block was written from (0: none)

    void Forget() {
        Buffer = nullptr;
        Zeroed = false;
        BlockSizes.clear();
        LogCounts.clear();
        Stamps.clear();
    }
};

// Writes the set as SerializeFilterRule writes a RuleArray of such copies,
// with the same log line: 0; 0x8007007A with the needed size stored when
// the buffer is missing or too small (nothing written); 0x80070057 for more
// than 255 rules; 0x80004005 when the writing fails.
int32_t SerializeSettledRules(const SettledRuleSet& set, void* buffer, uint32_t size, uint32_t* needed);
// The two writers with a memo of the buffer (RuleBufferMemo): on entry what
// the buffer holds, on return what it holds now (forgotten when the write
// failed or did not begin).  Null: a full write.
int32_t SerializeSettledRules(const SettledRuleSet& set, void* buffer, uint32_t size, uint32_t* needed,
                              RuleBufferMemo* memo);
int32_t SerializeFilterRule(RuleArray* array, void* buffer, uint32_t size, uint32_t* needed, RuleBufferMemo* memo);
// What the writer does with the log slots past a block's log records:
// kZeroed, as the driver takes them; kLeftUnwritten, for a buffer that only
// the reader (DeserializeFilterRule) reads, which looks at no slot past the
// records: nearly all of every block is then never touched.  Every other
// byte is written as a full write writes it.
enum class UnusedLogSlots { kZeroed, kLeftUnwritten };
int32_t SerializeFilterRule(RuleArray* array, void* buffer, uint32_t size, uint32_t* needed, UnusedLogSlots unused);
// Reads the blocks of a RuleBuffer that fit in `size` into `out`.  With
// `whole`, it tells whether every block the buffer announces was read: a
// buffer cut short or with a block that does not parse reads as far as it
// fits, and callers that take a caller's buffer refuse it then.
int32_t DeserializeFilterRule(void* buffer, uint32_t size, RuleArray* out, bool* whole = nullptr);
// The same, for rules that are only written out again (to a RuleBuffer,
// which holds no keys) and released: with kLeftOut the list entries' keys
// stay empty, and everything else is read as above.
enum class ListKeys { kBuilt, kLeftOut };
int32_t DeserializeFilterRule(void* buffer, uint32_t size, RuleArray* out, bool* whole, ListKeys keys);
int32_t CleanRulesData(void* buffer, uint32_t size, uint32_t moduleId, uint32_t* newSize);

}  // namespace vex
