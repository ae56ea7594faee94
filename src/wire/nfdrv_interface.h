/*
 * The filter driver's device interface, as the library, the driver core and
 * every driver host (the Linux daemon, a kernel-mode driver) and the
 * installer stand-in see it: the device names, the control codes with their
 * access bits and transfer sizes, the super block and the driver's limits.
 * The rule set the requests carry is laid out in rule_buffer_layout.h.
 *
 * Plain C (C11 or C++), standard headers only: kernel-mode code includes it
 * as it is.
 */
#ifndef VEX_NFDRV_INTERFACE_H
#define VEX_NFDRV_INTERFACE_H

/* Device names, tried in this order.  String literals: a wide form is made
 * by concatenation, u"" NFDRV_DEVICE_NAME or L"\\Device\\" NFDRV_DEVICE_BASE_NAME. */
#define NFDRV_DEVICE_BASE_NAME "VexEntBw"
#define NFDRV_DEVICE_NAME "\\\\.\\" NFDRV_DEVICE_BASE_NAME
#define NFDRV_GLOBAL_DEVICE_NAME "\\\\.\\Global\\" NFDRV_DEVICE_BASE_NAME

/* Control codes, laid out as CTL_CODE(device type, function, method,
 * access) lays them out: device type in bits 16-31, access in bits 14-15,
 * function in bits 2-13, transfer method in bits 0-1.  Every request is
 * buffered.  The access bits are what the caller's handle must have been
 * opened with; the driver checks them. */
#define NFDRV_DEVICE_TYPE 0x8328u
#define NFDRV_METHOD_BUFFERED 0u
#define NFDRV_ACCESS_ANY 0u   /* FILE_ANY_ACCESS */
#define NFDRV_ACCESS_READ 1u  /* FILE_READ_DATA */
#define NFDRV_ACCESS_WRITE 2u /* FILE_WRITE_DATA */
#define NFDRV_CTL_CODE(function, access) \
    ((NFDRV_DEVICE_TYPE << 16) | ((access) << 14) | ((function) << 2) | NFDRV_METHOD_BUFFERED)
/* The access a code needs. */
#define NFDRV_CODE_ACCESS(code) (((code) >> 14) & 3u)

/* Requests that change the driver's state need write access; those that
 * only read it need none. */
#define NFDRV_IOCTL_GET_VALUE64 NFDRV_CTL_CODE(0x860u, NFDRV_ACCESS_ANY)   /* out: 8 bytes */
#define NFDRV_IOCTL_SET_VALUE NFDRV_CTL_CODE(0x861u, NFDRV_ACCESS_WRITE)   /* in: 4 bytes */
#define NFDRV_IOCTL_GET_VALUE NFDRV_CTL_CODE(0x862u, NFDRV_ACCESS_ANY)     /* out: 4 bytes */
#define NFDRV_IOCTL_SET_SUPER NFDRV_CTL_CODE(0x866u, NFDRV_ACCESS_WRITE)   /* in: super block */
#define NFDRV_IOCTL_GET_SUPER NFDRV_CTL_CODE(0x867u, NFDRV_ACCESS_ANY)     /* out: super block */
#define NFDRV_IOCTL_SET_VALUE2 NFDRV_CTL_CODE(0x868u, NFDRV_ACCESS_WRITE)  /* in: 4 bytes */
#define NFDRV_IOCTL_SET_RULES NFDRV_CTL_CODE(0x86Cu, NFDRV_ACCESS_WRITE)   /* in: a RuleBuffer, or nothing */
#define NFDRV_IOCTL_READ_MODULE NFDRV_CTL_CODE(0x86Du, NFDRV_ACCESS_ANY)   /* in: 4-byte module id; out: RuleBuffer */

/* The super block: seven u32 words (address 1, port 1, address 2, port 2,
 * address 3, port 3, reserved). */
#define NFDRV_SUPER_BLOCK_SIZE 28u

/* The driver takes at most this many records of one list in one rule (the
 * other bounds of a rule set follow from its layout). */
#define NFDRV_MAX_LIST_RECORDS 128u

#ifdef __cplusplus
#define NFDRV_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define NFDRV_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* The codes the driver answers to, exactly. */
NFDRV_STATIC_ASSERT(NFDRV_IOCTL_GET_VALUE64 == 0x83282180u, "get value64 code");
NFDRV_STATIC_ASSERT(NFDRV_IOCTL_SET_VALUE == 0x8328A184u, "set value code");
NFDRV_STATIC_ASSERT(NFDRV_IOCTL_GET_VALUE == 0x83282188u, "get value code");
NFDRV_STATIC_ASSERT(NFDRV_IOCTL_SET_SUPER == 0x8328A198u, "set super code");
NFDRV_STATIC_ASSERT(NFDRV_IOCTL_GET_SUPER == 0x8328219Cu, "get super code");
NFDRV_STATIC_ASSERT(NFDRV_IOCTL_SET_VALUE2 == 0x8328A1A0u, "set value2 code");
NFDRV_STATIC_ASSERT(NFDRV_IOCTL_SET_RULES == 0x8328A1B0u, "set rules code");
NFDRV_STATIC_ASSERT(NFDRV_IOCTL_READ_MODULE == 0x832821B4u, "read module code");

#endif /* VEX_NFDRV_INTERFACE_H */
