/*
 * Core of the filter-driver stand-in: the eight buffered control requests of
 * the filter device (codes, access bits and sizes in nfdrv_interface.h), and
 * the rule set they replace and read back.
 *
 * Plain C with no allocation or I/O of its own and no global state: the host
 * (the user-mode daemon today, a kernel-mode driver later) owns the core
 * object, serialises the calls, supplies memory through NfDrvHost and moves
 * the bytes between the caller and the request.  Every length and count in a
 * request is checked here; the host only has to pass buffers of the lengths
 * it states.
 */
#ifndef VEX_NFDRV_CORE_H
#define VEX_NFDRV_CORE_H

#include <stddef.h>
#include <stdint.h>

#include "nfdrv_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Win32 error numbers the core reports. */
#define NFDRV_ERROR_SUCCESS 0u
#define NFDRV_ERROR_INVALID_FUNCTION 1u
#define NFDRV_ERROR_ACCESS_DENIED 5u
#define NFDRV_ERROR_NOT_ENOUGH_MEMORY 8u
#define NFDRV_ERROR_INVALID_PARAMETER 87u
#define NFDRV_ERROR_INSUFFICIENT_BUFFER 122u

/* Memory of the host.  Allocate returns NULL on failure. */
typedef struct NfDrvHost {
    void* Context;
    void* (*Allocate)(void* context, size_t size);
    void (*Free)(void* context, void* block, size_t size);
} NfDrvHost;

typedef struct NfDrvCounters {
    uint64_t Requests;          /* every dispatched request */
    uint64_t Failures;          /* requests that ended with an error */
    uint64_t RuleSetsAccepted;  /* set-rules requests that replaced or cleared the set */
    uint64_t RuleSetsRefused;   /* set-rules requests refused (malformed, no memory) */
} NfDrvCounters;

#define NFDRV_LAST_INPUT_BYTES 32u

typedef struct NfDrvCore {
    NfDrvHost Host;
    uint8_t* Rules;           /* header and rule blocks, or NULL for no rules */
    uint32_t RulesSize;       /* bytes of header and blocks in Rules */
    size_t RulesAllocation;   /* size handed to Host.Free with Rules */
    uint32_t RuleCount;       /* blocks in Rules */
    uint64_t Value64;         /* read by GET_VALUE64: accepted rule sets so far */
    uint32_t Value;           /* written by SET_VALUE, read by GET_VALUE */
    uint32_t Value2;          /* written by SET_VALUE2 */
    uint32_t Super[7];        /* written by SET_SUPER, read by GET_SUPER */
    uint32_t LastCode;        /* the last request, for the host's status report */
    uint32_t LastError;
    uint32_t LastInputLength;
    uint8_t LastInput[NFDRV_LAST_INPUT_BYTES];
    NfDrvCounters Counters;
} NfDrvCore;

typedef struct NfDrvRequest {
    uint32_t Code;
    uint32_t GrantedAccess;  /* NFDRV_ACCESS_* bits of the caller's handle */
    const void* Input;
    uint32_t InputLength;
    void* Output;
    uint32_t OutputLength;
    /* Nonzero when the core may keep Input (a block from Host.Allocate of
     * InputLength bytes) as its new rule set instead of copying it. */
    int InputAdoptable;
} NfDrvRequest;

void NfDrvCoreInit(NfDrvCore* core, const NfDrvHost* host);
/* Drops the rule set (back to the state after NfDrvCoreInit, values kept). */
void NfDrvCoreClearRules(NfDrvCore* core);
void NfDrvCoreShutdown(NfDrvCore* core);

/* Runs one request.  Returns a Win32 error number (0 on success) and stores
 * the bytes written to Output in *returned (0 on failure).  *adopted becomes
 * nonzero when the core kept the request's Input block; the host must then
 * not free or reuse it. */
uint32_t NfDrvCoreDispatch(NfDrvCore* core, const NfDrvRequest* request, uint32_t* returned,
                           int* adopted);

/* Checks a RuleBuffer as set rules does: header version 2, the block count
 * taken from the first record, every block's remaining count, list counts,
 * payload sizes and domain slots, every block within length.  Returns 0 and
 * the block count and the bytes used (header and blocks; trailing bytes are
 * allowed and ignored), or NFDRV_ERROR_INVALID_PARAMETER. */
uint32_t NfDrvValidateRuleBuffer(const uint8_t* buffer, uint32_t length, uint32_t* blockCount,
                                 uint32_t* usedSize);

/* Rule blocks of the current set whose MID is moduleId. */
uint32_t NfDrvCoreModuleRuleCount(const NfDrvCore* core, uint32_t moduleId);
/* Calls visit with the MID and ID of every block of the current set, in
 * order: one walk over the set. */
typedef void (*NfDrvRuleVisitor)(void* context, uint32_t moduleId, uint32_t ruleId);
void NfDrvCoreVisitRules(const NfDrvCore* core, NfDrvRuleVisitor visit, void* context);

#ifdef __cplusplus
}
#endif

#endif /* VEX_NFDRV_CORE_H */
