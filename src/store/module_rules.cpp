// Module rule operations: store, merge, push, read back.
#include "store/module_rules.h"

#include <memory>
#include <new>
#include <optional>

#include "VEXNfDrvCtrlIO.h"
#include "rule_buffer_layout.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "rules/rule_dump.h"
#include "rules/validate.h"
#include "support/log.h"

namespace vex {

namespace {

constexpr uint32_t kNoModule = 0;

// `result`, or an earlier step's 1 (rules dropped) in place of a plain
// success: a call reports the rules any of its steps dropped.
int32_t WithEarlierDrops(int32_t result, int32_t earlier) {
    return result == VEX_S_OK && earlier > 0 ? earlier : result;
}

// A caller's RuleBuffer read whole, or refused with 0x80070057: a buffer
// cut short or with a block that does not parse would otherwise replace a
// module's rules with the part that could be read (often nothing).  Only a
// buffer that announces no rules stands for "no rules".
int32_t ReadCallersBuffer(void* buffer, uint32_t size, RuleArray* rules, ListKeys keys = ListKeys::kBuilt) {
    bool whole = false;
    const int32_t read = DeserializeFilterRule(buffer, size, rules, &whole, keys);
    if (read < 0) {
        VEX_LOG_ERROR(u"%u deserialize filter rules error\n", __LINE__);
        return read;
    }
    if (!whole) {
        VEX_LOG_ERROR(u"%u the rule buffer does not hold the %u rules it announces in %u bytes\n", __LINE__,
                      RuleBufferBlockCount(static_cast<const uint8_t*>(buffer), size), size);
        ReleaseFilterRules(rules);
        return VEX_E_INVALIDARG;
    }
    return read;
}

}  // namespace

ModuleRules::ModuleRules(ModuleRuleStore& store, DeviceChannel& device) : store_(store), device_(device) {}

int32_t ModuleRules::UpdateRuleTable(RuleArray* rules, uint32_t moduleId, uint32_t flags,
                                     const ModuleRuleStore::ChangedFn& changed, bool take) {
    RuleTableKind kind = TableForFlags(flags);
    if (moduleId == kSuperModuleId) {
        if (!(flags & VEX_RULE_FLAG_WHITELIST)) VEX_LOG_WARN(u"super rules must set in white list\n");
        kind = RuleTableKind::kWhiteList;
    }
    return store_.Replace(kind, rules, moduleId, changed, take);
}

void ModuleRules::Announce(const std::vector<uint32_t>& normalModules,
                           const std::vector<uint32_t>& whiteModules) const {
    if (!announce_) return;
    auto known = [](const std::vector<uint32_t>& modules) {
        std::vector<uint32_t> out;
        for (uint32_t id : modules)
            if (IsModuleNumber(id) && !ModuleNameFromId(id).empty()) out.push_back(id);
        return out;
    };
    const std::vector<uint32_t> normal = known(normalModules), white = known(whiteModules);
    if (!normal.empty() || !white.empty()) announce_(normal, white);
}

int32_t ModuleRules::UpdateModulePolicies(RuleArray* rules, uint32_t moduleId, uint32_t flags, bool take) {
    const bool whiteList = (flags & VEX_RULE_FLAG_WHITELIST) != 0;
    auto announce = [&](const std::vector<uint32_t>& modules) {
        if (whiteList)
            Announce({}, modules);
        else
            Announce(modules, {});
    };
    const int32_t result = UpdateRuleTable(rules, moduleId, flags, announce, take);
    if (result < 0) VEX_LOG_ERROR(u"%u update module policies error\n", __LINE__);
    return result;
}

int32_t ModuleRules::BuildMerged(PushKind kind, SetRulesRequest* request, bool* empty) {
    // The RuleBuffer is written from the stored rules themselves under the
    // object lock, into the channel's spare.  Copies of the rules are made
    // only for the creation dump, or when a stored rule is one that
    // validating a copy would still change.
    const bool sendsEmpty = !ClearsWithNoInput(kind);
    const bool borrowed = kind != PushKind::kCreation && store_.WithMergedRules([&](const SettledRuleSet& rules) {
        *empty = rules.Rules.empty();
        if (!*empty || sendsEmpty) request->Build(rules);
    });
    if (borrowed) return VEX_S_OK;
    RuleArray merged;
    InitRuleArray(&merged);
    const int32_t result = store_.Merge(&merged);
    if (result < 0) return result;
    if (kind == PushKind::kCreation) DumpFilterRules(&merged);
    *empty = merged.Rules.empty();
    if (!*empty || sendsEmpty) request->Build(merged);
    return VEX_S_OK;
}

int32_t ModuleRules::SendMerged(PushKind kind) {
    if (!OpenDeviceForPush(device_)) return VEX_E_FAIL;
    SetRulesRequest request(&device_.Spare());
    bool empty = false;
    const int32_t built = BuildMerged(kind, &request, &empty);
    if (built < 0) {
        LogMergeFailed(kind);
        return built;
    }
    return SendRuleSet(device_, kind, request, empty);
}

int32_t ModuleRules::Push(uint64_t ticket, const std::function<int32_t()>& push) {
    const int32_t result = pushes_.Push(ticket, push);
    if (afterPush_) afterPush_();
    return result;
}

int32_t ModuleRules::Push(uint64_t ticket, PushKind kind) {
    return Push(ticket, [&] { return SendMerged(kind); });
}

int32_t ModuleRules::PushChange(PushKind kind, PushSerializer::PendingChange* pending, const std::function<void()>& beforePush) {
    const uint64_t ticket = pushes_.NoteChange(pending);
    if (beforePush) beforePush();
    return Push(ticket, kind);
}

int32_t ModuleRules::PushAllRules() { return Push(pushes_.NoteChange(), PushKind::kAll); }

int32_t ModuleRules::PushAtCreation() { return Push(pushes_.NoteChange(), PushKind::kCreation); }

int32_t ModuleRules::SetNoRules(uint32_t moduleId, uint32_t flags, PushSerializer::PendingChange* pending) {
    if (moduleId == kSuperModuleId) return VEX_E_INVALIDARG;
    if (moduleId == kNoModule) {
        if (pending) pending->End();
        // Load everything the tables hold again, in one replace of the
        // driver's set, so that it is never left empty in between: a push
        // of its own, never taken over from another (the driver may have
        // lost what the last push sent).
        return Push(0, [&] { return SendMerged(PushKind::kRepush); });
    }
    if (moduleId != VEX_MODULE_ALL) {
        const int32_t released = UpdateModulePolicies(nullptr, moduleId, flags);
        if (released < 0) {
            VEX_LOG_ERROR(u"%u update module policies error\n", __LINE__);
            return released;
        }
    }
    return PushChange(PushKind::kRepush, pending);
}

int32_t ModuleRules::SetRulesFromBuffer(void* buffer, uint32_t size, const char16_t* moduleName, uint32_t flags) {
    return SetRulesFromBuffer(buffer, size, moduleName, flags, nullptr);
}

int32_t ModuleRules::SetRulesFromBuffer(void* buffer, uint32_t size, const char16_t* moduleName, uint32_t flags,
                                        PushSerializer::PendingChange* pending, const std::function<void()>& beforePush) {
    if (size != 0 && size < kMinRuleBufferSize) {
        VEX_LOG_ERROR(u"%u buffer size is invalid:%u\n", __LINE__, kMinRuleBufferSize);
        return VEX_E_INVALIDARG;
    }
    uint32_t moduleId = kNoModule;
    if (moduleName) {
        moduleId = ModuleIdFromNameOrAll(moduleName);
        if (moduleId == VEX_MODULE_UNKNOWN) {
            VEX_LOG_ERROR(u"%u unknown mid\n", __LINE__);
            return VEX_E_INVALIDARG;
        }
    }

    if (!buffer || size == 0) return SetNoRules(moduleId, flags, pending);

    RuleArray rules;
    InitRuleArray(&rules);
    const int32_t read = ReadCallersBuffer(buffer, size, &rules);
    if (read < 0) return read;
    if (moduleId != VEX_MODULE_ALL) {
        for (FilterRule* rule : rules.Rules) {
            if (rule->MID == moduleId) continue;
            if (rule->MID != 0)
                VEX_LOGN_ERROR("mid is not match:%d<=>%d\n", static_cast<int>(moduleId), static_cast<int>(rule->MID));
            rule->MID = static_cast<uint8_t>(moduleId);
        }
    }
    // The rules read here are this call's own: the store takes them over.
    const int32_t stored = UpdateModulePolicies(&rules, moduleId, flags, true);
    if (stored < 0) {
        VEX_LOG_ERROR(u"%u update filter rules error\n", __LINE__);
        return stored;
    }
    // Rules the caller handed in and validation dropped are reported, even
    // though the stored copies validate cleanly afterwards.
    return WithEarlierDrops(WithEarlierDrops(PushChange(PushKind::kUpdate, pending, beforePush), stored), read);
}

int32_t ModuleRules::SetRulesFromArray(RuleArray& rules, const char16_t* moduleName, uint32_t flags) {
    return SetRulesFromArray(rules, moduleName, flags, nullptr);
}

int32_t ModuleRules::SetRulesFromArray(RuleArray& rules, const char16_t* moduleName, uint32_t flags,
                                       PushSerializer::PendingChange* pending, bool releaseRules) {
    const uint32_t size = RuleBufferSize(&rules);
    if (size == 0) {
        VEX_LOG_WARN(u"%u get filter rules buffer size error\n", __LINE__);
        return VEX_E_FAIL;
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (!buffer) {
        VEX_LOG_ERROR(u"%u allocate buffer for rules error\n", __LINE__);
        return VEX_E_BUFFER_TOO_SMALL;  // kept: 0x8007007A for a failed allocation, not 0x8007000E
    }
    // This buffer is read once, by the reader alone, and freed: the log
    // slots it never looks at, nearly all of every block, stay unwritten, so
    // the pages of a large buffer that nothing touches are never even mapped.
    uint32_t needed = 0;
    const int32_t written = SerializeFilterRule(&rules, buffer.get(), size, &needed, UnusedLogSlots::kLeftUnwritten);
    if (written < 0) {
        VEX_LOG_ERROR(u"%u serialize filter rules error\n", __LINE__);
        return written;
    }
    // The rules are read back from the buffer: with `releaseRules` they go
    // now, so that the two sets never stand in memory at once.
    if (releaseRules) ReleaseFilterRulesEx(&rules.Rules);
    const int32_t result =
        SetRulesFromBuffer(buffer.get(), needed, moduleName, flags, pending, [&] { buffer.reset(); });
    if (result < 0) VEX_LOG_ERROR(u"%u set filter rules error\n", __LINE__);
    return result;
}

int32_t ModuleRules::SetModuleRules(const WString& moduleName, void* buffer, uint32_t size, uint32_t kind,
                                    uint32_t flags) {
    const uint32_t moduleId = ModuleIdFromNameOrAll(moduleName.c_str());
    if (moduleId == VEX_MODULE_UNKNOWN) {
        VEX_LOG_ERROR(u"%u get module id error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    // A buffer is empty (size 0), a bare header, or holds at least one rule
    // record; anything in between is no RuleBuffer.
    if (buffer && size != 0 && size != VEX_RB_HEADER_SIZE && size < kMinRuleBufferSize) {
        VEX_LOG_ERROR(u"%u buffer size is invalid:%u\n", __LINE__, kMinRuleBufferSize);
        return VEX_E_INVALIDARG;
    }
    // A call of other modules' owners at the same moment joins one push with
    // this one (the super module's, which looks for console servers first,
    // begins its pending change only once it has its rules).
    std::optional<PushSerializer::PendingChange> pending;
    if (moduleId != kSuperModuleId) pending.emplace(pushes_);
    RuleArray rules;
    InitRuleArray(&rules);
    int32_t read = VEX_S_OK;
    if (buffer && size != 0) {
        // These rules are written to the round trip's buffer and released;
        // only the super module's are compared with its white list by their
        // keys.  The rules stored are those read back, with their keys.
        read = ReadCallersBuffer(buffer, size, &rules,
                                 moduleId == kSuperModuleId ? ListKeys::kBuilt : ListKeys::kLeftOut);
        if (read < 0) return read;
    }
    if (moduleId == kSuperModuleId) {
        // The super module's rules always carry the console white list and
        // are white-list rules.
        const int32_t merged = MergeSuperWhiteList(rules);
        if (merged < 0) return merged;
        pending.emplace(pushes_);
        flags |= VEX_RULE_FLAG_WHITELIST;
    } else if (kind == VEX_RULE_FLAG_WHITELIST) {
        flags |= VEX_RULE_FLAG_WHITELIST;
    }

    // No rules handed in: the module's rules are released and the rest
    // pushed again.  A buffer whose every rule was rejected goes the array
    // way, which refuses the empty set: the module keeps its rules.
    const int32_t result = rules.Rules.empty() && read == VEX_S_OK
                               ? SetRulesFromBuffer(nullptr, 0, moduleName.c_str(), flags, &*pending)
                               : WithEarlierDrops(SetRulesFromArray(rules, moduleName.c_str(), flags, &*pending, true), read);
    pending->End();
    if (result < 0) VEX_LOG_ERROR(u"%u set filter rules error:%u\n", __LINE__, static_cast<uint32_t>(result));
    if ((flags & VEX_RULE_FLAG_CACHE) && cache_) cache_(moduleId, flags);  // kept: the save's result is not looked at
    return result;
}

int32_t ModuleRules::GetModuleRules(void* buffer, uint32_t size, uint32_t* needed, const char16_t* moduleName,
                                    uint32_t selector) {
    if (needed) *needed = 0;
    if (!moduleName) {
        VEX_LOG_ERROR(u"%u module name %s is error\n", __LINE__, u"");
        return VEX_E_INVALIDARG;
    }
    const uint32_t moduleId = ModuleIdFromName(moduleName);
    if (moduleId == VEX_MODULE_UNKNOWN) {
        VEX_LOG_ERROR(u"%u invalid module name:%s\n", __LINE__, moduleName);
        return VEX_E_INVALIDARG;
    }
    bool found = false;
    uint32_t size32 = 0;
    const RuleTableKind kind = selector == VEX_RULE_FLAG_WHITELIST ? RuleTableKind::kWhiteList : RuleTableKind::kNormal;
    const int32_t result = store_.Serialize(kind, moduleId, buffer, size, &size32, &found);
    if (!found) {
        VEX_LOG_ERROR(u"%u can not found rules for module name:%s\n", __LINE__, moduleName);
        return VEX_S_OK;  // kept: a module without an entry reads as success with nothing written
    }
    if (needed) *needed = size32;
    if (result < 0) VEX_LOG_ERROR(u"%u set filter rules error:0x%0.8x\n", __LINE__, static_cast<uint32_t>(result));
    return result;
}

int32_t ModuleRules::GetDriverModuleRules(void* buffer, uint32_t size, uint32_t* returned, const char16_t* moduleName) {
    if (returned) *returned = 0;
    if (!moduleName) {
        VEX_LOG_ERROR(u"%u null module name\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    const uint32_t moduleId = ModuleIdFromName(moduleName);
    if (moduleId == VEX_MODULE_UNKNOWN) {
        VEX_LOG_ERROR(u"%u invalid module name\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    if (!buffer) {
        VEX_LOG_ERROR(u"%u buffer is null\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    uint32_t count = 0;
    const int32_t result = ReadDriverModuleRules(device_, buffer, size, moduleId, &count);
    if (returned) *returned = count;
    return result;
}

}  // namespace vex
