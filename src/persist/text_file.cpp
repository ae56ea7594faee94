// Whole text files: read shared, written through a temporary file.
#include "persist/text_file.h"

#include <atomic>

#include "VEXNfDrvCtrlIO.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "support/log.h"

namespace vex {

namespace {

// A replacement refused while another process holds the file is tried this
// often, this far apart, before the file is written in place.
constexpr int kReplaceAttempts = 5;
constexpr uint32_t kReplaceRetryMs = 20;
// Names of temporary files already taken (left by a process that died with
// the same number) are skipped this often.
constexpr int kTemporaryNameAttempts = 16;

bool HeldOpen(uint32_t error) { return error == plat::kErrorSharingViolation || error == plat::kErrorAccessDenied; }

// "<file>.<pid>.<n>.tmp", a name no other save of this process uses.
std::u16string TemporaryName(const std::u16string& target) {
    static std::atomic<uint32_t> counter{0};
    const std::string suffix = "." + std::to_string(plat::CurrentProcessId()) + "." +
                               std::to_string(counter.fetch_add(1)) + ".tmp";
    return target + plat::Utf8ToUtf16(suffix);
}

// The text in a new temporary file beside the target; its name, or the error.
uint32_t WriteTemporary(const std::u16string& target, const std::string& text, std::u16string* temporary) {
    uint32_t error = plat::kErrorFileExists;
    for (int i = 0; i < kTemporaryNameAttempts && error == plat::kErrorFileExists; ++i) {
        *temporary = TemporaryName(target);
        error = plat::WriteNewTextFile(*temporary, text);
    }
    return error;
}

int32_t WriteInPlace(const std::u16string& target, const std::string& text) {
    const uint32_t error = plat::OverwriteTextFile(target, text);
    if (error == 0) return VEX_S_OK;
    VEX_LOG_ERROR(u"%u write file error:%u %s\n", __LINE__, error, target.c_str());
    return VEX_E_FAIL;
}

}  // namespace

int32_t ReadTextFile(const char* path, std::string* text) {
    if (!path || !text) return VEX_E_INVALIDARG;
    text->clear();
    if (!*path) return VEX_S_OK;
    const std::u16string file = plat::Utf8ToUtf16(path);
    const uint32_t error = plat::ReadWholeTextFile(file, kMaxRuleDocumentSize, text);
    switch (error) {
    case 0:
    case plat::kErrorFileNotFound:
    case plat::kErrorPathNotFound:
        return VEX_S_OK;
    case plat::kErrorFileTooLarge:
        VEX_LOG_ERROR(u"%u file is larger than %u bytes, not a rule document:%s\n", __LINE__,
                      static_cast<uint32_t>(kMaxRuleDocumentSize), file.c_str());
        return VEX_S_OK;
    case plat::kErrorInvalidOwner:
        VEX_LOG_ERROR(u"%u file is not the library's own (owner or access), not a rule document:%s\n", __LINE__,
                      file.c_str());
        return VEX_S_OK;
    default:
        VEX_LOG_ERROR(u"%u read file error:%u %s\n", __LINE__, error, file.c_str());
        return VEX_RESULT_FROM_WIN32(error);
    }
}

int32_t WriteTextFile(const char* path, const std::string& text) {
    if (!path) return VEX_E_INVALIDARG;
    const std::u16string target = plat::Utf8ToUtf16(path);
    if (target.empty()) return VEX_E_FAIL;

    std::u16string temporary;
    uint32_t error = WriteTemporary(target, text, &temporary);
    if (error != 0) {
        // A folder in which this account may not create files may still
        // hold a file it may write.
        if (error != plat::kErrorAccessDenied) {
            VEX_LOG_ERROR(u"%u write temporary file error:%u %s\n", __LINE__, error, temporary.c_str());
            return VEX_E_FAIL;
        }
        VEX_LOG_WARN(u"%u no temporary file may be created beside the file, written in place:%s\n", __LINE__,
                     target.c_str());
        return WriteInPlace(target, text);
    }
    for (int attempt = 0;; ++attempt) {
        error = plat::MoveFileOver(temporary, target);
        if (error == 0) return VEX_S_OK;
        if (!HeldOpen(error) || attempt + 1 == kReplaceAttempts) break;
        plat::Sleep(kReplaceRetryMs);
    }
    plat::RemoveFile(temporary);
    if (!HeldOpen(error)) {
        VEX_LOG_ERROR(u"%u replace file error:%u %s\n", __LINE__, error, target.c_str());
        return VEX_E_FAIL;
    }
    VEX_LOG_WARN(u"%u file is held open by another process, written in place:%s\n", __LINE__, target.c_str());
    return WriteInPlace(target, text);
}

}  // namespace vex
