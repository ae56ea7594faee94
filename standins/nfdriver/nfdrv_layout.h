/* Offsets and sizes of the RuleBuffer as the driver core reads it.
 * Provisional: to be replaced by the rule model's shared layout header. */
#ifndef VEX_NFDRV_LAYOUT_H
#define VEX_NFDRV_LAYOUT_H

#define VEX_RULE_BUFFER_VERSION 2u
#define VEX_RULE_HEADER_SIZE 16u
#define VEX_RH_VERSION 0u

#define VEX_RULE_RECORD_SIZE 136u
#define VEX_RR_NEXT 0u
#define VEX_RR_REMAINING 16u
#define VEX_RR_MAC_COUNT 17u
#define VEX_RR_IP_COUNT 32u
#define VEX_RR_PORT_COUNT 48u
#define VEX_RR_PAYLOAD_COUNT 64u
#define VEX_RR_DOMAIN_COUNT 80u
#define VEX_RR_LOG_COUNT 96u
#define VEX_RR_LOG_CAPACITY 97u
#define VEX_RR_MID 120u

#define VEX_MAC_RECORD_SIZE 28u
#define VEX_IP_RECORD_SIZE 8u
#define VEX_PORT_RECORD_SIZE 16u
#define VEX_PAYLOAD_RECORD_SIZE 24u
#define VEX_PR_SIZE 6u
#define VEX_PAYLOAD_PATTERN_SIZE 16u
#define VEX_DOMAIN_SLOT_SIZE 128u
#define VEX_LOG_RECORD_SIZE 616u
#define VEX_LOG_CAPACITY 128u
#define VEX_MAX_LIST_RECORDS 128u

#endif
