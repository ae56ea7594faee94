// Object machinery shared by the host base stand-ins: every object starts
// with the slot-table pointer its callers see (hb::Object), followed by its
// reference count, its own identifier and how it is destroyed.
//
// Objects carry no C++ virtual functions: a vptr would sit where the callers
// expect the slot table.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <string>

#include "support/hostbase_abi.h"

namespace vex::hbstandin {

struct ObjectBase {
    hb::Object header;                       // slot table pointer, seen by callers
    std::atomic<uint32_t> refs{1};           // references held by callers
    const VEX_GUID* iid = nullptr;           // what QueryInterface accepts; null: nothing
    void (*destroy)(ObjectBase*) = nullptr;  // null: a process singleton, never freed
};

template <class T>
T* Self(hb::Object* object) {
    return static_cast<T*>(reinterpret_cast<ObjectBase*>(object));
}

// Wide texts at the interface are VEXWCHAR (UTF-16 on every platform).
inline std::u16string WideText(const VEXWCHAR* text) {
    return reinterpret_cast<const char16_t*>(text);
}
inline const VEXWCHAR* WideOut(const std::u16string& text) {
    return reinterpret_cast<const VEXWCHAR*>(text.c_str());
}

// Slots 0 to 2 of every stand-in object.
uint32_t VEXAPI AddRef(hb::Object* self);
uint32_t VEXAPI Release(hb::Object* self);
VEXRESULT VEXAPI QueryInterface(hb::Object* self, const VEX_GUID* iid, void** out);
constexpr hb::UnknownVtbl kUnknownSlots = {AddRef, Release, QueryInterface};

// A new heap object with one reference; null when out of memory.  The
// object is freed when its last reference is released.
template <class T>
hb::Object* NewObject(const void* slots, const VEX_GUID* iid) {
    T* object = new (std::nothrow) T();
    if (!object) return nullptr;
    object->header.vtbl = slots;
    object->iid = iid;
    object->destroy = [](ObjectBase* base) { delete static_cast<T*>(base); };
    return &object->header;
}

// Hands out one more reference to a process singleton.  The caller owns the
// instance as a constant-initialised static of its own, for example
//   static ObjectBase converter{{&kConverterSlots}, {1}, &hb::kTextConverter, nullptr};
// whose count starts at the module's own reference, so it never reaches 0.
inline hb::Object* ShareSingleton(ObjectBase& instance) {
    instance.refs.fetch_add(1, std::memory_order_relaxed);
    return &instance.header;
}

// An object with nothing but the unknown slots.
hb::Object* NewPlainObject(const VEX_GUID& iid);

// What a module's CreateVEXObject serves: identifier -> creator.
struct Factory {
    const VEX_GUID* iid;
    hb::Object* (*create)(const VEX_GUID& iid);
};

// The body of every CreateVEXObject: null arguments give VEX_E_INVALIDARG (out is
// cleared when given), an identifier outside the table null and
// VEX_E_NOINTERFACE, a failed creation null and VEX_E_OUTOFMEMORY; else the new object
// with one reference and 0.
VEXRESULT CreateFromTable(const Factory* begin, const Factory* end, const VEX_GUID* iid,
                          hb::Object** out);

// Runs a slot body so that no exception leaves the slot: bad_alloc gives
// VEX_E_OUTOFMEMORY, anything else VEX_E_FAIL.
template <class F>
VEXRESULT Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return VEX_E_OUTOFMEMORY;
    } catch (...) {
        return VEX_E_FAIL;
    }
}

// As Guarded, for slots whose answer is a pointer: null when anything is
// thrown.
template <class F>
auto GuardedPointer(F&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace vex::hbstandin
