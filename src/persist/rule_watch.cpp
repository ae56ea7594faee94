// The rule-state watcher.
#include "persist/rule_watch.h"

namespace vex {

uint32_t RuleWatcher::Open(bool clear) {
    Close();
    event_ = plat::OpenNamedEvent(kRuleChangeEventName);
    if (event_) mapping_ = clear ? plat::OpenNamedMappingWritable(kRuleStateBlockName)
                                 : plat::OpenNamedMapping(kRuleStateBlockName);
    if (mapping_) view_ = plat::MapView(mapping_.Get(), kRuleStateBlockSize, clear);
    if (view_) lock_ = plat::OpenNamedMutex(kRuleStateLockName);
    if (!view_ || (clear && !lock_)) {
        const uint32_t error = plat::GetLastError();
        Close();
        return error;
    }
    clear_ = clear;
    return plat::kErrorSuccess;
}

void RuleWatcher::Close() {
    lock_.Reset();
    view_.Reset();
    mapping_.Reset();
    event_.Reset();
    clear_ = false;
}

uint32_t RuleWatcher::Wait(uint32_t milliseconds) { return plat::WaitForSingleObject(event_.Get(), milliseconds); }

bool RuleWatcher::Take(Changes* changes) {
    if (!view_) {
        plat::SetLastError(plat::kErrorInvalidHandle);
        return false;
    }
    RuleStateBlock* block = StateBlock(view_);
    if (!lock_) {
        *changes = {LoadSign(block), LoadChangeBits(block)};
        return true;
    }
    // A lock abandoned by a holder that ended is held here all the same.
    plat::MutexHold hold(lock_.Get(), plat::kInfinite);
    if (!hold.Owns()) return false;
    *changes = {LoadSign(block), LoadChangeBits(block)};
    if (clear_) StoreChangeBits(block, 0);
    return true;
}

}  // namespace vex
