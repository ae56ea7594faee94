/*
 * The kernel-mode image of the filter-driver stand-in (Windows) answers two
 * control codes of its own besides the driver's eight, both buffered and
 * open to any handle, for tests and tools:
 *
 *   NFDRV_IOCTL_STATUS  no input; out: the status report (nfdrv_status.h),
 *                       STATUS_BUFFER_TOO_SMALL when it does not fit.
 *   NFDRV_IOCTL_FAULT   in: a 4-byte control code.  0: every handle open
 *                       now is lost at once; any other code: the next
 *                       request with that code loses every handle open at
 *                       that moment, its own included, and fails.  A request
 *                       on a lost handle fails with STATUS_INVALID_HANDLE
 *                       (error 6 to the caller), as when a driver dies under
 *                       its callers; handles opened later work.
 */
#ifndef VEX_NFDRV_KERNEL_H
#define VEX_NFDRV_KERNEL_H

#include "nfdrv_interface.h"

/* Device type 0x8328, functions 0x8FF and 0x8FE, buffered, any access. */
#define NFDRV_IOCTL_STATUS NFDRV_CTL_CODE(0x8FFu, NFDRV_ACCESS_ANY) /* 0x832823FC */
#define NFDRV_IOCTL_FAULT NFDRV_CTL_CODE(0x8FEu, NFDRV_ACCESS_ANY)  /* 0x832823F8 */

#endif /* VEX_NFDRV_KERNEL_H */
