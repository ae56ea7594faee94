// The module configuration file.
#include "component/module_config.h"

#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "json/json_parse.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "rules/validate.h"
#include "support/hostbase.h"
#include "support/log.h"

namespace vex {
namespace {

// The whole file: 0, or the system error when it is missing, unreadable,
// larger than kMostModuleConfigBytes or refused by the trust check of the
// files the library reads (logged with the file and the reason).
uint32_t ReadWholeFile(const char16_t* path, std::string* text) {
    std::string reason;
    const uint32_t error = plat::ReadWholeTextFile(path, kMostModuleConfigBytes, text, &reason);
    if (error != 0 && !reason.empty())
        VEX_LOG_ERROR(u"%u module config file %s refused: %s (error %u)\n", __LINE__, path,
                      plat::Utf8ToUtf16(reason).c_str(), error);
    return error;
}

using json::Member;

// Number and name must match in the same entry; a built-in name under another number, or the
// reverse, doesn't count as held.
bool Holds(const ModuleTable& table, const ModuleEntry& wanted) {
    for (const ModuleEntry& entry : table)
        if (entry.Id == wanted.Id && entry.Name == wanted.Name) return true;
    return false;
}

}  // namespace

int32_t ParseModuleConfig(const std::string& text, const char16_t* path, ModuleTable* accepted) {
    accepted->clear();
    // No table takes more than kLastModuleId entries (the ids 1 to 255, each
    // once): the parse stops at the entry after them.
    json::Document document;
    json::ParseFailure failure;
    if (!json::ParseBounded(text.data(), text.size(), &document, &failure, kLastModuleId)) {
        switch (failure.kind) {
            case json::ParseFailure::Kind::kTooManyEntries:
                VEX_LOG_ERROR(u"%u module config file %s refused: %s, more than a module table holds (line %u, "
                              u"column %u)\n",
                              __LINE__, path, plat::Utf8ToUtf16(failure.message).c_str(),
                              static_cast<uint32_t>(failure.line), static_cast<uint32_t>(failure.column));
                return VEX_E_INVALIDARG;
            case json::ParseFailure::Kind::kNoMemory:
                VEX_LOG_ERROR(u"%u module config file %s not read: %s\n", __LINE__, path,
                              plat::Utf8ToUtf16(failure.message).c_str());
                return VEX_E_OUTOFMEMORY;
            case json::ParseFailure::Kind::kTooDeep:
                VEX_LOG_ERROR(u"%u module config file %s not read: %s (byte %u)\n", __LINE__, path,
                              plat::Utf8ToUtf16(failure.message).c_str(), static_cast<uint32_t>(failure.offset));
                return VEX_S_OK;  // as any text that is no JSON: nothing changes
            default:
                return VEX_S_OK;  // no JSON text: nothing changes
        }
    }
    if (!document.IsArray()) return VEX_S_OK;

    ModuleTable collected;
    for (const json::Value& element : document.GetArray()) {
        const json::Value* name = element.IsObject() ? Member(element, "module_name") : nullptr;
        const json::Value* id = element.IsObject() ? Member(element, "module_id") : nullptr;
        if (!name || !name->IsString() || !id || !id->IsUint()) {
            VEX_LOG_ERROR(u"%u fatal error, firewall config file:%s format is error\n", __LINE__, path);
            return VEX_E_INVALIDARG;
        }
        ModuleEntry entry{host::ToUtf16(name->GetString(), name->GetStringLength()), id->GetUint()};
        // Ids above 255 are refused like 0: the rule's 8-bit MID would carry
        // id 257 as module 1.
        if (entry.Name.empty() || !IsModuleNumber(entry.Id)) return VEX_E_INVALIDARG;
        for (const ModuleEntry& earlier : collected)
            if (earlier.Id == entry.Id || earlier.Name == entry.Name) return VEX_E_INVALIDARG;
        collected.push_back(std::move(entry));
    }
    const ModuleTable& builtIn = BuiltInModuleTable();
    if (collected.size() < builtIn.size()) return VEX_E_INVALIDARG;  // none at all included
    for (const ModuleEntry& entry : builtIn)
        if (!Holds(collected, entry)) return VEX_E_INVALIDARG;
    accepted->swap(collected);
    return VEX_S_OK;
}

int32_t LoadModuleConfig(const char16_t* path) {
    if (!path) {
        VEX_LOG_ERROR(u"%u invalid module config file path\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    std::string text;
    const uint32_t error = ReadWholeFile(path, &text);
    VEX_LOG_INFO(u"%u load firewall module config: %s\n", __LINE__, path);
    // Any other file that cannot be read counts as no file at all.
    if (error == plat::kErrorFileTooLarge) return VEX_E_INVALIDARG;
    json::DropByteOrderMark(&text);
    ModuleTable accepted;
    const int32_t result = ParseModuleConfig(text, path, &accepted);
    if (result == VEX_S_OK && !accepted.empty()) ReplaceFullModuleTable(std::move(accepted));
    return result;
}

}  // namespace vex
