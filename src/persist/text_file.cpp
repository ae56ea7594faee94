// Whole text files: read shared, written through a temporary file.
#include "persist/text_file.h"

#include <atomic>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "json/json_parse.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/sync.h"
#include "support/log.h"

namespace vex {

namespace {

// A replacement refused while another process holds the file is tried this
// often, this far apart, before the save waits (or, at the last try, is
// given up).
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
        error = plat::WriteNewTextFile(*temporary, text, target);
    }
    return error;
}

// The saves of this process that wait for their file: target and the
// temporary file that holds its newest text.  One lock for the list and for
// every replacement of a file, so that a waiting text never lands over a
// newer one.
struct WaitingSave {
    std::u16string target, temporary;
};

plat::Mutex& WaitingLock() {
    static plat::Mutex lock;
    return lock;
}

std::vector<WaitingSave>& Waiting() {
    static std::vector<WaitingSave> saves;
    return saves;
}

// The list's size, read without the lock: a push looks here first.
std::atomic<size_t> gWaitingCount{0};

std::vector<WaitingSave>::iterator FindWaiting(const std::u16string& target) {
    std::vector<WaitingSave>& saves = Waiting();
    auto it = saves.begin();
    while (it != saves.end() && it->target != target) ++it;
    return it;
}

void DropWaiting(std::vector<WaitingSave>::iterator it) {
    Waiting().erase(it);
    gWaitingCount.store(Waiting().size());
}

// Puts `temporary` in the place of `target`; a refusal is tried
// `attempts` times in all.  0 or the error of the last try.
uint32_t Replace(const std::u16string& temporary, const std::u16string& target, int attempts) {
    for (int attempt = 1;; ++attempt) {
        uint32_t flushError = 0;
        const uint32_t error = plat::MoveFileOver(temporary, target, &flushError);
        if (error == 0) {
            if (flushError != 0)
                VEX_LOG_WARN(u"%u file replaced, but its folder could not be flushed:%u %s\n", __LINE__, flushError,
                             target.c_str());
            return 0;
        }
        if (!HeldOpen(error) || attempt >= attempts) return error;
        plat::Sleep(kReplaceRetryMs);
    }
}

// The temporary file itself is gone: nothing is left to put in place.
bool Gone(uint32_t error) { return error == plat::kErrorFileNotFound || error == plat::kErrorPathNotFound; }

// The process id in "<file>.<pid>.<n>.tmp" after `prefix` ("<file>."), or 0
// when the name is not of that pattern.
uint32_t TemporaryWriter(const std::u16string& name, const std::u16string& prefix) {
    static const std::u16string kSuffix = u".tmp";
    if (name.size() <= prefix.size() + kSuffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return 0;
    const std::u16string middle = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
    const size_t dot = middle.find(u'.');
    if (dot == 0 || dot == std::u16string::npos || dot + 1 == middle.size() || dot > 10) return 0;
    uint64_t pid = 0;
    for (size_t i = 0; i < middle.size(); ++i) {
        const char16_t c = middle[i];
        if (i == dot) continue;
        if (c < u'0' || c > u'9') return 0;
        if (i < dot) pid = pid * 10 + static_cast<uint64_t>(c - u'0');
    }
    return pid == 0 || pid > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(pid);
}

}  // namespace

int32_t ReadTextFile(const char* path, std::string* text) {
    if (!path || !text) return VEX_E_INVALIDARG;
    text->clear();
    if (!*path) return VEX_S_OK;
    const std::u16string file = plat::Utf8ToUtf16(path);
    uint32_t error = plat::kErrorFileNotFound;
    if (gWaitingCount.load() != 0) {
        plat::LockGuard hold(WaitingLock());
        auto waiting = FindWaiting(file);
        if (waiting != Waiting().end()) {
            error = plat::ReadWholeTextFile(waiting->temporary, kMaxRuleDocumentSize, text);
            if (Gone(error)) {
                VEX_LOG_ERROR(u"%u the save that waited for the file is gone, the file keeps its older text:%s\n",
                              __LINE__, file.c_str());
                DropWaiting(waiting);
            }
        }
    }
    if (Gone(error)) error = plat::ReadWholeTextFile(file, kMaxRuleDocumentSize, text);
    switch (error) {
    case 0:
        json::DropByteOrderMark(text);  // as editors on Windows write it
        return VEX_S_OK;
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
        // Writing over the old file instead could leave it cut short (a full
        // disk) or mixed (a kill): the save fails and the old file stays.
        VEX_LOG_ERROR(u"%u write temporary file error:%u %s\n", __LINE__, error, temporary.c_str());
        return VEX_E_FAIL;
    }
    plat::LockGuard hold(WaitingLock());
    auto waiting = FindWaiting(target);
    const bool waited = waiting != Waiting().end();
    error = Replace(temporary, target, kReplaceAttempts);
    if (Gone(error)) {
        VEX_LOG_ERROR(u"%u replace file error:%u %s\n", __LINE__, error, target.c_str());
        return VEX_E_FAIL;
    }
    // This text takes the place of a waiting one, in the file or in waiting.
    if (waited) plat::RemoveFile(waiting->temporary);
    if (error == 0) {
        if (waited) {
            VEX_LOG_WARN(u"%u file replaced by the save that waited for it:%s\n", __LINE__, target.c_str());
            DropWaiting(waiting);
        }
        return VEX_S_OK;
    }
    if (waited) {
        waiting->temporary = temporary;  // refused again: logged once already
    } else {
        VEX_LOG_ERROR(u"%u replace file error:%u %s, the new text waits in %s until the file can be replaced\n",
                      __LINE__, error, target.c_str(), temporary.c_str());
        Waiting().push_back({target, temporary});
        gWaitingCount.store(Waiting().size());
    }
    return kSaveWaits;
}

void LandWaitingSaves(bool lastTry) {
    if (gWaitingCount.load() == 0) return;
    plat::LockGuard hold(WaitingLock());
    std::vector<WaitingSave>& saves = Waiting();
    for (auto it = saves.begin(); it != saves.end();) {
        const uint32_t error = Replace(it->temporary, it->target, lastTry ? kReplaceAttempts : 1);
        if (error == 0) {
            VEX_LOG_WARN(u"%u file replaced by the save that waited for it:%s\n", __LINE__, it->target.c_str());
        } else if (Gone(error)) {
            VEX_LOG_ERROR(u"%u the save that waited for the file is gone, the file keeps its older text:%s\n",
                          __LINE__, it->target.c_str());
        } else if (lastTry) {
            plat::RemoveFile(it->temporary);
            VEX_LOG_ERROR(u"%u replace file error:%u %s, the save that waited is given up: the file keeps its older "
                          u"text\n",
                          __LINE__, error, it->target.c_str());
        } else {
            ++it;
            continue;
        }
        it = saves.erase(it);
    }
    gWaitingCount.store(saves.size());
}

void SweepTemporaries(const std::u16string& target) {
    const size_t cut = target.find_last_of(u"\\/");
    const std::u16string folder = cut == std::u16string::npos ? u"." : target.substr(0, cut == 0 ? 1 : cut);
    const std::u16string prefix = (cut == std::u16string::npos ? target : target.substr(cut + 1)) + u".";
    std::vector<std::u16string> names;
    if (plat::ListFolder(folder, &names) != 0) return;
    for (const std::u16string& name : names) {
        const uint32_t writer = TemporaryWriter(name, prefix);
        if (writer == 0) continue;
        const std::u16string path = folder + u"/" + name;
        plat::FileFacts facts;
        if (plat::GetFileFacts(path, &facts) != 0 || !facts.Regular) continue;  // never a link or a folder
        if (plat::ProcessExists(writer)) continue;  // may be saving, or hold a save that waits
        if (plat::RemoveFile(path))
            VEX_LOG_INFO(u"%u removed a temporary file left by an earlier save:%s\n", __LINE__, path.c_str());
    }
}

}  // namespace vex
