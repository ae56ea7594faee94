// Logging: set-up from "dslog.dat", debugger output, host log sink.
#include "support/log.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/platform.h"
#include "support/format.h"
#include "support/hostbase.h"

namespace vex::log {
namespace {

constexpr char16_t kModuleName[] = u"module.vexnfdrvctrlIO";
constexpr char kModuleNameNarrow[] = "module.vexnfdrvctrlIO";

const std::string& ModuleKey() {
    static const std::string key = std::string(kModuleNameNarrow) + "_log_level";
    return key;
}

// Leading decimal digits after blanks and an optional sign; none give 0.
int32_t DecimalValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 0x80000000LL) value = 0x80000000LL;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(value);
}

// Reads one line of at most 255 characters, as a bounded getline: the
// newline is consumed, not stored; a longer line ends the reading after it.
bool ReadLine(const std::string& text, size_t& at, std::string& line, bool& truncated) {
    line.clear();
    truncated = false;
    while (at < text.size()) {
        const char c = text[at++];
        if (c == '\n') return true;
        line += c;
        if (line.size() == 255) {
            if (at < text.size() && text[at++] != '\n') truncated = true;
            return true;
        }
    }
    return !line.empty();
}

// Process-wide memory service, created once.
hb::Object* Memory() {
    static hb::Object* memory = host::CreateComponentObject(u"module.base", hb::kMemory);
    return memory;
}

struct Sink {
    hb::Object* object = nullptr;
    int32_t level = kDefaultThreshold;
};

Sink& GetSink(int32_t threshold) {
    static plat::OnceFlag once;
    static Sink sink;
    plat::CallOnce(once, [threshold] {
        sink.object = host::CreateComponentObject(u"module.base", hb::kLogSink);
        if (!sink.object) return;
        sink.level = threshold;
        const auto& slots = hb::Slots<hb::LogSinkVtbl>(sink.object);
        static const uint32_t kOptions[4] = {0, 7, 0, 0};
        slots.SetModule(sink.object, reinterpret_cast<const VEXWCHAR*>(kModuleName), 0);
        slots.SetLevel(sink.object, sink.level);
        slots.SetOptions(sink.object, kOptions);
    });
    return sink;
}

// Copies the message into a block from the memory service and hands it on.
template <class Char, class Deliver>
bool Emit(const std::basic_string<Char>& text, const Deliver& deliver) {
    hb::Object* memory = Memory();
    if (!memory) return false;
    const auto& slots = hb::Slots<hb::MemoryVtbl>(memory);
    auto* buffer = static_cast<Char*>(slots.Alloc(memory, static_cast<uint32_t>((text.size() + 1) * sizeof(Char))));
    if (!buffer) return false;
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(Char));
    bool handled = deliver(buffer);
    slots.Free(memory, buffer);
    return handled;
}

bool ToSink(const char16_t* message, int32_t level, int32_t threshold) {
    Sink& sink = GetSink(threshold);
    if (!sink.object) return false;
    return hb::Slots<hb::LogSinkVtbl>(sink.object)
               .Write(sink.object, reinterpret_cast<const VEXWCHAR*>(message), level) == 0;
}

}  // namespace

Logger::Logger(ChannelState& channel) : channel_(channel) { Setup(); }

// Logging never changes the caller's last error: set-up and writing keep
// it, so that a message can report it and the caller still read it after.
void Logger::Setup() {
    plat::LastErrorScope keepError;
    plat::LockGuard lock(channel_.setupMutex);
    if (channel_.configured.load()) {
        threshold_.store(channel_.channelThreshold.load());
        return;
    }
    bool found = false;
    std::u16string path = host::GetPath(hb::kPathConfigFolder, &found);
    if (!found) return;  // tried again at the next message
    channel_.configured.store(true);
    if (!path.empty()) {
        if (path.back() != u'\\') path += u'\\';
        path += u"dslog.dat";
        // The file passes the trust check of every file the library reads;
        // a refused one is reported on the debugger output (the log is not
        // set up yet) and the defaults stay.
        std::string text, reason;
        const uint32_t error = plat::ReadWholeTextFile(path, plat::kMostConfigurationFileBytes, &text, &reason);
        if (error != 0 && !reason.empty())
            plat::OutputDebugStringA(FormatNarrow("%s refused: %s (error %u)\n", plat::Utf16ToUtf8(path).c_str(),
                                                  reason.c_str(), error)
                                         .c_str());
        if (error == 0) {
            bool moduleKeySeen = false;
            std::string line;
            bool truncated = false;
            size_t at = 0;
            while (ReadLine(text, at, line, truncated)) {
                // Text mode: a line ends with CR LF as with LF alone.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty()) break;
                size_t eq = line.find('=');
                if (eq != std::string::npos) {
                    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
                    if (key == "log_to_debugview") {
                        channel_.debugOutput.store(value == "1");
                    } else if (key == ModuleKey()) {
                        moduleKeySeen = true;
                        threshold_.store(DecimalValue(value));
                        channel_.channelThreshold.store(DecimalValue(value));
                    } else if (key == "log_level" && !moduleKeySeen) {
                        threshold_.store(DecimalValue(value));
                    }
                }
                if (truncated) break;
            }
        }
    }
}

bool Logger::WriteV(int32_t level, const char16_t* format, va_list args) {
    if (level < Threshold()) return true;
    plat::LastErrorScope keepError;
    std::u16string text;
    bool debug = DebugOutput();
    if (debug) text = std::u16string(u"[") + kModuleName + u"]";
    text += FormatWideV(format, args);
    int32_t threshold = Threshold();
    return Emit(text, [&](const char16_t* buffer) {
        if (debug) {
            plat::OutputDebugStringW(buffer);
            return true;
        }
        return ToSink(buffer, level, threshold);
    });
}

bool Logger::WriteNarrowV(int32_t level, const char* format, va_list args) {
    if (level < Threshold()) return true;
    plat::LastErrorScope keepError;
    std::string text;
    bool debug = DebugOutput();
    if (debug) text = std::string("[") + kModuleNameNarrow + "]";
    text += FormatNarrowV(format, args);
    int32_t threshold = Threshold();
    return Emit(text, [&](const char* buffer) {
        if (debug) {
            plat::OutputDebugStringA(buffer);
            return true;
        }
        return ToSink(host::ToUtf16(buffer, std::strlen(buffer)).c_str(), level, threshold);
    });
}

bool Logger::Write(int32_t level, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    bool handled = WriteV(level, format, args);
    va_end(args);
    return handled;
}

bool Logger::WriteNarrow(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool handled = WriteNarrowV(level, format, args);
    va_end(args);
    return handled;
}

// The three process-wide loggers: created at first use, never freed.
#define VEX_DEFINE_LOGGER(Name)                      \
    Logger& Name() {                                 \
        static ChannelState* channel = new ChannelState; \
        static Logger* logger = new Logger(*channel); \
        return *logger;                              \
    }
VEX_DEFINE_LOGGER(Info)
VEX_DEFINE_LOGGER(Warning)
VEX_DEFINE_LOGGER(Error)
#undef VEX_DEFINE_LOGGER

}  // namespace vex::log
