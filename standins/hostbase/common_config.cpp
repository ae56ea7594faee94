// Common configuration, read from the file kCommonConfigFile in the
// configuration folder (format in hostbase_standin.h).  Every section lookup
// reads the file afresh; a section object holds a copy of its entries, a
// value object a copy of its text.
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "folders.h"
#include "hostbase_standin.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "utf.h"
#include "vexbase_objects.h"

namespace vex::hbstandin {
namespace {

using Entries = std::map<std::string, std::string>;

struct ConfigSection : ObjectBase {
    Entries entries;
};

struct ConfigValue : ObjectBase {
    std::u16string text;  // the file's UTF-8, as wide text
};

std::string TrimBlanks(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The entries of one section of the file's text; false when the text holds
// no such section.
bool ParseSection(const std::string& text, const std::string& wanted, Entries& entries) {
    bool found = false;
    bool inside = false;
    size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string trimmed = TrimBlanks(line);
        if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
        if (trimmed[0] == '[' && trimmed.back() == ']') {
            inside = TrimBlanks(trimmed.substr(1, trimmed.size() - 2)) == wanted;
            found = found || inside;
            continue;
        }
        const size_t equals = line.find('=');
        if (!inside || equals == std::string::npos) continue;
        entries[TrimBlanks(line.substr(0, equals))] = line.substr(equals + 1);
    }
    return found;
}

// The file's text, when it passes the trust check of every file the
// library reads (platform/files.h); a refused file is reported on the
// debugger output, naming the file and the reason, and reads as missing.
bool ReadWholeFile(const std::u16string& path, std::string& text) {
    std::string reason;
    const uint32_t error = plat::ReadWholeTextFile(path, plat::kMostConfigurationFileBytes, &text, &reason);
    if (error != 0 && !reason.empty())
        plat::OutputDebugStringA(("VEXBase: common configuration " + plat::Utf16ToUtf8(path) + " refused: " +
                                  reason + " (error " + std::to_string(error) + ")\n")
                                     .c_str());
    return error == 0;
}

// A name at the interface as UTF-8; false when it is not well-formed.
bool NameText(const VEXWCHAR* name, std::string& out) {
    const std::u16string wide = WideText(name);
    if (!IsWellFormedUtf16(wide.data(), wide.size())) return false;
    out = plat::Utf16ToUtf8(wide);
    return true;
}

void VEXAPI Unused(hb::Object* self) {}

// Value slot 5: the text in wide characters with its terminating zero.
// Null buffer: *length becomes the characters needed (text + zero) and the
// answer is 0.  A buffer of *length characters that is too small gives
// VEX_E_BUFFER_TOO_SMALL and the characters needed; else the text is copied,
// *length becomes the characters written and the answer is 0.  A null
// length gives VEX_E_INVALIDARG.
VEXRESULT VEXAPI GetText(hb::Object* self, VEXWCHAR* buffer, uint32_t* length) {
    if (!length) return VEX_E_INVALIDARG;
    const std::u16string& text = Self<ConfigValue>(self)->text;
    const uint32_t needed = static_cast<uint32_t>(text.size() + 1);
    if (!buffer) {
        *length = needed;
        return VEX_S_OK;
    }
    if (*length < needed) {
        *length = needed;
        return VEX_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text.c_str(), needed * sizeof(char16_t));
    *length = needed;
    return VEX_S_OK;
}
constexpr hb::ConfigValueVtbl kValueSlots = {kUnknownSlots, Unused, Unused, GetText};

// Section slot 4 (key, out value, 0, 3): the key's value object, or null with
// kResultNotFound.  Null arguments, or other values than 0 and 3 for the
// last two, give VEX_E_INVALIDARG.
VEXRESULT VEXAPI GetValue(hb::Object* self, const VEXWCHAR* key, hb::Object** out, uint32_t zero,
                          uint32_t three) {
    return Guarded([&] {
        if (!out) return VEX_E_INVALIDARG;
        *out = nullptr;
        if (!key || zero != 0 || three != 3) return VEX_E_INVALIDARG;
        std::string name;
        if (!NameText(key, name)) return kResultNotFound;
        const Entries& entries = Self<ConfigSection>(self)->entries;
        const auto found = entries.find(name);
        if (found == entries.end()) return kResultNotFound;
        std::u16string text = plat::Utf8ToUtf16(found->second);
        hb::Object* value = NewObject<ConfigValue>(&kValueSlots, nullptr);
        if (!value) return VEX_E_OUTOFMEMORY;
        Self<ConfigValue>(value)->text = std::move(text);
        *out = value;
        return VEX_S_OK;
    });
}
constexpr hb::ConfigSectionVtbl kSectionSlots = {kUnknownSlots, Unused, GetValue};

// Slot 3 (section, out section): reads the file and gives the section, or
// null with kResultFileNotFound (no file) or kResultNotFound (no such
// section).  Null arguments give VEX_E_INVALIDARG.
VEXRESULT VEXAPI GetSection(hb::Object* self, const VEXWCHAR* section, hb::Object** out) {
    return Guarded([&] {
        if (!out) return VEX_E_INVALIDARG;
        *out = nullptr;
        if (!section) return VEX_E_INVALIDARG;
        std::string name;
        if (!NameText(section, name)) return kResultNotFound;
        std::string text;
        if (!ReadWholeFile(JoinPath(CurrentFolders().config, kCommonConfigFile), text))
            return kResultFileNotFound;
        Entries entries;
        if (!ParseSection(text, name, entries)) return kResultNotFound;
        hb::Object* object = NewObject<ConfigSection>(&kSectionSlots, nullptr);
        if (!object) return VEX_E_OUTOFMEMORY;
        Self<ConfigSection>(object)->entries = std::move(entries);
        *out = object;
        return VEX_S_OK;
    });
}
constexpr hb::CommonConfigVtbl kConfigSlots = {kUnknownSlots, GetSection};

}  // namespace

hb::Object* CreateCommonConfig(const VEX_GUID& iid) {
    return NewObject<ObjectBase>(&kConfigSlots, &iid);
}

}  // namespace vex::hbstandin
