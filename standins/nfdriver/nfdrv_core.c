/* Filter-driver stand-in core: see nfdrv_core.h. */
#include "nfdrv_core.h"

#include <string.h>

#include "rule_blocks.h"
#include "rule_buffer_layout.h"

/* PayloadRecord: Size u8, at most VEX_PAYLOAD_MAX_DATA. */
#define NFDRV_PAYLOAD_SIZE_OFFSET 6u

/* Little-endian field access at any alignment. */
static uint32_t ReadU8(const uint8_t* p) { return p[0]; }
static uint32_t ReadU32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
static uint64_t ReadU64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
static void WriteU64(uint8_t* p, uint64_t v) { memcpy(p, &v, sizeof v); }

/* The host table is copied by value, so only its Context has to outlive this call. Zeroing leaves
   Rules NULL, which later clears rely on. Running this on a core that still holds rules would lose
   the block without freeing it. */
void NfDrvCoreInit(NfDrvCore* core, const NfDrvHost* host) {
    memset(core, 0, sizeof *core);
    core->Host = *host;
    /* No console endpoint known: every address 0, every port "any". */
    core->Super[1] = core->Super[3] = core->Super[5] = 65536u;
}

/* The block goes back with RulesAllocation, not RulesSize, because an adopted block can be longer
   than the bytes in use. Resetting the fields makes a second call do nothing. Counters and values
   stay as they are. */
void NfDrvCoreClearRules(NfDrvCore* core) {
    if (core->Rules != NULL) core->Host.Free(core->Host.Context, core->Rules, core->RulesAllocation);
    core->Rules = NULL;
    core->RulesSize = 0;
    core->RulesAllocation = 0;
    core->RuleCount = 0;
}

void NfDrvCoreShutdown(NfDrvCore* core) { NfDrvCoreClearRules(core); }

/* Both results stay 0 until the whole walk has passed, so a refused buffer never reports a partial
   count or size. */
uint32_t NfDrvValidateRuleBuffer(const uint8_t* buffer, uint32_t length, uint32_t* blockCount,
                                 uint32_t* usedSize) {
    RuleBlockWalk walk;
    RuleBlock block;
    int step;
    *blockCount = 0;
    *usedSize = 0;
    if (buffer == NULL || length < VEX_RB_HEADER_SIZE) return NFDRV_ERROR_INVALID_PARAMETER;
    if (ReadU64(buffer + VEX_RB_VERSION) != VEX_RB_VERSION_VALUE) return NFDRV_ERROR_INVALID_PARAMETER;
    /* Like the library's reader: too short for one record means no block. */
    RuleBlockWalkStart(&walk, buffer, length, RuleBufferBlockCount(buffer, length));
    while ((step = RuleBlockWalkNext(&walk, &block)) == RULE_WALK_BLOCK) {
        const uint8_t* record = buffer + block.Offset;
        const uint8_t* list;
        uint32_t i, payloads, domains;
        /* The remaining counts must fall by one per block down to 1: a set of three blocks carries
           3, 2, 1. */
        if (ReadU8(record + VEX_RR_REMAINING) != walk.Count - block.Index) return NFDRV_ERROR_INVALID_PARAMETER;
        /* These limits come before the counts are multiplied into list offsets below. */
        if (ReadU8(record + VEX_RR_MAC_COUNT) > NFDRV_MAX_LIST_RECORDS ||
            ReadU8(record + VEX_RR_IP_COUNT) > NFDRV_MAX_LIST_RECORDS ||
            ReadU8(record + VEX_RR_PORT_COUNT) > NFDRV_MAX_LIST_RECORDS ||
            ReadU8(record + VEX_RR_PAYLOAD_COUNT) > NFDRV_MAX_LIST_RECORDS ||
            ReadU8(record + VEX_RR_DOMAIN_COUNT) > NFDRV_MAX_LIST_RECORDS ||
            ReadU8(record + VEX_RR_LOG_CAPACITY) > VEX_LOG_CAPACITY)
            return NFDRV_ERROR_INVALID_PARAMETER;
        /* Payload patterns hold at most 16 bytes; domain slots are
         * zero-terminated inside their 128 bytes.  Log areas are the
         * driver's own and are not read. */
        list = record + VEX_RR_SIZE + VEX_MAC_RECORD_SIZE * ReadU8(record + VEX_RR_MAC_COUNT) +
               VEX_IP_RECORD_SIZE * ReadU8(record + VEX_RR_IP_COUNT) +
               VEX_PORT_RECORD_SIZE * ReadU8(record + VEX_RR_PORT_COUNT);
        payloads = ReadU8(record + VEX_RR_PAYLOAD_COUNT);
        for (i = 0; i < payloads; ++i, list += VEX_PAYLOAD_RECORD_SIZE)
            if (ReadU8(list + NFDRV_PAYLOAD_SIZE_OFFSET) > VEX_PAYLOAD_MAX_DATA) return NFDRV_ERROR_INVALID_PARAMETER;
        /* The payload loop has moved list past its last record, so it now points at the first
           domain slot; the two loops must keep this order. */
        domains = ReadU8(record + VEX_RR_DOMAIN_COUNT);
        for (i = 0; i < domains; ++i, list += VEX_DOMAIN_SLOT_SIZE)
            if (memchr(list, 0, VEX_DOMAIN_SLOT_SIZE) == NULL) return NFDRV_ERROR_INVALID_PARAMETER;
    }
    /* The loop also ends when a block does not fit in length. Without this test a truncated buffer
       would be accepted. */
    if (step == RULE_WALK_PAST_END) return NFDRV_ERROR_INVALID_PARAMETER;
    *blockCount = walk.Count;
    *usedSize = walk.Offset;
    return NFDRV_ERROR_SUCCESS;
}

/* Replaces the stored set. The old one is released only once nothing can fail any more, so a
   refused request leaves the current rules in force. */
static uint32_t SetRules(NfDrvCore* core, const NfDrvRequest* request, int* adopted) {
    uint32_t count, used, error;
    uint8_t* copy;
    /* Empty input is a valid request that removes all rules, not an error. */
    if (request->Input == NULL || request->InputLength == 0) {
        NfDrvCoreClearRules(core);
        return NFDRV_ERROR_SUCCESS;
    }
    error = NfDrvValidateRuleBuffer((const uint8_t*)request->Input, request->InputLength, &count, &used);
    if (error != NFDRV_ERROR_SUCCESS) return error;
    /* Adoption happens only after validation, so a refused buffer stays with the host. The full
       InputLength is kept for the later free: with 1000 bytes passed and 900 used, RulesAllocation
       is 1000 and RulesSize 900. */
    if (request->InputAdoptable) {
        copy = (uint8_t*)request->Input;
        *adopted = 1;
        NfDrvCoreClearRules(core);
        core->RulesAllocation = request->InputLength;
    } else {
        /* Only the used bytes are copied, which drops trailing ones. Allocating before the clear
           keeps the old set when memory runs out. */
        copy = (uint8_t*)core->Host.Allocate(core->Host.Context, used);
        if (copy == NULL) return NFDRV_ERROR_NOT_ENOUGH_MEMORY;
        memcpy(copy, request->Input, used);
        NfDrvCoreClearRules(core);
        core->RulesAllocation = used;
    }
    /* Set after the clear, which would otherwise reset them. */
    core->Rules = copy;
    core->RulesSize = used;
    core->RuleCount = count;
    return NFDRV_ERROR_SUCCESS;
}

/* Starts a walk over the stored blocks, in order (a validated set: every
 * block fits). */
static void StartStoredWalk(const NfDrvCore* core, RuleBlockWalk* walk) {
    RuleBlockWalkStart(walk, core->Rules, core->RulesSize, core->RuleCount);
}

/* The stored MID is one byte, so a moduleId above 255 matches no block. */
uint32_t NfDrvCoreModuleRuleCount(const NfDrvCore* core, uint32_t moduleId) {
    RuleBlockWalk walk;
    RuleBlock block;
    uint32_t found = 0;
    StartStoredWalk(core, &walk);
    while (RuleBlockWalkNext(&walk, &block) == RULE_WALK_BLOCK) {
        if (ReadU8(core->Rules + block.Offset + VEX_RR_MID) == moduleId) ++found;
    }
    return found;
}

/* The visitor must not replace or clear the set: the walk is still reading the block that this
   would free. */
void NfDrvCoreVisitRules(const NfDrvCore* core, NfDrvRuleVisitor visit, void* context) {
    RuleBlockWalk walk;
    RuleBlock block;
    StartStoredWalk(core, &walk);
    while (RuleBlockWalkNext(&walk, &block) == RULE_WALK_BLOCK) {
        visit(context, ReadU8(core->Rules + block.Offset + VEX_RR_MID),
              ReadU32(core->Rules + block.Offset + VEX_RR_ID));
    }
}

/* Builds a rule buffer holding only one module's blocks. The first walk adds up the space needed
   and the second copies, so a short output buffer is refused before anything is written. A module
   without rules gets a bare header and success. */
static uint32_t ReadModuleRules(NfDrvCore* core, const NfDrvRequest* request, uint32_t* returned) {
    RuleBlockWalk walk;
    RuleBlock block;
    uint32_t moduleId, needed = VEX_RB_HEADER_SIZE, kept = 0, written = 0;
    uint8_t* out = (uint8_t*)request->Output;
    uint8_t* last = NULL;
    if (request->Input == NULL || request->InputLength != 4) return NFDRV_ERROR_INVALID_PARAMETER;
    moduleId = ReadU32((const uint8_t*)request->Input);
    StartStoredWalk(core, &walk);
    while (RuleBlockWalkNext(&walk, &block) == RULE_WALK_BLOCK) {
        if (ReadU8(core->Rules + block.Offset + VEX_RR_MID) == moduleId) {
            needed += block.Size;
            ++kept;
        }
    }
    if (out == NULL || request->OutputLength < needed) return NFDRV_ERROR_INSUFFICIENT_BUFFER;
    memset(out, 0, VEX_RB_HEADER_SIZE);
    WriteU64(out + VEX_RB_VERSION, VEX_RB_VERSION_VALUE);
    written = VEX_RB_HEADER_SIZE;
    StartStoredWalk(core, &walk);
    while (RuleBlockWalkNext(&walk, &block) == RULE_WALK_BLOCK) {
        const uint8_t* record = core->Rules + block.Offset;
        if (ReadU8(record + VEX_RR_MID) != moduleId) continue;
        memcpy(out + written, record, block.Size);
        last = out + written;
        /* Renumbers the copies for the smaller set: if two of five stored blocks match, they get 2
           and 1. The value fits a byte because validation ties the stored count to this one-byte
           field. */
        last[VEX_RR_REMAINING] = (uint8_t)kept--;
        written += block.Size;
    }
    /* In the stored set this block may have been followed by one of another module; here nothing
       follows it. last is NULL when no block matched. */
    if (last != NULL) WriteU64(last + VEX_RR_NEXT, 0);
    *returned = written;
    return NFDRV_ERROR_SUCCESS;
}

/* A larger output buffer is accepted, and only size bytes of it are written and reported. */
static uint32_t ReadOut(const NfDrvRequest* request, const void* value, uint32_t size,
                        uint32_t* returned) {
    if (request->Output == NULL || request->OutputLength < size) return NFDRV_ERROR_INSUFFICIENT_BUFFER;
    memcpy(request->Output, value, size);
    *returned = size;
    return NFDRV_ERROR_SUCCESS;
}

/* Unlike ReadOut this wants the exact length; on a mismatch the stored value is untouched. */
static uint32_t WriteIn(const NfDrvRequest* request, void* value, uint32_t size) {
    if (request->Input == NULL || request->InputLength != size) return NFDRV_ERROR_INVALID_PARAMETER;
    memcpy(value, request->Input, size);
    return NFDRV_ERROR_SUCCESS;
}

/* Keep this list in step with the switch in Run: its default case reads module rules, so a code
   listed only here would be run as that request. */
static int IsKnownCode(uint32_t code) {
    switch (code) {
    case NFDRV_IOCTL_GET_VALUE64:
    case NFDRV_IOCTL_SET_VALUE:
    case NFDRV_IOCTL_GET_VALUE:
    case NFDRV_IOCTL_SET_SUPER:
    case NFDRV_IOCTL_GET_SUPER:
    case NFDRV_IOCTL_SET_VALUE2:
    case NFDRV_IOCTL_SET_RULES:
    case NFDRV_IOCTL_READ_MODULE:
        return 1;
    default:
        return 0;
    }
}

static uint32_t Run(NfDrvCore* core, const NfDrvRequest* request, uint32_t* returned, int* adopted) {
    uint32_t required = NFDRV_CODE_ACCESS(request->Code);
    if (!IsKnownCode(request->Code)) return NFDRV_ERROR_INVALID_FUNCTION;
    /* Every required bit must be granted; extra ones do no harm. Required 3 with granted 1 leaves
       2, so the request is denied. */
    if ((required & ~request->GrantedAccess) != 0) return NFDRV_ERROR_ACCESS_DENIED;
    switch (request->Code) {
    case NFDRV_IOCTL_GET_VALUE64:
        return ReadOut(request, &core->Value64, sizeof core->Value64, returned);
    case NFDRV_IOCTL_SET_VALUE:
        return WriteIn(request, &core->Value, sizeof core->Value);
    case NFDRV_IOCTL_GET_VALUE:
        return ReadOut(request, &core->Value, sizeof core->Value, returned);
    case NFDRV_IOCTL_SET_SUPER:
        /* The length comes from the constant, not from sizeof, so it must not exceed the 28 bytes
           of Super. */
        return WriteIn(request, core->Super, NFDRV_SUPER_BLOCK_SIZE);
    case NFDRV_IOCTL_GET_SUPER:
        return ReadOut(request, core->Super, NFDRV_SUPER_BLOCK_SIZE, returned);
    case NFDRV_IOCTL_SET_VALUE2:
        return WriteIn(request, &core->Value2, sizeof core->Value2);
    case NFDRV_IOCTL_SET_RULES: {
        uint32_t error = SetRules(core, request, adopted);
        if (error == NFDRV_ERROR_SUCCESS) {
            ++core->Counters.RuleSetsAccepted;
            /* Clearing the rules counts as well, so the number changes with each accepted request
               even if the rules are identical. */
            ++core->Value64;
        } else {
            ++core->Counters.RuleSetsRefused;
        }
        return error;
    }
    default: /* NFDRV_IOCTL_READ_MODULE */
        return ReadModuleRules(core, request, returned);
    }
}

/* Runs the request, then records its outcome. Unknown and denied codes are recorded and counted
   too. */
uint32_t NfDrvCoreDispatch(NfDrvCore* core, const NfDrvRequest* request, uint32_t* returned,
                           int* adopted) {
    uint32_t error, keep;
    *returned = 0;
    *adopted = 0;
    error = Run(core, request, returned, adopted);
    if (error != NFDRV_ERROR_SUCCESS) *returned = 0;
    core->LastCode = request->Code;
    core->LastError = error;
    core->LastInputLength = request->Input != NULL ? request->InputLength : 0;
    /* The full length is reported but at most 32 bytes are kept: an input of 100 bytes records
       length 100 and its first 32 bytes. */
    keep = core->LastInputLength < NFDRV_LAST_INPUT_BYTES ? core->LastInputLength : NFDRV_LAST_INPUT_BYTES;
    /* Without this, a short input would leave bytes of an earlier, longer one behind it. */
    memset(core->LastInput, 0, sizeof core->LastInput);
    /* Input is still readable after adoption, since it is now core->Rules and only the previous
       set was freed. A NULL Input gives keep 0 and is not touched. */
    if (keep != 0) memcpy(core->LastInput, request->Input, keep);
    ++core->Counters.Requests;
    if (error != NFDRV_ERROR_SUCCESS) ++core->Counters.Failures;
    return error;
}
