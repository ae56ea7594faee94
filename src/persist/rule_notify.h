// Rule change notification: other processes of the product learn that a
// module's stored rules changed from RuleStateBlock, a 16-byte named shared
// block of change bits, and from a named event that is pulsed after every
// change.  A named mutex, the rule-state lock, serialises every writer and
// reader of the block across processes.  The block's second word belongs to
// other products: it is never written here.  The announcements are counted
// in a named mapping of the library's own instead, the change count.
//
// The four objects are the platform layer's named objects: full access for
// LocalSystem and Administrators (and the creating user on POSIX); other
// accounts may only wait on the event and read the block and the count.  An
// existing object that another account made, or whose security grants more
// than that, is not used; a lock kept by another process past
// kRuleStateLockWait is not waited for longer.
//
// Locks: announcements run under the object lock (the store's hook) or with
// no lock; the rule-state lock is taken inside, never the other way round.
// The registrations of slot 22 have their own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/platform.h"
#include "platform/sync.h"

namespace vex {

constexpr char16_t kRuleStateBlockName[] = u"Global\\RULE_STATE_MEM_0CB8119D-4D31-4D91-AD96-A45139703F8E";
constexpr char16_t kRuleStateLockName[] = u"Global\\RULE_STATE_MEM_LOCK_0CB8119D-4D31-4D91-AD96-A45139703F8E";
constexpr char16_t kRuleChangeEventName[] = u"Global\\NF_DRV_CTRL_RULE_CHANGE_3B3C7406-E8A4-4311-BEDA-9C049C6E329A";
// How long a holder of the rule-state lock is waited for.  Writers and
// readers hold it for a few loads and stores only, so a holder that keeps it
// this long is stuck or hostile: the caller then fails and says so instead
// of waiting without end.  Seconds, so that a loaded machine's legitimate
// holder is always waited for.
constexpr uint32_t kRuleStateLockWait = 5000;

// The library's own: the count of announcements (one u32, little-endian).
constexpr char16_t kRuleChangeCountName[] =
    u"Global\\NF_DRV_CTRL_RULE_CHANGE_COUNT_D70746BB-CC49-4BA8-9BE1-512FDCE73004";

// RuleStateBlock: 16 bytes, little-endian, shared with the watchers.
struct RuleStateBlock {
    uint32_t Sign;        // kRuleStateSign ("atsr" as bytes)
    uint32_t Foreign;     // other products' word: never written here
    uint64_t ChangeBits;  // bit MidSignalBit(m): normal rules, + 32: white-list rules
};
static_assert(sizeof(RuleStateBlock) == 16 && offsetof(RuleStateBlock, ChangeBits) == 8, "RuleStateBlock layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the block is shared little-endian");
constexpr uint32_t kRuleStateSign = 0x72737461;
constexpr uint32_t kRuleStateBlockSize = sizeof(RuleStateBlock);

// The change bits are read and written as one 64-bit access, in the 32-bit
// build as well, so that a reader never sees half an update.  The load is a
// plain read (no locked read-modify-write), so it works on a read-only view.
static_assert(__atomic_always_lock_free(sizeof(uint64_t), nullptr), "64-bit change bits need lock-free atomics");

inline RuleStateBlock* StateBlock(const plat::MappedView& view) {
    return reinterpret_cast<RuleStateBlock*>(view.Data());
}
inline uint32_t LoadSign(const RuleStateBlock* block) { return __atomic_load_n(&block->Sign, __ATOMIC_SEQ_CST); }
inline void StoreSign(RuleStateBlock* block, uint32_t sign) { __atomic_store_n(&block->Sign, sign, __ATOMIC_SEQ_CST); }
inline uint64_t LoadChangeBits(const RuleStateBlock* block) {
    return __atomic_load_n(&block->ChangeBits, __ATOMIC_SEQ_CST);
}
inline void StoreChangeBits(RuleStateBlock* block, uint64_t bits) {
    __atomic_store_n(&block->ChangeBits, bits, __ATOMIC_SEQ_CST);
}

// The change count: the announcements made so far, one more under the
// rule-state lock with each (wraps), so that a watcher tells a module marked
// again from no change at all, whether or not it saw the pulses.
class ChangeCount {
public:
    static constexpr uint32_t kSize = sizeof(uint32_t);

    // The announcer's: created, or opened when it exists, to write.
    // False, with the last error, when it cannot be.
    bool Create();
    // A watcher's: opened to read only.  False, with the last error, when it
    // does not exist or is refused.
    bool Open();
    bool IsOpen() const { return static_cast<bool>(view_); }
    void Close();
    // The count; 0 while not open.
    uint32_t Load() const;
    // One more; under the rule-state lock, on a count made by Create.
    void Add();

private:
    bool Map(bool write);

    plat::OwnedHandle mapping_;
    plat::MappedView view_;
};

// The bit of module m: m for 1..239, m - 232 for 240..255 (8..23),
// kNoSignalBit for any other m.  Bits of 32 and more cannot be announced.
constexpr uint32_t kNoSignalBit = 0xFFFFFFFFu;
constexpr uint32_t kSignalBits = 32;
uint32_t MidSignalBit(uint32_t moduleId);

// One registration of slot 22.
struct NotifierRegistration {
    uint32_t ModuleId;
    void* Notifier;  // never null
    uint32_t Value;
    uint32_t Flags;  // 0 or VEX_RULE_FLAG_WHITELIST
};

// The rule-change notification state of the control object.
class RuleChangeNotifier {
public:
    RuleChangeNotifier() = default;
    RuleChangeNotifier(const RuleChangeNotifier&) = delete;
    RuleChangeNotifier& operator=(const RuleChangeNotifier&) = delete;

    // Creates or opens the block, the lock, the change count and the event,
    // and clears every change bit under the lock.  Run while the control
    // object is created, before it is used; failures are logged, and
    // announcements then return 0x80070057.  A lock that another process
    // holds past kRuleStateLockWait is such a failure (0x80070057).  Without the change count they
    // go on uncounted: watchers then count by the bits.
    int32_t CreateRuleStateObjects();

    // Marks module `moduleName` (flags 2: its white-list rules) and pulses.
    int32_t AnnounceRuleChange(const char16_t* moduleName, uint32_t flags);
    // Marks every module of the list (ModuleIds) under one hold of the lock
    // and pulses once; modules without a bit below 32 are logged and left
    // out.  0, 0x80070057 without the event, 0x80004005 when the pulse fails.
    int32_t AnnounceRuleChanges(const std::vector<uint32_t>& modules, bool whiteList);
    // The same for changes of both tables (a cache load, say): one hold, one
    // pulse.
    int32_t AnnounceChanges(const std::vector<uint32_t>& normalModules, const std::vector<uint32_t>& whiteModules);

    // Slot 22: records (module, notifier, value, flags) unless recorded;
    // "all" records it for every module of the full module table.
    int32_t RegisterRuleNotifier(void* notifier, uint32_t value, const char16_t* moduleName, uint32_t flags);
    // The registrations, by module, each module's in the order made.
    std::vector<NotifierRegistration> Registrations() const;

    // Frees the registrations and closes the objects (object destruction).
    void TearDown();

private:
    // Adds `bits` to the block under the lock, then pulses the event.
    int32_t Publish(uint64_t bits);
    void Register(const NotifierRegistration& registration);

    mutable plat::Mutex registrationsLock_;
    std::multimap<uint32_t, NotifierRegistration> registrations_;
    plat::OwnedHandle event_;
    plat::OwnedHandle lock_;
    plat::OwnedHandle mapping_;
    plat::MappedView view_;
    ChangeCount count_;
};

}  // namespace vex
