/*
 * Status report of the filter-driver stand-in: its state as "key=value\n"
 * lines, written the same by the user-mode daemon (its status reply) and the
 * kernel-mode image (its status control code), so that tests read either
 * one the same way.
 *
 *   pid, connections (open handles not counting the one that asks), rules,
 *   rules_bytes, module.<MID> (blocks per module, nonzero only),
 *   rule_order (MID:ID per block, in order), value64, value, value2,
 *   super (seven words), requests, failures, rule_sets_accepted,
 *   rule_sets_refused, last_code (0x%08x), last_error, last_input_length,
 *   last_input (hex of its first bytes)
 *
 * Plain C without the C library's formatting, so that it links into the
 * kernel image as well.
 */
#ifndef VEX_NFDRV_STATUS_H
#define VEX_NFDRV_STATUS_H

#include <stdint.h>

#include "nfdrv_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the report into out (capacity bytes; no terminating zero) and
 * returns its length.  When the length exceeds capacity, only the first
 * capacity bytes were written: the caller asks again with more room. */
uint32_t NfDrvStatusText(const NfDrvCore* core, uint64_t processId, uint32_t connections, char* out,
                         uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* VEX_NFDRV_STATUS_H */
