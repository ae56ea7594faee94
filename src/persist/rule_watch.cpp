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
    count_.Open();
    clear_ = clear;
    return plat::kErrorSuccess;
}

void RuleWatcher::Close() {
    count_.Close();
    lock_.Reset();
    view_.Reset();
    mapping_.Reset();
    event_.Reset();
    clear_ = false;
}

uint32_t RuleWatcher::Wait(uint32_t milliseconds) { return plat::WaitForSingleObject(event_.Get(), milliseconds); }

uint32_t RuleWatcher::WaitForPulse(uint32_t milliseconds) {
    const uint32_t woken = Wait(milliseconds);
    if (woken != plat::kWaitObject0) return woken;
    // The announcer sets the event and resets it at once; a watcher woken
    // in between would be woken again and again.  The change count and
    // the bits tell what happened, so a set event left behind (its
    // announcer ended between the two steps) only costs this bounded wait.
    constexpr int kResetLooks = 100;
    for (int i = 0; i < kResetLooks && Wait(0) == plat::kWaitObject0; ++i) plat::Sleep(1);
    return woken;
}

bool RuleWatcher::Take(Changes* changes) {
    if (!view_) {
        plat::SetLastError(plat::kErrorInvalidHandle);
        return false;
    }
    RuleStateBlock* block = StateBlock(view_);
    if (!lock_) {
        *changes = {LoadSign(block), LoadChangeBits(block), count_.Load()};
        return true;
    }
    // A lock abandoned by a holder that ended is held here all the same; one
    // held past the bound fails with 1460.
    plat::MutexHold hold(lock_.Get(), kRuleStateLockWait);
    if (hold.WaitResult() == plat::kWaitTimeout) plat::SetLastError(plat::kErrorTimeout);
    if (!hold.Owns()) return false;
    *changes = {LoadSign(block), LoadChangeBits(block), count_.Load()};
    if (clear_) StoreChangeBits(block, 0);
    return true;
}

void ChangeCounter::Start(const RuleWatcher::Changes& now, bool fromNothing) {
    count_ = fromNothing ? 0 : now.Count;
    bits_ = fromNothing ? 0 : now.Bits;
}

ChangeCounter::News ChangeCounter::Look(const RuleWatcher::Changes& now) {
    News news{now.Count - count_, now.Bits & ~bits_, now.Bits};  // unsigned: wraps with the count
    if (news.Count == 0 && news.Fresh != 0) news.Count = 1;  // marked by a writer that does not count
    count_ = now.Count;
    bits_ = now.Bits;
    return news;
}

}  // namespace vex
