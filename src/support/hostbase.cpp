// Access to the host base library, taken by module handle (never loaded).
#include "support/hostbase.h"

#include <atomic>
#include <cstring>

#include "platform/platform.h"
#include "platform/sync.h"

namespace vex::host {
namespace {

const VEXWCHAR* W(const char16_t* s) { return reinterpret_cast<const VEXWCHAR*>(s); }

hb::Object* CreateFrom(plat::Module module, const VEX_GUID& iid) {
    if (!module) return nullptr;
    auto create = reinterpret_cast<hb::CreateVEXObjectFn>(plat::GetProcAddress(module, "CreateVEXObject"));
    if (!create) return nullptr;
    hb::Object* object = nullptr;
    create(&iid, &object);
    return object;
}

// The objects created at the first component lookup and held for the
// process; a later lookup retries those still missing.
struct HeldObjects {
    plat::Mutex mutex;
    hb::Object* corvane = nullptr;
    hb::Object* base[4] = {nullptr, nullptr, nullptr, nullptr};  // base[0]: the locator
};

HeldObjects& Held() {
    static HeldObjects* held = new HeldObjects;  // never destroyed: used until unload
    return *held;
}

hb::Object* Locator() {
    HeldObjects& held = Held();
    plat::LockGuard lock(held.mutex);
    if (!held.corvane) held.corvane = CreateFrom(plat::GetModuleHandle(u"Corvane.dll"), hb::kCorvaneRoot);
    static const VEX_GUID* const kBase[4] = {&hb::kLocator, &hb::kBaseObject2, &hb::kBaseObject3,
                                             &hb::kBaseObject4};
    plat::Module base = nullptr;
    for (int i = 0; i < 4; ++i) {
        if (held.base[i]) continue;
        if (!base) base = plat::GetModuleHandle(u"VEXBase.dll");
        if (!base) break;
        held.base[i] = CreateFrom(base, *kBase[i]);
    }
    return held.base[0];
}

// The converter, created at the first conversion that finds it and held
// for the process: later conversions take it without a lock.
hb::Object* TextConverter() {
    static std::atomic<hb::Object*> held{nullptr};
    if (hb::Object* converter = held.load(std::memory_order_acquire)) return converter;
    static plat::Mutex mutex;
    plat::LockGuard lock(mutex);
    if (!held.load(std::memory_order_relaxed))
        held.store(CreateModuleObject(u"VEXBase.dll", hb::kTextConverter), std::memory_order_release);
    return held.load(std::memory_order_relaxed);
}

// One converter call into `out` (`capacity` units); the units produced,
// terminating zeros included, or false.
template <class In, class Out>
bool ConvertInto(uint32_t flags, const In* source, size_t length, Out* out, uint32_t capacity, uint32_t* produced) {
    if (length == 0 || length > 0x3FFFFFFF) return false;
    hb::Object* converter = TextConverter();
    if (!converter) return false;
    hb::ConvertRequest request{hb::kCodePageUtf8, static_cast<uint32_t>(length), capacity, 0, source, out};
    if (hb::Slots<hb::TextConverterVtbl>(converter).Convert(converter, flags, &request) != 0 ||
        request.Produced > capacity)
        return false;
    *produced = request.Produced;
    return true;
}

template <class Out, class In>
bool Convert(uint32_t flags, const In* source, size_t length, uint32_t capacity, Out& out) {
    if (length == 0 || length > 0x3FFFFFFF) return false;
    out.resize(capacity);
    uint32_t produced = 0;
    if (!ConvertInto(flags, source, length, &out[0], capacity, &produced)) {
        out.clear();
        return false;
    }
    out.resize(produced);
    // The text ends at its terminating zero, also when the source held one.
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] == 0) {
            out.resize(i);
            break;
        }
    return true;
}

}  // namespace

void* FindComponent(const char16_t* moduleId) {
    hb::Object* locator = Locator();
    if (!locator || !moduleId) return nullptr;
    return hb::Slots<hb::LocatorVtbl>(locator).FindModule(locator, W(moduleId));
}

hb::Object* CreateFromComponent(void* module, const VEX_GUID& iid) { return CreateFrom(module, iid); }

hb::Object* CreateComponentObject(const char16_t* moduleId, const VEX_GUID& iid) {
    return CreateFrom(FindComponent(moduleId), iid);
}

hb::Object* CreateModuleObject(const char16_t* moduleFile, const VEX_GUID& iid) {
    return CreateFrom(plat::GetModuleHandle(moduleFile), iid);
}

std::string ToUtf8(const std::u16string& text) {
    std::string out;
    // Each UTF-16 unit needs at most three UTF-8 bytes; one more for the zero.
    if (!Convert(hb::kConvertToUtf8, text.data(), text.size(), static_cast<uint32_t>(text.size() * 3 + 1), out))
        return {};
    return out;
}

size_t ToUtf8(const char16_t* text, size_t length, char* out, size_t capacity) {
    uint32_t produced = 0;
    if (!text || capacity < length * 3 + 1 || capacity > 0xFFFFFFFFu ||
        !ConvertInto(hb::kConvertToUtf8, text, length, out, static_cast<uint32_t>(capacity), &produced))
        return 0;
    // The text ends at its terminating zero, also when the source held one.
    const void* zero = std::memchr(out, 0, produced);
    return zero ? static_cast<size_t>(static_cast<const char*>(zero) - out) : produced;
}

std::u16string ToUtf16(const char* text, size_t length) {
    std::u16string out;
    if (!text || !Convert(hb::kConvertToUtf16, text, length, static_cast<uint32_t>(length + 1), out)) return {};
    return out;
}

std::u16string ToUtf16(const std::string& text) { return ToUtf16(text.data(), text.size()); }

namespace {

std::u16string PathFrom(hb::Object* service, uint32_t request) {
    const VEXWCHAR* path = hb::Slots<hb::PathServiceVtbl>(service).GetPath(service, request, 0);
    return path ? std::u16string(reinterpret_cast<const char16_t*>(path)) : std::u16string();
}

// The path service held for the process with the objects it comes with.
class HeldPathService {
public:
    hb::Object* Service() {
        plat::LockGuard hold(mutex_);
        if (complete_) return objects_[kPathServiceSlot].Get();
        static const struct {
            const char16_t* module;
            const VEX_GUID* iid;
        } kWanted[kObjects] = {{u"module.corvane", &hb::kCorvaneObject},
                               {u"module.base", &hb::kPathService},
                               {u"module.base", &hb::kTextConverter},
                               {u"module.base", &hb::kMemory}};
        for (size_t i = 0; i < kObjects; ++i) {
            objects_[i] = ObjectRef(CreateComponentObject(kWanted[i].module, *kWanted[i].iid));
            if (!objects_[i]) {
                for (ObjectRef& object : objects_) object.Reset();
                return nullptr;
            }
        }
        complete_ = true;
        return objects_[kPathServiceSlot].Get();
    }

private:
    static constexpr size_t kObjects = 4;
    static constexpr size_t kPathServiceSlot = 1;

    plat::Mutex mutex_;
    ObjectRef objects_[kObjects];
    bool complete_ = false;
};

}  // namespace

std::u16string GetPath(uint32_t request, bool* found) {
    ObjectRef service(CreateComponentObject(u"module.base", hb::kPathService));
    if (found) *found = static_cast<bool>(service);
    return service ? PathFrom(service.Get(), request) : std::u16string();
}

std::u16string GetHeldPath(uint32_t request) {
    static HeldPathService* held = new HeldPathService;  // held until the process ends
    hb::Object* service = held->Service();
    return service ? PathFrom(service, request) : std::u16string();
}

}  // namespace vex::host
