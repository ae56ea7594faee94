// Linked into every module we ship for Windows (the control library, the
// installer stand-in), never through an archive, together with the link
// option that routes the C runtime's one-time calls here
// (vex_module_runtime in src/platform/CMakeLists.txt).
//
// The C++ runtime and its unwinder, as the MinGW build links them, take
// their function-local-static guards and their one-time initialisations
// (the unwinder's, run when the module registers its unwind tables at load
// and removes them at unload) and the keys of its thread-local emulation
// (used once an exception is thrown) from the POSIX thread runtime, whose
// one-time and key calls record the calling thread: an event and a
// duplicate of the thread's handle that stay behind when the module is
// unloaded, two more handles of the host at every load.  Here they run on
// the system's own one-time initialisation, lock, condition and fiber-local
// storage, zero-initialised; the keys are given back when the module is
// unloaded.
#include <windows.h>

#include <cstdint>

namespace {

SRWLOCK gGuardLock = SRWLOCK_INIT;
CONDITION_VARIABLE gGuardDone = CONDITION_VARIABLE_INIT;

uint8_t* GuardBytes(void* guard) { return static_cast<uint8_t*>(guard); }

}  // namespace

// The guards of function-local statics.  The guard is 64 bits: its first
// byte says "done" (the compiler reads it before calling), the second "being
// initialised by some thread".  Statics of other guards initialise while the
// lock is free; a static whose initialiser reaches itself again waits for
// ever, as the language leaves it undefined.
extern "C" int __cxa_guard_acquire(uint64_t* guard) {
    uint8_t* bytes = GuardBytes(guard);
    if (__atomic_load_n(&bytes[0], __ATOMIC_ACQUIRE) != 0) return 0;
    ::AcquireSRWLockExclusive(&gGuardLock);
    while (bytes[1] != 0) ::SleepConditionVariableSRW(&gGuardDone, &gGuardLock, INFINITE, 0);
    const bool done = bytes[0] != 0;
    if (!done) bytes[1] = 1;
    ::ReleaseSRWLockExclusive(&gGuardLock);
    return done ? 0 : 1;
}

extern "C" void __cxa_guard_release(uint64_t* guard) {
    uint8_t* bytes = GuardBytes(guard);
    ::AcquireSRWLockExclusive(&gGuardLock);
    bytes[1] = 0;
    __atomic_store_n(&bytes[0], 1, __ATOMIC_RELEASE);
    ::ReleaseSRWLockExclusive(&gGuardLock);
    ::WakeAllConditionVariable(&gGuardDone);
}

extern "C" void __cxa_guard_abort(uint64_t* guard) {
    uint8_t* bytes = GuardBytes(guard);
    ::AcquireSRWLockExclusive(&gGuardLock);
    bytes[1] = 0;
    ::ReleaseSRWLockExclusive(&gGuardLock);
    ::WakeAllConditionVariable(&gGuardDone);
}

// pthread_once as the runtime calls it (the link option --wrap=pthread_once
// sends its calls here).  Its flag is a 32-bit word that starts at 0, as an
// INIT_ONCE does; the function runs once, later callers wait for it.
static_assert(sizeof(long) == sizeof(INIT_ONCE), "the runtime's once flag holds an INIT_ONCE");

extern "C" int __wrap_pthread_once(long* flag, void (*function)(void)) {
    if (flag == nullptr || function == nullptr) return 22;  // EINVAL
    PINIT_ONCE once = reinterpret_cast<PINIT_ONCE>(flag);
    BOOL pending = FALSE;
    if (!::InitOnceBeginInitialize(once, 0, &pending, nullptr)) return 22;
    if (pending) {
        function();
        ::InitOnceComplete(once, 0, nullptr);
    }
    return 0;
}

// pthread keys as the runtime's thread-local emulation uses them (the link
// options --wrap=pthread_key_create and the others send its calls here): a
// fiber-local storage index each, whose callback runs the key's destructor
// for a thread's value when the thread ends.  The callback is stdcall, the
// destructor cdecl: one thunk per key slot calls it.  The runtime makes one
// key; a few slots are kept.
namespace {

constexpr int kKeySlots = 4;
struct KeySlot {
    DWORD index = FLS_OUT_OF_INDEXES;
    void (*destructor)(void*) = nullptr;
};
KeySlot gKeys[kKeySlots];
SRWLOCK gKeysLock = SRWLOCK_INIT;

template <int Slot>
void WINAPI RunDestructor(void* value) {
    if (value != nullptr && gKeys[Slot].destructor != nullptr) gKeys[Slot].destructor(value);
}
const PFLS_CALLBACK_FUNCTION kThunks[kKeySlots] = {RunDestructor<0>, RunDestructor<1>, RunDestructor<2>,
                                                   RunDestructor<3>};

// Gives every key back when the module is unloaded (the callbacks must not
// outlive it); the threads' values are handed to their destructors.
struct KeysGivenBack {
    ~KeysGivenBack() {
        for (KeySlot& slot : gKeys)
            if (slot.index != FLS_OUT_OF_INDEXES) ::FlsFree(slot.index);
    }
} gKeysGivenBack;

}  // namespace

extern "C" int __wrap_pthread_key_create(unsigned* key, void (*destructor)(void*)) {
    if (key == nullptr) return 22;  // EINVAL
    ::AcquireSRWLockExclusive(&gKeysLock);
    int result = 11;  // EAGAIN: no slot or no index left
    for (int slot = 0; slot < kKeySlots; ++slot) {
        if (gKeys[slot].index != FLS_OUT_OF_INDEXES) continue;
        gKeys[slot].destructor = destructor;
        const DWORD index = ::FlsAlloc(destructor != nullptr ? kThunks[slot] : nullptr);
        if (index != FLS_OUT_OF_INDEXES) {
            gKeys[slot].index = index;
            *key = index;
            result = 0;
        }
        break;
    }
    ::ReleaseSRWLockExclusive(&gKeysLock);
    return result;
}

extern "C" int __wrap_pthread_key_delete(unsigned key) {
    ::AcquireSRWLockExclusive(&gKeysLock);
    for (KeySlot& slot : gKeys)
        if (slot.index == key) slot = KeySlot{};
    ::ReleaseSRWLockExclusive(&gKeysLock);
    return ::FlsFree(key) ? 0 : 22;
}

extern "C" void* __wrap_pthread_getspecific(unsigned key) { return ::FlsGetValue(key); }

extern "C" int __wrap_pthread_setspecific(unsigned key, const void* value) {
    return ::FlsSetValue(key, const_cast<void*>(value)) ? 0 : 22;
}
