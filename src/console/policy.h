// The console's access white-list policy, distributed through the host's
// common configuration: the edge servers and the access white list, turned
// into the IP list and the domain list of the super white list, and the
// console hosts report.
#pragma once

#include <cstdint>
#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "console/discovery.h"
#include "platform/platform.h"

namespace vex::console {

using plat::kErrorInvalidParameter;  // no "base" section
using plat::kErrorNoHosts;           // both lists empty
constexpr SystemError kPolicyError = 0xFFFFFFFFu;  // kept: the parser's own value for a wrong text or element

// The two policy texts (UTF-8, trimmed) from the section "base" of the
// common configuration.  0, 774 (no common configuration) or 87 (no section).
SystemError GetCommonServerConfig(std::string* edgeList, std::string* whiteList);

// The edge list (by priority: "preferred", "normal", then the rest) and the
// access white list as an IP list and a domain list, each entry preceded by
// ";".  0, kPolicyError or kErrorNoHosts; the lists keep what was built.
SystemError ParsePolicyToWhiteList(const std::string& edgeList, const std::string& whiteList, std::string* ipList,
                                std::string* domainList);

// Both steps: the policies of the common configuration as the two lists.
SystemError GetWhiteListPolicies(std::string* ipList, std::string* domainList);

// Slot 17: the super white list of the configured policy, as ApplySuperRules.
int32_t GetConfigSuperRules(VEX_SUPER_BLOCK* block, void* buffer, uint32_t size, uint32_t* count);

// Slot 34: every host the white list covers (gateways, DHCP and DNS servers,
// the policy's hosts, the console configuration file's hosts), sorted and
// each followed by ";", into `buffer` of `size` characters; *length (when
// given) the characters with the terminator, written or needed.
int32_t GetConsoleHosts(char16_t* buffer, uint32_t size, uint32_t* length);

}  // namespace vex::console
