// Rule change notification: the named rule-state objects, announcements and
// the notifier registrations of slot 22.
#include "persist/rule_notify.h"

#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "rules/module_table.h"
#include "support/log.h"

namespace vex {

namespace {

constexpr uint32_t kWhiteListBitOffset = 32;


int32_t ResultFromSystemError(uint32_t error) {
    return error == plat::kErrorSuccess ? VEX_E_FAIL : VEX_RESULT_FROM_WIN32(error);
}

// The change bits of the modules; a module without a bit below 32 is logged
// and adds none.
uint64_t ChangeBitsOf(const std::vector<uint32_t>& modules, bool whiteList) {
    uint64_t bits = 0;
    for (uint32_t module : modules) {
        const uint32_t bit = MidSignalBit(module);
        if (bit >= kSignalBits) {
            VEX_LOG_ERROR(u"%u invalid mid signal bit:%u\n", __LINE__, bit);
            continue;
        }
        bits |= uint64_t{1} << (bit + (whiteList ? kWhiteListBitOffset : 0));
    }
    return bits;
}

}  // namespace

uint32_t MidSignalBit(uint32_t moduleId) {
    if (moduleId >= 1 && moduleId <= 239) return moduleId;
    if (moduleId >= 240 && moduleId <= 255) return moduleId - 232;
    return kNoSignalBit;
}

bool ChangeCount::Create() {
    Close();
    mapping_ = plat::CreateNamedMapping(kRuleChangeCountName, kSize);
    return Map(true);
}

bool ChangeCount::Open() {
    Close();
    mapping_ = plat::OpenNamedMapping(kRuleChangeCountName);
    return Map(false);
}

bool ChangeCount::Map(bool write) {
    if (mapping_) view_ = plat::MapView(mapping_.Get(), kSize, write);
    if (!view_) mapping_.Reset();
    return IsOpen();
}

void ChangeCount::Close() {
    view_.Reset();
    mapping_.Reset();
}

uint32_t ChangeCount::Load() const {
    return view_ ? __atomic_load_n(reinterpret_cast<const uint32_t*>(view_.Data()), __ATOMIC_SEQ_CST) : 0;
}

void ChangeCount::Add() {
    if (view_) __atomic_store_n(reinterpret_cast<uint32_t*>(view_.Data()), Load() + 1, __ATOMIC_SEQ_CST);
}

namespace {

// An object refused because another account made it or may change it (or
// its folder): what was found, so that an administrator sees the cause.
void LogRefusalCause(unsigned line) {
    const std::string cause = plat::LastRefusalCause();
    if (!cause.empty()) VEX_LOG_ERROR(u"%u rule-state object refused: %s\n", line, plat::Utf8ToUtf16(cause).c_str());
}

// A wait for the rule-state lock that did not get it: the wait result as
// ever, and for a holder that kept it past the bound, which lock it is.
void LogLockNotTaken(unsigned line, uint32_t result) {
    VEX_LOG_ERROR(u"lock rule change state lock error:%u\n", result);
    if (result == plat::kWaitTimeout)
        VEX_LOG_ERROR(u"%u rule-state lock %s not taken within %u ms: another process holds it\n", line,
                      kRuleStateLockName, kRuleStateLockWait);
}

}  // namespace

int32_t RuleChangeNotifier::CreateRuleStateObjects() {
    event_.Reset();
    count_.Close();
    lock_.Reset();
    view_.Reset();
    mapping_.Reset();

    // An existing block is opened with full access, a missing one created.
    int32_t result = VEX_S_OK;
    mapping_ = plat::CreateNamedMapping(kRuleStateBlockName, kRuleStateBlockSize);
    if (!mapping_) {
        result = ResultFromSystemError(plat::GetLastError());
        VEX_LOG_ERROR(u"create shared memory map error:%u\n", static_cast<uint32_t>(result));
        LogRefusalCause(__LINE__);
    } else {
        view_ = plat::MapView(mapping_.Get(), kRuleStateBlockSize, true);
        if (!view_) {
            result = ResultFromSystemError(plat::GetLastError());
            VEX_LOG_ERROR(u"map view of then shared memory map error:%u\n", static_cast<uint32_t>(result));
            mapping_.Reset();
        }
    }
    if (result < 0) {
        VEX_LOG_ERROR(u"%u create filter rule changed event error:%u\n", __LINE__, static_cast<uint32_t>(result));
        return result;
    }

    // The lock before the block is written: a watcher reading or clearing
    // the bits at this moment holds it.
    lock_ = plat::CreateMutexRestricted(kRuleStateLockName);
    if (!lock_) {
        VEX_LOG_ERROR(u"%u create mutex error\n", __LINE__);
        LogRefusalCause(__LINE__);
        return VEX_E_INVALIDARG;
    }
    {
        // A new control object starts with every module's bits cleared.
        plat::MutexHold hold(lock_.Get(), kRuleStateLockWait);
        if (!hold.Owns()) {
            // Held past the bound: every announcement would wait as long,
            // so the objects are given up and announcements are refused.
            LogLockNotTaken(__LINE__, hold.WaitResult());
            lock_.Reset();
            view_.Reset();
            mapping_.Reset();
            return VEX_E_INVALIDARG;
        }
        RuleStateBlock* block = StateBlock(view_);
        StoreSign(block, kRuleStateSign);
        StoreChangeBits(block, 0);
    }

    // Before the event: a watcher that finds the event finds the count.
    if (!count_.Create()) {
        VEX_LOG_ERROR(u"%u create rule change count error:%u\n", __LINE__, plat::GetLastError());
        LogRefusalCause(__LINE__);
    }

    event_ = plat::CreateNamedEvent(kRuleChangeEventName);
    if (!event_) {
        VEX_LOG_ERROR(u"%u create event error\n", __LINE__);
        LogRefusalCause(__LINE__);
        return VEX_E_INVALIDARG;
    }
    return VEX_S_OK;
}

int32_t RuleChangeNotifier::AnnounceRuleChange(const char16_t* moduleName, uint32_t flags) {
    if (!event_) return VEX_E_INVALIDARG;
    const uint32_t moduleId = ModuleIdFromName(moduleName);
    if (!IsModuleNumber(moduleId)) return VEX_E_INVALIDARG;
    return AnnounceRuleChanges({moduleId}, flags == VEX_RULE_FLAG_WHITELIST);
}

int32_t RuleChangeNotifier::AnnounceRuleChanges(const std::vector<uint32_t>& modules, bool whiteList) {
    if (!event_) return VEX_E_INVALIDARG;
    return Publish(ChangeBitsOf(modules, whiteList));
}

int32_t RuleChangeNotifier::AnnounceChanges(const std::vector<uint32_t>& normalModules,
                                           const std::vector<uint32_t>& whiteModules) {
    if (!event_) return VEX_E_INVALIDARG;
    return Publish(ChangeBitsOf(normalModules, false) | ChangeBitsOf(whiteModules, true));
}

int32_t RuleChangeNotifier::Publish(uint64_t bits) {
    if (bits == 0) return VEX_S_OK;
    {
        plat::MutexHold hold(lock_.Get(), kRuleStateLockWait);
        if (!hold.Owns()) {
            LogLockNotTaken(__LINE__, hold.WaitResult());
            return VEX_S_OK;
        }
        // Abandoned: its holder ended while holding it, perhaps halfway
        // through a write.  This thread holds it now and goes on: the sign
        // is written again below and the bits only ever gain bits.
        if (hold.Abandoned()) VEX_LOG_ERROR(u"lock rule change state lock error:%u\n", hold.WaitResult());
        RuleStateBlock* block = StateBlock(view_);
        if (LoadSign(block) != kRuleStateSign)
            VEX_LOG_WARN(u"%u the sign of the shared memory for rules buffer is invalid\n", __LINE__);
        StoreSign(block, kRuleStateSign);
        StoreChangeBits(block, LoadChangeBits(block) | bits);
        count_.Add();
    }
    // A pulse: the watchers waiting now are released, the event stays reset.
    if (!plat::SetEvent(event_.Get())) return VEX_E_FAIL;
    plat::ResetEvent(event_.Get());
    return VEX_S_OK;
}

int32_t RuleChangeNotifier::RegisterRuleNotifier(void* notifier, uint32_t value, const char16_t* moduleName,
                                                 uint32_t flags) {
    if (!moduleName || !notifier || (flags != 0 && flags != VEX_RULE_FLAG_WHITELIST)) return VEX_E_INVALIDARG;
    if (std::u16string(moduleName) == u"all") {
        for (const ModuleEntry& row : FullModuleTable()) Register({row.Id, notifier, value, flags});
        return VEX_S_OK;
    }
    const uint32_t moduleId = ModuleIdFromName(moduleName);
    if (!IsModuleNumber(moduleId)) return VEX_E_INVALIDARG;
    Register({moduleId, notifier, value, flags});
    return VEX_S_OK;
}

void RuleChangeNotifier::Register(const NotifierRegistration& registration) {
    plat::LockGuard hold(registrationsLock_);
    auto range = registrations_.equal_range(registration.ModuleId);
    for (auto it = range.first; it != range.second; ++it) {
        const NotifierRegistration& known = it->second;
        if (known.Notifier == registration.Notifier && known.Value == registration.Value &&
            known.Flags == registration.Flags)
            return;
    }
    // A multimap inserts after the equal keys: a module keeps its order.
    registrations_.emplace(registration.ModuleId, registration);
}

std::vector<NotifierRegistration> RuleChangeNotifier::Registrations() const {
    plat::LockGuard hold(registrationsLock_);
    std::vector<NotifierRegistration> all;
    for (const auto& entry : registrations_) all.push_back(entry.second);
    return all;
}

void RuleChangeNotifier::TearDown() {
    {
        plat::LockGuard hold(registrationsLock_);
        registrations_.clear();
    }
    event_.Reset();
    count_.Close();
    lock_.Reset();
    view_.Reset();
    mapping_.Reset();
}

}  // namespace vex
