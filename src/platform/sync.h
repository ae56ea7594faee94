// In-process locks, one-time initialisation and a condition to wait on.
//
// Win32: the system's own slim reader-writer lock, condition variable and
// one-time initialisation, each a pointer-sized word inside the object: no
// handle, no thread, no state of a thread runtime that a library unloaded
// from its host would leave behind.  The DLL uses nothing else (no
// std::mutex, std::call_once, std::condition_variable or std::thread, whose
// runtime in the MinGW build keeps per-module state: an event and a thread
// handle per thread that used it, never freed when the DLL is unloaded).
// Other systems: the standard library's primitives.
//
// A Mutex is not re-entrant, is constant-initialised (a static one needs no
// guard) and may be neither copied nor moved.
#pragma once

#include <utility>

#ifndef _WIN32
#include <condition_variable>
#include <mutex>
#endif

namespace plat {

class ConditionVariable;

class Mutex {
public:
#ifdef _WIN32
    constexpr Mutex() noexcept = default;
#else
    Mutex() noexcept = default;
#endif
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock();
    void Unlock();

private:
    friend class ConditionVariable;
#ifdef _WIN32
    void* lock_ = nullptr;  // SRWLOCK, SRWLOCK_INIT
#else
    std::mutex lock_;
#endif
};

// Holds a Mutex for a scope.
class LockGuard {
public:
    explicit LockGuard(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~LockGuard() { mutex_.Unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& mutex_;
};

// Holds a Mutex for a scope, with an early Unlock (and Lock again).
class UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) : mutex_(mutex) { Lock(); }
    ~UniqueLock() {
        if (owns_) mutex_.Unlock();
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void Lock() {
        mutex_.Lock();
        owns_ = true;
    }
    void Unlock() {
        owns_ = false;
        mutex_.Unlock();
    }

private:
    friend class ConditionVariable;
    Mutex& mutex_;
    bool owns_ = false;
};

// Waits for a change that another thread announces under the same Mutex.
// A wait may end without an announcement: wait in a loop on the state.
class ConditionVariable {
public:
#ifdef _WIN32
    constexpr ConditionVariable() noexcept = default;
#else
    ConditionVariable() = default;
#endif
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // Releases the held lock while it waits, and holds it again after.
    void Wait(UniqueLock& hold);
    void NotifyAll();

private:
#ifdef _WIN32
    void* condition_ = nullptr;  // CONDITION_VARIABLE, CONDITION_VARIABLE_INIT
#else
    std::condition_variable condition_;
#endif
};

// Runs a function once per flag, as std::call_once: callers that come while
// it runs wait for it; a call that ends in an exception leaves the flag
// unset (the exception goes on to its caller) and the next call runs again.
class OnceFlag {
public:
#ifdef _WIN32
    constexpr OnceFlag() noexcept = default;
#else
    OnceFlag() noexcept = default;
#endif
    OnceFlag(const OnceFlag&) = delete;
    OnceFlag& operator=(const OnceFlag&) = delete;

    template <class Function>
    void Call(Function&& function) {
#ifdef _WIN32
        if (!Begin()) return;
        try {
            std::forward<Function>(function)();
        } catch (...) {
            End(false);
            throw;
        }
        End(true);
#else
        std::call_once(flag_, std::forward<Function>(function));
#endif
    }

private:
#ifdef _WIN32
    // True when this caller runs the function (and must call End).
    bool Begin();
    void End(bool done);
    void* once_ = nullptr;  // INIT_ONCE, INIT_ONCE_STATIC_INIT
#else
    std::once_flag flag_;
#endif
};

template <class Function>
void CallOnce(OnceFlag& flag, Function&& function) {
    flag.Call(std::forward<Function>(function));
}

#ifndef _WIN32
inline void Mutex::Lock() { lock_.lock(); }
inline void Mutex::Unlock() { lock_.unlock(); }

inline void ConditionVariable::Wait(UniqueLock& hold) {
    std::unique_lock<std::mutex> held(hold.mutex_.lock_, std::adopt_lock);
    condition_.wait(held);
    held.release();  // the caller's hold still owns it
}
inline void ConditionVariable::NotifyAll() { condition_.notify_all(); }
#endif

}  // namespace plat
