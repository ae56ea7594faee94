// The super module's white list: the console white list merged into its
// rules, the total white list from the configured policy, slot 11.
#include <memory>
#include <new>
#include <string_view>

#include "VEXNfDrvCtrlIO.h"
#include "console/discovery.h"
#include "console/policy.h"
#include "console/super_rules.h"
#include "driver/driver_state.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "rules/validate.h"
#include "store/module_rules.h"
#include "support/log.h"

namespace vex {
namespace {

// A RuleBuffer of 128 rules that each hold 128 entries in every list (kept:
// half of what one driver set may hold; the console rules are far fewer).
constexpr uint32_t kLargestRuleBuffer = FullRuleBufferSize(128);
static_assert(kLargestRuleBuffer == 13452304, "largest rule buffer");

// Of equal rules the first stays.
void DropDuplicates(RuleArray& rules) {
    RuleSequence kept;
    for (FilterRule* rule : rules.Rules) {
        bool seen = false;
        for (const FilterRule* earlier : kept)
            if (IsSameFilterRule(earlier, rule) == VEX_S_OK) {
                seen = true;
                break;
            }
        if (seen)
            delete rule;
        else
            kept.push_back(rule);
    }
    rules.Rules.swap(kept);
}

}  // namespace

int32_t ModuleRules::ApplySuperWhiteList(const VEX_SUPER_BLOCK& block, RuleArray& rules) {
    if (!console::IsAnyBlock(block)) SetSuperBlock(device_, &block);
    return UpdateModulePolicies(&rules, kSuperModuleId, VEX_RULE_FLAG_CACHE | VEX_RULE_FLAG_WHITELIST);
}

int32_t ModuleRules::MergeSuperWhiteList(RuleArray& rules) {
    VEX_SUPER_BLOCK block = console::AnyBlock();
    if (console::AppendBaseWhiteList(&block, &rules) < 0) {
        VEX_LOG_ERROR(u"%u append base white list error\n", __LINE__);
        return VEX_E_FAIL;
    }
    DropDuplicates(rules);
    ApplySuperWhiteList(block, rules);
    return VEX_S_OK;
}

int32_t ModuleRules::UpdateTotalWhiteList() {
    VEX_SUPER_BLOCK block = console::AnyBlock();
    RuleArray rules;
    InitRuleArray(&rules);
    int32_t result = VEX_E_BUFFER_TOO_SMALL;  // kept: 0x8007007A when the buffer cannot be allocated
    {
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kLargestRuleBuffer]);
        if (buffer) {
            uint32_t written = 0;
            // Rules dropped while writing (1) are no failure; the reader gets
            // the bytes written, not the whole buffer.
            result = console::GetConfigSuperRules(&block, buffer.get(), kLargestRuleBuffer, &written) < 0
                         ? VEX_E_FAIL
                         : DeserializeFilterRule(buffer.get(), written, &rules);
        }
    }
    if (result < 0) {
        VEX_LOG_ERROR(u"%u get total white list rules error\n", __LINE__);
        return result;
    }
    result = ApplySuperWhiteList(block, rules);
    if (result < 0) VEX_LOG_ERROR(u"%u update total white list rules error\n", __LINE__);
    return result;
}

int32_t ModuleRules::LoadDefaultWhiteList() {
    int32_t result = UpdateTotalWhiteList();
    if (result < 0) {
        VEX_LOG_ERROR(u"%u load default white list error\n", __LINE__);
        return result;
    }
    result = PushAllRules();
    if (result < 0) VEX_LOG_ERROR(u"%u set default white list error\n", __LINE__);
    return result;
}

int32_t ModuleRules::SetNamedModuleRules(void* buffer, uint32_t size, const char16_t* moduleName) {
    if (moduleName && std::u16string_view(moduleName) == kSuperModuleName) {
        LoadDefaultWhiteList();
        if (cache_) cache_(kSuperModuleId, VEX_RULE_FLAG_WHITELIST);
        return VEX_E_NOTIMPL;
    }
    UpdateTotalWhiteList();
    return SetRulesFromBuffer(buffer, size, moduleName, 0);
}

}  // namespace vex
