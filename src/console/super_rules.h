// The super white-list builder: the rules of the super module (5) that keep
// the endpoint reaching its console servers, the broadcast address, its
// DNS and DHCP servers, its gateways and the access white list's domains.
#pragma once

#include <cstdint>
#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "console/discovery.h"
#include "rules/filter_rule.h"

namespace vex::console {

// Slot 19: ApplySuperRules for a console host text (null: none) and no
// white-list hosts.
int32_t GetSuperRules(const char16_t* consoleHosts, VEX_SUPER_BLOCK* block, void* buffer, uint32_t size,
                      uint32_t* count);

// The super white list of the console hosts A and the white-list hosts B as
// a RuleBuffer, and its super block.  *count: the bytes written, or the
// bytes needed with 0x8007006F.  0x80070057 for a null count or block.
int32_t ApplySuperRules(const std::u16string& consoleHosts, const std::u16string& whiteListHosts,
                        VEX_SUPER_BLOCK* block, void* buffer, uint32_t size, uint32_t* count);

// Appends the domain rule and the endpoint rules to `rules` and writes them.
int32_t SerializeSuperRules(RuleArray* rules, const DomainList& domains, const EndpointList& endpoints,
                            void* buffer, uint32_t size, uint32_t* count);

// The domain rule (ID n + 1): every domain of the list.  0, or 8.
SystemError AddNameSuperConfigurations(const DomainList& domains, RuleArray* rules);

// The DNS rule (ID n + 2), the exception rule (ID n + 1: broadcast, DHCP
// servers, gateways) and one console rule per distinct port list (IDs from
// n + 3), n being the rules already there.  0, 774 (no adapters) or 8.
SystemError AddSuperConfigurations(const EndpointList& endpoints, RuleArray* rules);

// The super module's own white list: the endpoints of the console
// configuration file appended to `rules`, the block filled.  0, 0x80070057,
// or 0x80004005 when the endpoints cannot be collected (nothing added).
int32_t AppendBaseWhiteList(VEX_SUPER_BLOCK* block, RuleArray* rules);

}  // namespace vex::console
