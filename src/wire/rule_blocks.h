/*
 * The rule blocks of a RuleBuffer (layout in rule_buffer_layout.h): the size
 * of a block and a bounds-checked walk over the blocks of a buffer, shared
 * by the library's writer and readers and by the driver core.
 *
 * A walk goes by the list counts and the log capacity of each RuleRecord,
 * never by the stored addresses, and never looks at a byte outside the size
 * it is given.  Plain C (C11 or C++), standard headers only.
 */
#ifndef VEX_RULE_BLOCKS_H
#define VEX_RULE_BLOCKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of a rule block with these list counts and log slots.  64-bit:
 * before validation the lists of a rule are unbounded. */
uint64_t RuleBlockBytes(uint64_t macs, uint64_t ips, uint64_t ports, uint64_t payloads,
                        uint64_t domains, uint64_t logSlots);

/* Size of the block whose RuleRecord (VEX_RR_SIZE bytes) is at `record`, from
 * its counts and log capacity; 8-bit counts keep it below 2^18. */
uint32_t RuleBlockSize(const uint8_t* record);

/* Blocks a buffer announces: the remaining count of its first record, none
 * when the buffer cannot hold a first record. */
uint32_t RuleBufferBlockCount(const uint8_t* buffer, uint32_t size);

typedef struct RuleBlockWalk {
    const uint8_t* Buffer;
    uint32_t Size;   /* bytes of the buffer */
    uint32_t Count;  /* blocks to visit */
    uint32_t Index;  /* blocks visited */
    uint32_t Offset; /* where the next block starts; after the last, the bytes used */
} RuleBlockWalk;

typedef struct RuleBlock {
    uint32_t Index;  /* 0 for the first block visited */
    uint32_t Offset; /* of its RuleRecord, from the start of the buffer */
    uint32_t Size;   /* RuleBlockSize of its record */
} RuleBlock;

enum {
    RULE_WALK_END = 0,      /* all Count blocks visited */
    RULE_WALK_BLOCK = 1,    /* *block is the next block; it lies wholly inside the buffer */
    RULE_WALK_PAST_END = -1 /* the next block's record or lists run past the size */
};

/* Starts a walk over `count` blocks from the end of the header. */
void RuleBlockWalkStart(RuleBlockWalk* walk, const uint8_t* buffer, uint32_t size, uint32_t count);

/* Steps to the next block.  After RULE_WALK_PAST_END the walk stays there. */
int RuleBlockWalkNext(RuleBlockWalk* walk, RuleBlock* block);

/* The caller has removed `block`, the block just visited, by moving the
 * bytes behind it down to its offset: the walk visits the block that now
 * stands there next, and one block fewer in all. */
void RuleBlockWalkRemoved(RuleBlockWalk* walk, const RuleBlock* block);

#ifdef __cplusplus
}
#endif

#endif /* VEX_RULE_BLOCKS_H */
