/* Rule block size and walk: see rule_blocks.h. */
#include "rule_blocks.h"

#include "rule_buffer_layout.h"

/* The record's fixed size comes on top of the lists: with no list entries and 128 log slots a
   block takes 136 + 616 * 128 = 78984 bytes. */
uint64_t RuleBlockBytes(uint64_t macs, uint64_t ips, uint64_t ports, uint64_t payloads,
                        uint64_t domains, uint64_t logSlots) {
    return VEX_RR_SIZE + VEX_MAC_RECORD_SIZE * macs + VEX_IP_RECORD_SIZE * ips +
           VEX_PORT_RECORD_SIZE * ports + VEX_PAYLOAD_RECORD_SIZE * payloads +
           VEX_DOMAIN_SLOT_SIZE * domains + VEX_LOG_RECORD_SIZE * logSlots;
}

/* With every count at 255 the sum is 136 + 255 * 820 = 209236, so the cast to 32 bits loses
   nothing. */
uint32_t RuleBlockSize(const uint8_t* record) {
    return (uint32_t)RuleBlockBytes(record[VEX_RR_MAC_COUNT], record[VEX_RR_IP_COUNT],
                                    record[VEX_RR_PORT_COUNT], record[VEX_RR_PAYLOAD_COUNT],
                                    record[VEX_RR_DOMAIN_COUNT], record[VEX_RR_LOG_CAPACITY]);
}

uint32_t RuleBufferBlockCount(const uint8_t* buffer, uint32_t size) {
    return size < VEX_RB_FIRST_RECORD_END ? 0 : buffer[VEX_RB_FIRST_REMAINING];
}

void RuleBlockWalkStart(RuleBlockWalk* walk, const uint8_t* buffer, uint32_t size, uint32_t count) {
    walk->Buffer = buffer;
    walk->Size = size;
    walk->Count = count;
    walk->Index = 0;
    walk->Offset = VEX_RB_HEADER_SIZE;
}

int RuleBlockWalkNext(RuleBlockWalk* walk, RuleBlock* block) {
    uint32_t size;
    if (walk->Index >= walk->Count) return RULE_WALK_END;
    /* Offset never passes Size once a block was visited; the check covers a
     * buffer shorter than its header. */
    if (walk->Offset > walk->Size || walk->Size - walk->Offset < VEX_RR_SIZE) return RULE_WALK_PAST_END;
    size = RuleBlockSize(walk->Buffer + walk->Offset);
    /* Compared with the bytes left, not by adding to Offset, which could wrap. The walk is still
       unchanged here, so a repeated call ends the same way. */
    if (size > walk->Size - walk->Offset) return RULE_WALK_PAST_END;
    block->Index = walk->Index++;
    block->Offset = walk->Offset;
    block->Size = size;
    walk->Offset += size;
    return RULE_WALK_BLOCK;
}

/* Takes back the step: with Count 3 and the first block removed, Index goes from 1 to 0 and Count
   to 2, leaving two visits. */
void RuleBlockWalkRemoved(RuleBlockWalk* walk, const RuleBlock* block) {
    walk->Offset = block->Offset;
    --walk->Index;
    --walk->Count;
}
