// The small VEXBase objects: component locator, path service, memory
// service and text converter.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "folders.h"
#include "hostbase_standin.h"
#include "platform/platform.h"
#include "utf.h"
#include "vexbase_objects.h"

namespace vex::hbstandin {
namespace {

// Component locator.  "module.base" and "module.commonconfig" are served by
// this module; "module.corvane" by Corvane when it is loaded.  Any other id
// (or none) gives null.
void* VEXAPI FindModule(hb::Object* self, const VEXWCHAR* moduleId) {
    return GuardedPointer([&]() -> void* {
        if (!moduleId) return nullptr;
        const std::u16string id = WideText(moduleId);
        if (id == u"module.base" || id == u"module.commonconfig") return plat::SelfModule();
        if (id == u"module.corvane") return plat::GetModuleHandle(u"Corvane.dll");
        return nullptr;
    });
}
constexpr hb::LocatorVtbl kLocatorSlots = {kUnknownSlots, FindModule};

void VEXAPI Unused(hb::Object* self) {}

// Path service: copies the folders when created, so that the texts it hands
// out stay valid until it is released.
struct PathService : ObjectBase {
    Folders folders;
};

const VEXWCHAR* VEXAPI GetPath(hb::Object* self, uint32_t request, uint32_t zero) {
    if (zero != 0) return nullptr;
    const Folders& folders = Self<PathService>(self)->folders;
    switch (request) {
    case hb::kPathConfigFolder:
        return WideOut(folders.config);
    case hb::kPathProductFolder:
        return WideOut(folders.product);
    default:
        return nullptr;
    }
}
constexpr hb::PathServiceVtbl kPathSlots = {kUnknownSlots, Unused, GetPath};

// Memory service: the C heap.  A zero-byte request still gets a block.
void* VEXAPI Alloc(hb::Object* self, uint32_t bytes) { return std::malloc(bytes ? bytes : 1); }
void VEXAPI Free(hb::Object* self, void* block) { std::free(block); }
constexpr hb::MemoryVtbl kMemorySlots = {kUnknownSlots, Alloc, Free};

// Copies a converted text into the caller's destination: too small a
// capacity gives VEX_E_BUFFER_TOO_SMALL with the units needed in Produced; a
// terminating zero follows when there is room for it.
template <class Text>
VEXRESULT Deliver(const Text& text, hb::ConvertRequest& request) {
    const size_t needed = text.size();
    request.Produced = static_cast<uint32_t>(needed);
    if (request.Capacity < needed) return VEX_E_BUFFER_TOO_SMALL;
    auto* destination = static_cast<typename Text::value_type*>(request.Destination);
    if (needed) std::memcpy(destination, text.data(), needed * sizeof(typename Text::value_type));
    if (request.Capacity > needed) destination[needed] = 0;
    return VEX_S_OK;
}

// Text converter: flags 0x10100 UTF-16 -> UTF-8, 0x10101 UTF-8 -> UTF-16,
// code page 65001 only.  Lengths count code units without terminator.
// Ill-formed source text is refused (kResultNoTranslation, Produced 0);
// other flags or code pages, a null request, or a null source or
// destination with a non-zero length give VEX_E_INVALIDARG.
VEXRESULT VEXAPI Convert(hb::Object* self, uint32_t flags, hb::ConvertRequest* request) {
    return Guarded([&] {
        if (!request) return VEX_E_INVALIDARG;
        hb::ConvertRequest& r = *request;
        r.Produced = 0;
        if (r.CodePage != hb::kCodePageUtf8) return VEX_E_INVALIDARG;
        if ((r.SourceLength && !r.Source) || (r.Capacity && !r.Destination))
            return VEX_E_INVALIDARG;
        if (flags == hb::kConvertToUtf8) {
            const auto* source = static_cast<const char16_t*>(r.Source);
            if (!IsWellFormedUtf16(source, r.SourceLength)) return kResultNoTranslation;
            return Deliver(plat::Utf16ToUtf8(std::u16string(source, r.SourceLength)), r);
        }
        if (flags == hb::kConvertToUtf16) {
            const auto* source = static_cast<const char*>(r.Source);
            if (!IsWellFormedUtf8(source, r.SourceLength)) return kResultNoTranslation;
            return Deliver(plat::Utf8ToUtf16(std::string(source, r.SourceLength)), r);
        }
        return VEX_E_INVALIDARG;
    });
}
constexpr hb::TextConverterVtbl kConverterSlots = {kUnknownSlots, Convert};

}  // namespace

hb::Object* CreateLocator(const VEX_GUID& iid) {
    return NewObject<ObjectBase>(&kLocatorSlots, &iid);
}

hb::Object* CreatePathService(const VEX_GUID& iid) {
    Folders folders = CurrentFolders();
    hb::Object* object = NewObject<PathService>(&kPathSlots, &iid);
    if (object) Self<PathService>(object)->folders = std::move(folders);
    return object;
}

// The memory service and the converter hold no state: one object each
// serves the process.
hb::Object* CreateMemory(const VEX_GUID& iid) {
    static ObjectBase memory{{&kMemorySlots}, {1}, &hb::kMemory, nullptr};
    return ShareSingleton(memory);
}

hb::Object* CreateTextConverter(const VEX_GUID& iid) {
    static ObjectBase converter{{&kConverterSlots}, {1}, &hb::kTextConverter, nullptr};
    return ShareSingleton(converter);
}

}  // namespace vex::hbstandin
