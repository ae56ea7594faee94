// Watching the rule-state objects from another process, as the product's
// watching processes do: wait for a pulse of the rule-change event, then
// read the change bits, and clear them, under the rule-state lock.  No
// control object is needed, so a watcher runs beside the product's service
// (tests, the operator tool).
//
// A pulse is missed by a watcher that is not waiting at that moment, and a
// module marked again leaves the bits as they were: the announcements are
// counted by the change count instead (ChangeCounter), and the pulse only
// wakes the watcher early.
#pragma once

#include <cstdint>

#include "persist/rule_notify.h"
#include "platform/platform.h"

namespace vex {

class RuleWatcher {
public:
    // What one look at the block found.
    struct Changes {
        uint32_t Sign;
        uint64_t Bits;
        uint32_t Count;  // the change count; 0 without it
    };

    RuleWatcher() = default;
    RuleWatcher(const RuleWatcher&) = delete;
    RuleWatcher& operator=(const RuleWatcher&) = delete;

    // Opens the event (to wait on), the block and the lock by name, and the
    // change count to read when it may be (else changes are counted by the
    // bits).
    //  clear: the block for writing and the lock, both required; that takes
    //         the full access of the service's account, LocalSystem or
    //         Administrators.
    //  else:  the block to read only (any account); the lock when it may be
    //         opened, else the bits are read without it: one 64-bit read,
    //         which the announcements' one 64-bit write keeps whole.
    // 0, or the system error of the first object that could not be opened
    // (2: not created yet; 5: refused, or made by another account).
    uint32_t Open(bool clear);
    bool IsOpen() const { return static_cast<bool>(view_); }
    bool Clears() const { return clear_; }
    bool UsesLock() const { return static_cast<bool>(lock_); }
    bool Counts() const { return count_.IsOpen(); }

    // Waits for a pulse: 0 pulsed, 258 time-out, 0xFFFFFFFF failure.
    uint32_t Wait(uint32_t milliseconds);
    // Wait, and after a pulse waits (briefly, bounded) for the event to be
    // reset, so that one pulse wakes the watcher once.
    uint32_t WaitForPulse(uint32_t milliseconds);
    // Reads the block (under the lock when open) and, when opened to clear,
    // clears the bits it read in the same hold.  False with the last error
    // when the lock cannot be held (1460: held past kRuleStateLockWait).
    bool Take(Changes* changes);
    void Close();

private:
    plat::OwnedHandle event_;
    plat::OwnedHandle mapping_;
    plat::MappedView view_;
    plat::OwnedHandle lock_;
    ChangeCount count_;
    bool clear_ = false;
};

// What a watcher has seen of the block, and what is new at each look.
class ChangeCounter {
public:
    // The announcements since the last look: `Count` of them (by the
    // change count; at least one when bits appeared without it), the bits
    // they newly set, and every bit marked now.
    struct News {
        uint32_t Count;
        uint64_t Fresh;
        uint64_t Marked;
    };

    // From the block as it is now: what it holds is older than the watch.
    // With `fromNothing` (the objects just appeared) everything in it is new.
    void Start(const RuleWatcher::Changes& now, bool fromNothing);
    News Look(const RuleWatcher::Changes& now);

private:
    uint32_t count_ = 0;
    uint64_t bits_ = 0;
};

}  // namespace vex
