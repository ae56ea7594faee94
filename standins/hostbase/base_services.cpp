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

// A conversion's outcome as the converter reports it: too small a capacity
// gives VEX_E_BUFFER_TOO_SMALL with the units needed in Produced; an
// ill-formed source kResultNoTranslation with Produced 0.
VEXRESULT Report(Conversion conversion, size_t needed, hb::ConvertRequest& request) {
    request.Produced = static_cast<uint32_t>(needed);
    if (conversion == Conversion::kIllFormed) return kResultNoTranslation;
    return conversion == Conversion::kTooSmall ? VEX_E_BUFFER_TOO_SMALL : VEX_S_OK;
}

// Text converter: flags 0x10100 UTF-16 -> UTF-8, 0x10101 UTF-8 -> UTF-16,
// code page 65001 only, straight into the caller's destination (utf.h).  Lengths count code units without terminator.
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
        size_t needed = 0;
        if (flags == hb::kConvertToUtf8) {
            const Conversion done = Utf16ToUtf8(static_cast<const char16_t*>(r.Source), r.SourceLength,
                                                static_cast<char*>(r.Destination), r.Capacity, &needed);
            return Report(done, needed, r);
        }
        if (flags == hb::kConvertToUtf16) {
            const Conversion done = Utf8ToUtf16(static_cast<const char*>(r.Source), r.SourceLength,
                                                static_cast<char16_t*>(r.Destination), r.Capacity, &needed);
            return Report(done, needed, r);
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
