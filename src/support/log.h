// Logging: three loggers (info 25, warning 30, error 35), each set up once
// from "dslog.dat" in the product's configuration folder, writing to the host
// base library's log sink or to the debugger output.
//
// Call sites use the VEX_LOG_* macros: the threshold is tested before any
// argument is evaluated or the message formatted.  Formats follow the
// Windows convention: in a wide format %s takes a wide (char16_t) string, in
// a narrow one a narrow string.  Most formats begin with "%u", filled with
// __LINE__ by the caller.  Neither set-up nor writing changes the calling
// thread's last error.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform/sync.h"

namespace vex::log {

enum Level : int32_t { kInfo = 25, kWarning = 30, kError = 35 };
constexpr int32_t kDefaultThreshold = 30;

// State one logger channel keeps across logger instances of the channel.
struct ChannelState {
    plat::Mutex setupMutex;
    std::atomic<bool> configured{false};
    std::atomic<int32_t> channelThreshold{kDefaultThreshold};
    std::atomic<bool> debugOutput{false};
};

class Logger {
public:
    // Creates a logger with threshold 30 and runs its set-up on the channel.
    explicit Logger(ChannelState& channel);

    int32_t Threshold() const { return threshold_.load(std::memory_order_relaxed); }
    bool DebugOutput() const { return channel_.debugOutput.load(std::memory_order_relaxed); }

    // True when handled (below threshold, sent to the debugger, or accepted
    // by the sink); false when no buffer or no sink was available or the
    // sink refused the message.
    bool Write(int32_t level, const char16_t* format, ...);
    bool WriteNarrow(int32_t level, const char* format, ...);
    bool WriteV(int32_t level, const char16_t* format, va_list args);
    bool WriteNarrowV(int32_t level, const char* format, va_list args);

private:
    void Setup();

    ChannelState& channel_;
    std::atomic<int32_t> threshold_{kDefaultThreshold};
};

// The process-wide loggers, created at first use.
Logger& Info();
Logger& Warning();
Logger& Error();

}  // namespace vex::log

#define VEX_LOG_AT(getter, level, fmt, ...)                                   \
    do {                                                                     \
        ::vex::log::Logger& vexLogger_ = ::vex::log::getter();               \
        if (vexLogger_.Threshold() <= (level)) vexLogger_.Write((level), fmt, ##__VA_ARGS__); \
    } while (0)
#define VEX_LOGN_AT(getter, level, fmt, ...)                                  \
    do {                                                                     \
        ::vex::log::Logger& vexLogger_ = ::vex::log::getter();               \
        if (vexLogger_.Threshold() <= (level)) vexLogger_.WriteNarrow((level), fmt, ##__VA_ARGS__); \
    } while (0)

// Wide-format messages at the three levels.
#define VEX_LOG_INFO(fmt, ...) VEX_LOG_AT(Info, ::vex::log::kInfo, fmt, ##__VA_ARGS__)
#define VEX_LOG_WARN(fmt, ...) VEX_LOG_AT(Warning, ::vex::log::kWarning, fmt, ##__VA_ARGS__)
#define VEX_LOG_ERROR(fmt, ...) VEX_LOG_AT(Error, ::vex::log::kError, fmt, ##__VA_ARGS__)
// Narrow-format messages (info and error loggers only).
#define VEX_LOGN_INFO(fmt, ...) VEX_LOGN_AT(Info, ::vex::log::kInfo, fmt, ##__VA_ARGS__)
#define VEX_LOGN_ERROR(fmt, ...) VEX_LOGN_AT(Error, ::vex::log::kError, fmt, ##__VA_ARGS__)
