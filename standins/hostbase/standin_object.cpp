/*
 * Counts references, answers interface queries and creates objects from a module's table.
 * CreateFromTable passes on an object that already holds one reference, QueryInterface adds one
 * through AddRef, and the Release that drops the last runs destroy.
 */
#include "standin_object.h"

namespace vex::hbstandin {

uint32_t VEXAPI AddRef(hb::Object* self) {
    return reinterpret_cast<ObjectBase*>(self)->refs.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t VEXAPI Release(hb::Object* self) {
    auto* base = reinterpret_cast<ObjectBase*>(self);
    // Acquire-release makes other threads' earlier writes to the object visible before it is
    // destroyed; the count is kept in a local because the object may be gone by the return.
    const uint32_t left = base->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0 && base->destroy) base->destroy(base);
    return left;
}

VEXRESULT VEXAPI QueryInterface(hb::Object* self, const VEX_GUID* iid, void** out) {
    if (!out) return VEX_E_INVALIDARG;
    *out = nullptr;
    if (!iid) return VEX_E_INVALIDARG;
    auto* base = reinterpret_cast<ObjectBase*>(self);
    if (!base->iid || !hb::SameGuid(*iid, *base->iid)) return VEX_E_NOINTERFACE;
    AddRef(self);
    *out = self;
    return VEX_S_OK;
}

hb::Object* NewPlainObject(const VEX_GUID& iid) {
    return NewObject<ObjectBase>(&kUnknownSlots, &iid);
}

VEXRESULT CreateFromTable(const Factory* begin, const Factory* end, const VEX_GUID* iid,
                          hb::Object** out) {
    if (!out) return VEX_E_INVALIDARG;
    *out = nullptr;
    if (!iid) return VEX_E_INVALIDARG;
    for (const Factory* entry = begin; entry != end; ++entry) {
        if (!hb::SameGuid(*iid, *entry->iid)) continue;
        // The first matching entry decides; if its creator throws, out stays null.
        return Guarded([&] {
            *out = entry->create(*entry->iid);
            return *out ? VEX_S_OK : VEX_E_OUTOFMEMORY;
        });
    }
    return VEX_E_NOINTERFACE;
}

}  // namespace vex::hbstandin
