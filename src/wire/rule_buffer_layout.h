/*
 * Layout of the driver's binary rule buffer, shared by the user-mode writer
 * and reader and by the driver core (plain C, no types, no padding rules of
 * any compiler: every field is addressed by its byte offset).
 *
 * All integers are little-endian.  Offsets are in bytes from the start of
 * the structure named.
 *
 *   buffer     = header, then rule blocks back to back
 *   rule block = RuleRecord, MacRecord x macs, IpRecord x ips,
 *                PortRecord x ports, PayloadRecord x payloads,
 *                DomainSlot x domains, LogArea (LogRecord x capacity)
 *
 * Address fields are 64-bit: the address of the place inside this buffer as
 * the writer's process sees it, sign-extended from a 32-bit pointer.  Readers
 * never follow them; they walk by the counts and the log capacity.
 */
#ifndef VEX_RULE_BUFFER_LAYOUT_H
#define VEX_RULE_BUFFER_LAYOUT_H

/* Header (16 bytes at buffer offset 0). */
#define VEX_RB_VERSION 0     /* u64: 2 */
#define VEX_RB_RESERVED0 8   /* u32: 0 */
#define VEX_RB_RESERVED1 12  /* u32: 0 */
#define VEX_RB_HEADER_SIZE 16
#define VEX_RB_VERSION_VALUE 2

/* RuleRecord (136 bytes at the start of each rule block). */
#define VEX_RR_NEXT 0               /* u64: address of the next RuleRecord, 0 in the last */
#define VEX_RR_ACTION 8             /* u16 */
#define VEX_RR_DIRECTION 10         /* u8; byte 11 is 0 */
#define VEX_RR_ETHERNET 12          /* u16 */
#define VEX_RR_PROTOCOL 14          /* u16 */
#define VEX_RR_REMAINING 16         /* u8: blocks from this one to the end (n ... 1) */
#define VEX_RR_MAC_COUNT 17         /* u8; bytes 18-23 are 0 */
#define VEX_RR_MAC_ADDR 24          /* u64: first MacRecord */
#define VEX_RR_IP_COUNT 32          /* u8; bytes 33-39 are 0 */
#define VEX_RR_IP_ADDR 40           /* u64: first IpRecord */
#define VEX_RR_PORT_COUNT 48        /* u8; bytes 49-55 are 0 */
#define VEX_RR_PORT_ADDR 56         /* u64: first PortRecord */
#define VEX_RR_PAYLOAD_COUNT 64     /* u8; bytes 65-71 are 0 */
#define VEX_RR_PAYLOAD_ADDR 72      /* u64: first PayloadRecord */
#define VEX_RR_DOMAIN_COUNT 80      /* u8; bytes 81-87 are 0 */
#define VEX_RR_DOMAIN_ADDR 88       /* u64: first DomainSlot */
#define VEX_RR_LOG_COUNT 96         /* u8: log records written so far */
#define VEX_RR_LOG_CAPACITY 97      /* u8: slots of the LogArea; bytes 98-103 are 0 */
#define VEX_RR_LOG_ADDR 104         /* u64: LogArea */
#define VEX_RR_FLOW 112             /* u64: liFlow */
#define VEX_RR_MID 120              /* u8: owning module; bytes 121-123 are 0 */
#define VEX_RR_ID 124               /* u32 */
#define VEX_RR_PRIORITY 128         /* u32 */
#define VEX_RR_PER_SECONDS 132      /* u8 */
#define VEX_RR_CNT_IN_TIME 133      /* u8 */
#define VEX_RR_DNS_PORT 134         /* u16 */
#define VEX_RR_SIZE 136

/* Offset of the first block's remaining count in the buffer, and the size a
 * buffer needs before it holds a first RuleRecord. */
#define VEX_RB_FIRST_REMAINING (VEX_RB_HEADER_SIZE + VEX_RR_REMAINING) /* 32 */
#define VEX_RB_FIRST_RECORD_END (VEX_RB_HEADER_SIZE + VEX_RR_SIZE)     /* 152 */

/* List records. */
#define VEX_MAC_RECORD_SIZE 28      /* Type i8, Src[6], Dest[6], 0[3], MacAddress[6], 0[2], Ip u32 */
#define VEX_IP_RECORD_SIZE 8        /* ipv4AddrLow u32, ipv4AddrHigh u32 */
#define VEX_IP_RECORD_LOW 0
#define VEX_IP_RECORD_HIGH 4
#define VEX_PORT_RECORD_SIZE 16     /* localLow, localHigh, remoteLow, remoteHigh, u32 each */
#define VEX_PORT_RECORD_LOCAL_LOW 0
#define VEX_PORT_RECORD_LOCAL_HIGH 4
#define VEX_PORT_RECORD_REMOTE_LOW 8
#define VEX_PORT_RECORD_REMOTE_HIGH 12
#define VEX_PAYLOAD_RECORD_SIZE 24  /* Offset i16, Depth i16, Ctrl i8, Calc i8, Size u8, Data[16], 0 */
#define VEX_PAYLOAD_MAX_DATA 16
#define VEX_DOMAIN_SLOT_SIZE 128    /* UTF-8, zero-terminated, at most 127 bytes of text */
#define VEX_DOMAIN_MAX_TEXT 127
#define VEX_LOG_RECORD_SIZE 616     /* LogRecord; Time (u64) at 72 is 0 in an empty slot */
#define VEX_LOG_RECORD_TIME 72
#define VEX_LOG_CAPACITY 128        /* slots the writer gives every rule */
#define VEX_LOG_AREA_SIZE (VEX_LOG_RECORD_SIZE * VEX_LOG_CAPACITY) /* 78848 */

/* A buffer holds at most this many blocks (the remaining count is 8-bit). */
#define VEX_RB_MAX_BLOCKS 255

#endif /* VEX_RULE_BUFFER_LAYOUT_H */
