// Log sink: appends each accepted message as one line to
// <product folder>log/<module name>.log, a file opened (and checked) once
// and kept open while the sink lives.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "folders.h"
#include "platform/files.h"
#include "hostbase_standin.h"
#include "platform/sync.h"
#include "platform/testplat.h"
#include "vexbase_objects.h"

namespace vex::hbstandin {
namespace {

// Serialises the writing of every sink in the process, so that lines of
// sinks sharing a file never interleave.
plat::Mutex& FileMutex() {
    static plat::Mutex mutex;
    return mutex;
}

struct LogSink : ObjectBase {
    plat::Mutex mutex;          // guards the fields below
    std::u16string module;     // file name without ".log"; empty until slot 3
    int32_t level = 0;         // from slot 5, kept for inspection only
    uint32_t options[4] = {};  // from slot 6, kept for inspection only
    // Under FileMutex: the module's file, open once a line was written;
    // whether its refusal was told.
    plat::AppendFile file;
    std::u16string fileModule;
    bool refusalTold = false;
};

// "YYYY-MM-DD HH:MM:SS.mmm", local time.
std::string Timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    using std::chrono::milliseconds;
    const auto sinceEpoch = std::chrono::duration_cast<milliseconds>(now.time_since_epoch());
    const int millis = static_cast<int>(sinceEpoch.count() % 1000);
    char text[48] = "0000-00-00 00:00:00";
    if (const std::tm* local = std::localtime(&seconds))  // called under FileMutex
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%s.%03d", text, millis);
    return stamp;
}

// Opens the module's log file, making the log folder when it is missing.
// The file passes the trust check of the files the library reads (files.h):
// a link, a second name of another file, a file of another account or one
// others may write, or a log folder others may change is not written; its
// refusal is named once on the debugger output.
uint32_t OpenLog(LogSink* sink, const std::u16string& module) {
    const std::u16string folder = CurrentFolders().product + u"log";
    const std::u16string path = JoinPath(folder, module + u".log");
    std::string reason;
    uint32_t error = sink->file.Open(path, &reason);
    if (error == plat::kErrorPathNotFound || error == plat::kErrorFileNotFound) {
        plat::CreateFolders(folder);
        error = sink->file.Open(path, &reason);
    }
    if (error == 0) {
        sink->fileModule = module;
        sink->refusalTold = false;
    } else if (!reason.empty() && !sink->refusalTold) {
        sink->refusalTold = true;
        plat::OutputDebugStringA(("log file " + plat::Utf16ToUtf8(path) + " refused: " + reason + " (error " +
                                  std::to_string(error) + ")\n")
                                     .c_str());
    }
    return error;
}

// Appends the line; false when the file cannot be opened or written.
bool AppendLine(LogSink* sink, const std::u16string& module, const std::string& line) {
    plat::LockGuard hold(FileMutex());
    if (!sink->file.IsOpen() || sink->fileModule != module) {
        if (OpenLog(sink, module) != 0) return false;
    }
    return sink->file.Append(Timestamp() + line) == 0;
}

// Slot 3: the module name, which names the log file.  A name that is empty
// or holds a path character (separator, ":") is refused (VEX_E_INVALIDARG): it
// must not lead the file out of the log folder.
VEXRESULT VEXAPI SetModule(hb::Object* self, const VEXWCHAR* name, uint32_t zero) {
    return Guarded([&] {
        if (!name || !*name) return VEX_E_INVALIDARG;
        std::u16string module = WideText(name);
        if (module.find_first_of(u"/\\:") != std::u16string::npos || module == u".." ||
            module == u".")
            return VEX_E_INVALIDARG;
        LogSink* sink = Self<LogSink>(self);
        plat::LockGuard hold(sink->mutex);
        sink->module = std::move(module);
        return VEX_S_OK;
    });
}

VEXRESULT VEXAPI NotImplemented(hb::Object* self) { return VEX_E_NOTIMPL; }

// Slots 5 and 6: kept for inspection (slots 8 and 9); they change nothing
// in what is written.
VEXRESULT VEXAPI SetLevel(hb::Object* self, int32_t threshold) {
    return Guarded([&] {
        LogSink* sink = Self<LogSink>(self);
        plat::LockGuard hold(sink->mutex);
        sink->level = threshold;
        return VEX_S_OK;
    });
}

VEXRESULT VEXAPI SetOptions(hb::Object* self, const uint32_t* words4) {
    return Guarded([&] {
        if (!words4) return VEX_E_INVALIDARG;
        LogSink* sink = Self<LogSink>(self);
        plat::LockGuard hold(sink->mutex);
        for (int i = 0; i < 4; ++i) sink->options[i] = words4[i];
        return VEX_S_OK;
    });
}

// Slot 7: writes the message whatever its level; 0 when it was written,
// VEX_E_INVALIDARG without a message, VEX_E_FAIL before slot 3 named the module
// or when the file cannot be written.  Unpaired surrogates become U+FFFD, so
// that a message is never lost.
VEXRESULT VEXAPI Write(hb::Object* self, const VEXWCHAR* message, int32_t level) {
    return Guarded([&] {
        if (!message) return VEX_E_INVALIDARG;
        LogSink* sink = Self<LogSink>(self);
        std::u16string module;
        {
            plat::LockGuard hold(sink->mutex);
            module = sink->module;
        }
        if (module.empty()) return VEX_E_FAIL;
        std::string line = " " + std::to_string(level) + " " + plat::Utf16ToUtf8(WideText(message));
        if (line.back() != '\n') line += '\n';
        return AppendLine(sink, module, line) ? VEX_S_OK : VEX_E_FAIL;
    });
}

int32_t VEXAPI GetLevel(hb::Object* self) {
    LogSink* sink = Self<LogSink>(self);
    plat::LockGuard hold(sink->mutex);
    return sink->level;
}

void VEXAPI GetOptions(hb::Object* self, uint32_t* words4) {
    if (!words4) return;
    LogSink* sink = Self<LogSink>(self);
    plat::LockGuard hold(sink->mutex);
    for (int i = 0; i < 4; ++i) words4[i] = sink->options[i];
}

constexpr LogSinkInspectVtbl kSinkSlots = {
    {kUnknownSlots, SetModule, NotImplemented, SetLevel, SetOptions, Write}, GetLevel, GetOptions};

}  // namespace

hb::Object* CreateLogSink(const VEX_GUID& iid) { return NewObject<LogSink>(&kSinkSlots, &iid); }

}  // namespace vex::hbstandin
