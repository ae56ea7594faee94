// Access to the host base library (VEXBase, Corvane, VEXBase.win32), which
// the host process has already loaded.  The library takes these modules by
// handle and never loads them; every object found here may be missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/hostbase_abi.h"

namespace vex::host {

// One reference to a host base object, released when the owner ends (as
// the platform layer owns its handles).
class ObjectRef {
public:
    ObjectRef() = default;
    explicit ObjectRef(hb::Object* object) : object_(object) {}
    ~ObjectRef() { Reset(); }
    ObjectRef(ObjectRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    ObjectRef& operator=(ObjectRef&& other) noexcept {
        if (this != &other) {
            Reset();
            object_ = other.object_;
            other.object_ = nullptr;
        }
        return *this;
    }
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;

    hb::Object* Get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // The address a creating call fills in; the reference held is released first.
    hb::Object** Out() {
        Reset();
        return &object_;
    }
    void Reset() {
        if (object_) hb::Slots<hb::UnknownVtbl>(object_).Release(object_);
        object_ = nullptr;
    }

private:
    hb::Object* object_ = nullptr;
};

// Creates an object from the component with the given module id (such as
// u"module.base") through the component locator.  Null when unavailable.
hb::Object* CreateComponentObject(const char16_t* moduleId, const VEX_GUID& iid);
// The two steps of that, for callers that hold a component's module: its
// module handle from the locator (null when unavailable), and an object
// created from such a handle.
void* FindComponent(const char16_t* moduleId);
hb::Object* CreateFromComponent(void* module, const VEX_GUID& iid);

// Creates an object from one of the host base modules by file name
// (u"VEXBase.dll", u"VEXBase.win32.dll") when that module is loaded.
hb::Object* CreateModuleObject(const char16_t* moduleFile, const VEX_GUID& iid);

// Text conversion through the host base library's converter (one per
// process).  An empty source, an unconvertible text or no converter gives
// an empty text.
std::string ToUtf8(const std::u16string& text);
std::u16string ToUtf16(const std::string& text);
std::u16string ToUtf16(const char* text, size_t length);

// The same into a buffer of the caller, without allocating: the length of
// the UTF-8 form (up to its terminating zero), 0 when it cannot be
// converted or does not fit; `capacity` must be at least 3 x length + 1.
size_t ToUtf8(const char16_t* text, size_t length, char* out, size_t capacity);

// A folder from the path service (0x200007 configuration folder, 0x200002
// product folder ending in "\"), obtained afresh for the call; empty when
// unavailable.  *found (when given) tells whether there was a path service.
std::u16string GetPath(uint32_t request, bool* found = nullptr);
// The same from the path service held for the process: it is obtained once,
// together with the objects it comes with (the Corvane object, the text
// converter and the memory service), all four or none, and tried again at
// the next call while one is missing.
std::u16string GetHeldPath(uint32_t request);

}  // namespace vex::host
