// Logger set-up from "dslog.dat" and the two outputs (sink, debugger).
#include <gtest/gtest.h>

#include <memory>

#include "platform/files.h"
#include "platform/platform.h"
#include "support/log.h"
#include "support/test_env.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string DslogPath() { return vextest::ConfigDir() + "/dslog.dat"; }
std::string DebugPath() { return plat::GetEnv("VEX_DEBUG_OUTPUT"); }

// A logger of a channel of its own, set up from the given "dslog.dat".
class FreshLogger {
public:
    explicit FreshLogger(const std::string& dslog) {
        vextest::WriteFile(DslogPath(), dslog);
        logger_ = std::make_unique<vex::log::Logger>(channel_);
        vextest::WriteFile(DslogPath(), "log_level=25\n");
    }
    vex::log::Logger& operator*() { return *logger_; }
    vex::log::Logger* operator->() { return logger_.get(); }
    vex::log::ChannelState& Channel() { return channel_; }

private:
    vex::log::ChannelState channel_;
    std::unique_ptr<vex::log::Logger> logger_;
};

// Logging leaves the caller's last error as it was: a message can report it
// and the caller still act on it afterwards.  Both outputs, the set-up of a
// logger, the first write that makes the sink, and the macros.
TEST(Log, LoggingKeepsTheLastError) {
    constexpr uint32_t kPreset = 0xdeadbeef;
    vextest::LogCapture log;
    plat::SetLastError(kPreset);
    VEX_LOG_ERROR(u"%u last error %u\n", 1u, plat::GetLastError());
    EXPECT_EQ(plat::GetLastError(), kPreset) << "wide macro";
    VEX_LOGN_ERROR("%u narrow last error %u\n", 2u, plat::GetLastError());
    EXPECT_EQ(plat::GetLastError(), kPreset) << "narrow macro";
    EXPECT_NE(log.Text().find("1 last error 3735928559\n"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("2 narrow last error 3735928559\n"), std::string::npos) << log.Text();

    for (const char* dslog : {"log_level=25\n", "log_to_debugview=1\n"}) {
        vextest::WriteFile(DslogPath(), dslog);
        vex::log::ChannelState channel;
        plat::SetLastError(kPreset);
        vex::log::Logger logger(channel);
        EXPECT_EQ(plat::GetLastError(), kPreset) << "set-up with " << dslog;
        EXPECT_TRUE(logger.Write(35, u"%u wide\n", 3u));
        EXPECT_EQ(plat::GetLastError(), kPreset) << "wide write with " << dslog;
        EXPECT_TRUE(logger.WriteNarrow(35, "%u narrow\n", 4u));
        EXPECT_EQ(plat::GetLastError(), kPreset) << "narrow write with " << dslog;
    }
    vextest::WriteFile(DslogPath(), "log_level=25\n");
}

TEST(Log, ThresholdFromTheConfigurationFile) {
    struct Case {
        const char* dslog;
        int32_t threshold;
        bool debug;
    } cases[] = {
        {"", 30, false},
        {"log_level=25\n", 25, false},
        {"log_level=25\nmodule.vexnfdrvctrlIO_log_level=35\n", 35, false},
        {"module.vexnfdrvctrlIO_log_level=35\nlog_level=25\n", 35, false},
        {"log_level =25\n", 30, false},               // the blank makes another key
        {"log_level=25\n\nlog_level=35\n", 25, false},  // an empty line ends the reading
        {"log_level= 40\n", 40, false},                // blanks before the digits are skipped
        {"log_level=abc\n", 0, false},                 // not a number: 0 lets everything through
        {"log_level=-5x\n", -5, false},
        {"log_level\nlog_level=35\n", 35, false},      // a line without "=" is skipped
        {"log_to_debugview=1\n", 30, true},
        {"log_to_debugview=1\nlog_to_debugview=0\n", 30, false},
        {"log_to_debugview=1 \n", 30, false},
        {"log_level=31\r\nlog_to_debugview=1\r\n", 31, true},
    };
    for (const Case& c : cases) {
        FreshLogger logger(c.dslog);
        EXPECT_EQ(logger->Threshold(), c.threshold) << c.dslog;
        EXPECT_EQ(logger->DebugOutput(), c.debug) << c.dslog;
    }
}

// "dslog.dat" passes the trust check of every file the library reads: a
// file over the bound (both builds), a link or one others may write (POSIX)
// is not read, the defaults stay, and the debugger output names the file and
// the reason (the log is not set up yet).
TEST(Log, AConfigurationFileThatCannotBeTrustedKeepsTheDefaults) {
    const std::string dslog = "log_level=25\nlog_to_debugview=1\n";
    struct Case {
        const char* tag;
        void (*plant)(const std::string& path, const std::string& text);
        const char* reason;
    } cases[] = {
        {"too large", [](const std::string& path, const std::string& text) {
             vextest::WriteFile(path, text + std::string(plat::kMostConfigurationFileBytes, 'x'));
         },
         "holds more than 1048576 bytes"},
#ifndef _WIN32
        {"world-writable", [](const std::string& path, const std::string& text) {
             vextest::WriteFile(path, text);
             ASSERT_EQ(chmod(path.c_str(), 0666), 0);
         },
         "may be written by others (mode 0666)"},
        {"link", [](const std::string& path, const std::string& text) {
             vextest::WriteFile(path + ".target", text);
             ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
         },
         "is a link"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        plat::RemoveFile(plat::Utf8ToUtf16(DslogPath()));
        c.plant(DslogPath(), dslog);
        const size_t debugBefore = vextest::ReadFile(DebugPath()).size();
        vex::log::ChannelState channel;
        vex::log::Logger logger(channel);
        EXPECT_EQ(logger.Threshold(), 30);
        EXPECT_FALSE(logger.DebugOutput());
        const std::string debug = vextest::ReadFile(DebugPath()).substr(debugBefore);
        EXPECT_NE(debug.find(std::string("dslog.dat refused: ") + c.reason), std::string::npos) << debug;
    }
    plat::RemoveFile(plat::Utf8ToUtf16(DslogPath()));
    plat::RemoveFile(plat::Utf8ToUtf16(DslogPath() + ".target"));
    vextest::WriteFile(DslogPath(), "log_level=25\n");
}

TEST(Log, ModuleKeyThresholdIsKeptForLaterLoggersOfTheChannel) {
    vex::log::ChannelState channel;
    vextest::WriteFile(DslogPath(), "module.vexnfdrvctrlIO_log_level=33\n");
    vex::log::Logger first(channel);
    vextest::WriteFile(DslogPath(), "log_level=25\n");
    vex::log::Logger second(channel);  // the file is not read again
    EXPECT_EQ(first.Threshold(), 33);
    EXPECT_EQ(second.Threshold(), 33);
}

TEST(Log, LongLineIsReadAsItsFirst255Characters) {
    std::string longKey(300, 'k');
    FreshLogger logger("log_level=26\n" + longKey + "=1\nlog_level=27\n");
    EXPECT_EQ(logger->Threshold(), 26) << "the reading ends at the overlong line";
}

TEST(Log, WrittenMessagesReachTheSinkWithTheirLevel) {
    vextest::LogCapture log;
    EXPECT_TRUE(vex::log::Error().Write(35, u"%u sink check %s\n", 77u, u"\u4e2d\u6587"));
    EXPECT_TRUE(vex::log::Info().WriteNarrow(25, "narrow %s %u\n", "text", 5u));
    std::string text = log.Text();
    EXPECT_NE(text.find("77 sink check \xe4\xb8\xad\xe6\x96\x87\n"), std::string::npos) << text;
    EXPECT_NE(text.find("narrow text 5\n"), std::string::npos) << text;
}

TEST(Log, MessageBelowThresholdIsNeitherFormattedNorWritten) {
    FreshLogger logger("log_level=30\n");
    vextest::LogCapture log;
    // Formatting this would read through a bad pointer.
    EXPECT_TRUE(logger->Write(25, u"%s", reinterpret_cast<const char16_t*>(16)));
    EXPECT_EQ(log.Text(), "");
    EXPECT_TRUE(logger->Write(30, u"%u warning passes\n", 1u));
    EXPECT_NE(log.Text().find("1 warning passes\n"), std::string::npos);
}

TEST(Log, DebugOutputGetsThePrefixAndTheSinkNothing) {
    FreshLogger logger("log_to_debugview=1\n");
    vextest::LogCapture log;
    std::string before = vextest::ReadFile(DebugPath());
    EXPECT_TRUE(logger->Write(35, u"%u to the debugger\n", 12u));
    EXPECT_TRUE(logger->WriteNarrow(35, "narrow %d\n", -1));
    std::string debug = vextest::ReadFile(DebugPath()).substr(before.size());
    EXPECT_EQ(debug, "[module.vexnfdrvctrlIO]12 to the debugger\n[module.vexnfdrvctrlIO]narrow -1\n");
    EXPECT_EQ(log.Text(), "");
}

}  // namespace
