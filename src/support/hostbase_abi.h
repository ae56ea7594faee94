// Binary interface of the host base library's objects, as this library calls
// them and as the stand-ins implement them.  Every object starts with the
// ISmartUnknown slots; methods take the object first and use the interface
// calling convention.
#pragma once

#include <cstdint>

#include "VEXNfDrvCtrlIO.h"

namespace vex::hb {

// Identifiers.
constexpr VEX_GUID kCorvaneRoot = {0x427FB576, 0xCFB6, 0x4786, {0x94, 0x0D, 0xE1, 0xD0, 0x0E, 0x55, 0x21, 0xBA}};
constexpr VEX_GUID kLocator = {0x62C4D866, 0xAC50, 0x4A39, {0xB2, 0xEC, 0xCA, 0x50, 0xE5, 0xAC, 0x94, 0xCD}};
constexpr VEX_GUID kBaseObject2 = {0xDCBDC082, 0x7349, 0x4FB8, {0x88, 0x50, 0x35, 0x04, 0xCB, 0x47, 0x7C, 0x72}};
constexpr VEX_GUID kBaseObject3 = {0x52203844, 0x735C, 0x447B, {0xAC, 0xBC, 0x73, 0x45, 0x63, 0x37, 0x67, 0x2C}};
constexpr VEX_GUID kBaseObject4 = {0xFC588690, 0x8589, 0x4EDA, {0xBB, 0xB4, 0x2E, 0x41, 0x96, 0x4C, 0xB5, 0x80}};
constexpr VEX_GUID kPathService = {0xBE29AE26, 0xD1F3, 0x4E58, {0x84, 0x3D, 0x5D, 0x0A, 0x48, 0x5D, 0xFE, 0x24}};
constexpr VEX_GUID kLogSink = {0x68F7E655, 0x0361, 0x40B6, {0x88, 0x46, 0xF1, 0x40, 0x04, 0x3A, 0xA4, 0x17}};
constexpr VEX_GUID kMemory = {0x33FFD801, 0x4849, 0x4802, {0xA5, 0xDA, 0x5B, 0xB7, 0x29, 0xF1, 0xA0, 0x60}};
constexpr VEX_GUID kTextConverter = {0xAA40D0F0, 0x0DF8, 0x4E97, {0xB1, 0x42, 0x9D, 0xEF, 0x8D, 0xA7, 0xEE, 0xF6}};
constexpr VEX_GUID kCorvaneObject = {0x6A198EE5, 0x9DFB, 0x49AC, {0xAE, 0x5E, 0x53, 0x12, 0xAD, 0xAF, 0xF7, 0x7B}};
constexpr VEX_GUID kCommonConfig = {0x7622305B, 0xACFF, 0x44AE, {0x95, 0x40, 0x70, 0x01, 0xD9, 0xC3, 0xAE, 0xB6}};
constexpr VEX_GUID kFunctionLookup = {0xF73595D8, 0xC098, 0x4549, {0xAD, 0xF9, 0x80, 0x42, 0xF8, 0x7A, 0xF3, 0x39}};

// Path service requests.
constexpr uint32_t kPathConfigFolder = 0x200007;
constexpr uint32_t kPathProductFolder = 0x200002;  // ends in "\"

// Text converter flags and code page.
constexpr uint32_t kConvertToUtf8 = 0x10100;
constexpr uint32_t kConvertToUtf16 = 0x10101;
constexpr uint32_t kCodePageUtf8 = 65001;

struct Object;

// Exported by every host base module and every component module, as this
// library exports its own: a plain C function.
using CreateVEXObjectFn = VEXRESULT (*)(const VEX_GUID* iid, Object** out);

struct UnknownVtbl {
    uint32_t(VEXAPI* AddRef)(Object* self);
    uint32_t(VEXAPI* Release)(Object* self);
    VEXRESULT(VEXAPI* QueryInterface)(Object* self, const VEX_GUID* iid, void** out);
};

struct Object {
    const void* vtbl;
};

// Component locator: slot 3 (module id) -> the component's module handle or null.
struct LocatorVtbl {
    UnknownVtbl unknown;
    void*(VEXAPI* FindModule)(Object* self, const VEXWCHAR* moduleId);
};

// Path service: slot 4 (request, 0) -> a wide path owned by the service
// (valid until the service is released), or null.
struct PathServiceVtbl {
    UnknownVtbl unknown;
    void(VEXAPI* Reserved3)(Object* self);
    const VEXWCHAR*(VEXAPI* GetPath)(Object* self, uint32_t request, uint32_t zero);
};

// Log sink: 3 (module name, 0), 5 (threshold), 6 (four 32-bit words),
// 7 (message, level) -> 0 when accepted.
struct LogSinkVtbl {
    UnknownVtbl unknown;
    VEXRESULT(VEXAPI* SetModule)(Object* self, const VEXWCHAR* name, uint32_t zero);
    VEXRESULT(VEXAPI* Reserved4)(Object* self);
    VEXRESULT(VEXAPI* SetLevel)(Object* self, int32_t threshold);
    VEXRESULT(VEXAPI* SetOptions)(Object* self, const uint32_t* words4);
    VEXRESULT(VEXAPI* Write)(Object* self, const VEXWCHAR* message, int32_t level);
};

// Memory service: 3 (bytes) -> block or null; 4 (block).
struct MemoryVtbl {
    UnknownVtbl unknown;
    void*(VEXAPI* Alloc)(Object* self, uint32_t bytes);
    void(VEXAPI* Free)(Object* self, void* block);
};

// Text converter request.  Lengths count code units without terminator.
// On success Produced holds the units written (a terminating zero follows
// when capacity allows); when Capacity is too small the result is
// VEX_E_BUFFER_TOO_SMALL and Produced holds the units needed.
struct ConvertRequest {
    uint32_t CodePage;     // 65001
    uint32_t SourceLength;
    uint32_t Capacity;
    uint32_t Produced;
    const void* Source;
    void* Destination;
};

struct TextConverterVtbl {
    UnknownVtbl unknown;
    VEXRESULT(VEXAPI* Convert)(Object* self, uint32_t flags, ConvertRequest* request);
};

// Function lookup: 4 (library, function) -> address or null.
struct FunctionLookupVtbl {
    UnknownVtbl unknown;
    void(VEXAPI* Reserved3)(Object* self);
    void*(VEXAPI* Lookup)(Object* self, const VEXWCHAR* library, const char* function);
};

// Common configuration: 3 (section name, out section object).  A section's
// slot 4 (key, out value object, 0, 3); a value's slot 5 (wide buffer or
// null, in/out length in characters with the terminating zero, the text).
struct CommonConfigVtbl {
    UnknownVtbl unknown;
    VEXRESULT(VEXAPI* GetSection)(Object* self, const VEXWCHAR* section, Object** out);
};
struct ConfigSectionVtbl {
    UnknownVtbl unknown;
    void(VEXAPI* Reserved3)(Object* self);
    VEXRESULT(VEXAPI* GetValue)(Object* self, const VEXWCHAR* key, Object** out, uint32_t zero,
                                uint32_t three);
};
struct ConfigValueVtbl {
    UnknownVtbl unknown;
    void(VEXAPI* Reserved3)(Object* self);
    void(VEXAPI* Reserved4)(Object* self);
    VEXRESULT(VEXAPI* GetText)(Object* self, VEXWCHAR* buffer, uint32_t* length);
};

template <class Vtbl>
inline const Vtbl& Slots(Object* object) {
    return *static_cast<const Vtbl*>(object->vtbl);
}

inline bool SameGuid(const VEX_GUID& a, const VEX_GUID& b) {
    const auto* pa = reinterpret_cast<const unsigned char*>(&a);
    const auto* pb = reinterpret_cast<const unsigned char*>(&b);
    for (int i = 0; i < 16; ++i)
        if (pa[i] != pb[i]) return false;
    return true;
}

}  // namespace vex::hb
