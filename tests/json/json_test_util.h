// Comparison and log helpers of the JSON tests.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rules/filter_rule.h"

namespace vextest {

// Every field of two rules, records byte for byte, keys included.
inline void ExpectSameRule(const vex::FilterRule& a, const vex::FilterRule& b) {
    EXPECT_EQ(a.Action, b.Action);
    EXPECT_EQ(a.Direction, b.Direction);
    EXPECT_EQ(a.Ethernet, b.Ethernet);
    EXPECT_EQ(a.Protocol, b.Protocol);
    EXPECT_EQ(a.liFlow, b.liFlow);
    EXPECT_EQ(a.MID, b.MID);
    EXPECT_EQ(a.ID, b.ID);
    EXPECT_EQ(a.Priority, b.Priority);
    EXPECT_EQ(a.PerSeconds, b.PerSeconds);
    EXPECT_EQ(a.CntInTime, b.CntInTime);
    EXPECT_EQ(a.DnsPort, b.DnsPort);
    ASSERT_EQ(a.Macs.size(), b.Macs.size());
    for (size_t i = 0; i < a.Macs.size(); ++i) {
        EXPECT_EQ(a.Macs[i].Key, b.Macs[i].Key) << "mac " << i;
        EXPECT_EQ(0, std::memcmp(&a.Macs[i].Record, &b.Macs[i].Record, sizeof(vex::MacRecord)))
            << "mac " << i;
    }
    ASSERT_EQ(a.IPs.size(), b.IPs.size());
    for (size_t i = 0; i < a.IPs.size(); ++i) {
        EXPECT_EQ(a.IPs[i].Key, b.IPs[i].Key) << "range " << i;
        EXPECT_EQ(a.IPs[i].ipv4AddrLow, b.IPs[i].ipv4AddrLow) << "range " << i;
        EXPECT_EQ(a.IPs[i].ipv4AddrHigh, b.IPs[i].ipv4AddrHigh) << "range " << i;
    }
    ASSERT_EQ(a.Ports.size(), b.Ports.size());
    for (size_t i = 0; i < a.Ports.size(); ++i) {
        const vex::PortRange& x = a.Ports[i];
        const vex::PortRange& y = b.Ports[i];
        EXPECT_EQ(x.Key, y.Key) << "port " << i;
        EXPECT_EQ(x.localPortLow, y.localPortLow) << "port " << i;
        EXPECT_EQ(x.localPortHigh, y.localPortHigh) << "port " << i;
        EXPECT_EQ(x.remotePortLow, y.remotePortLow) << "port " << i;
        EXPECT_EQ(x.remotePortHigh, y.remotePortHigh) << "port " << i;
    }
    ASSERT_EQ(a.Payloads.size(), b.Payloads.size());
    for (size_t i = 0; i < a.Payloads.size(); ++i) {
        EXPECT_EQ(a.Payloads[i].Key, b.Payloads[i].Key) << "payload " << i;
        EXPECT_EQ(0, std::memcmp(&a.Payloads[i].Record, &b.Payloads[i].Record,
                                 sizeof(vex::PayloadRecord)))
            << "payload " << i;
    }
    EXPECT_EQ(a.DomainsList, b.DomainsList);
    ASSERT_EQ(a.Logs.size(), b.Logs.size());
    for (size_t i = 0; i < a.Logs.size(); ++i) {
        EXPECT_EQ(0, std::memcmp(&a.Logs[i], &b.Logs[i], sizeof(vex::LogRecord))) << "log " << i;
    }
}

// One line of the log: "<date> <time> <level> <message>".
struct LogLine {
    int level = 0;
    std::string message;
};

inline std::vector<LogLine> LogLines(const std::string& log) {
    std::vector<LogLine> lines;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        const size_t time = line.find(' ');
        const size_t level = time == std::string::npos ? time : line.find(' ', time + 1);
        const size_t message = level == std::string::npos ? level : line.find(' ', level + 1);
        if (message == std::string::npos) continue;
        LogLine entry;
        entry.level = std::atoi(line.substr(level + 1, message - level - 1).c_str());
        entry.message = line.substr(message + 1);
        lines.push_back(entry);
    }
    return lines;
}

// Whether `message` is `text` (without its final "\n"), after a source line
// number and a blank when `numbered`.
inline bool IsMessage(const std::string& message, const std::string& text, bool numbered) {
    std::string body = text;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    if (!numbered) return message == body;
    size_t digits = 0;
    while (digits < message.size() && std::isdigit(static_cast<unsigned char>(message[digits])))
        ++digits;
    return digits > 0 && message.compare(digits, std::string::npos, " " + body) == 0;
}

// Index of the first log line at or after line `from` that holds the
// message, at `level`; -1 when there is none.
inline int FindMessage(const std::string& log, const std::string& text, int from = 0,
                       int level = 35, bool numbered = true) {
    const std::vector<LogLine> lines = LogLines(log);
    for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < lines.size(); ++i) {
        if (lines[i].level == level && IsMessage(lines[i].message, text, numbered))
            return static_cast<int>(i);
    }
    return -1;
}

// Lines of the log that hold the message "%u <text>" at `level`.
inline size_t CountNumbered(const std::string& log, const std::string& text, int level = 35) {
    size_t count = 0;
    for (const LogLine& line : LogLines(log)) {
        if (IsMessage(line.message, text, true)) {
            EXPECT_EQ(level, line.level) << text;
            ++count;
        }
    }
    return count;
}

// Lines that hold `text` written without a line number.
inline size_t CountPlain(const std::string& log, const std::string& text, int level = 35) {
    size_t count = 0;
    for (const LogLine& line : LogLines(log)) {
        if (IsMessage(line.message, text, false)) {
            EXPECT_EQ(level, line.level) << text;
            ++count;
        }
    }
    return count;
}

// The log's messages as "<level>:<message>", a leading source line number
// written as "%u": {"35:%u ger rules form json error", ...}.
inline std::vector<std::string> MessageList(const std::string& log) {
    std::vector<std::string> list;
    for (const LogLine& line : LogLines(log)) {
        size_t digits = 0;
        while (digits < line.message.size() &&
               std::isdigit(static_cast<unsigned char>(line.message[digits])))
            ++digits;
        std::string message = line.message;
        if (digits > 0 && digits < message.size() && message[digits] == ' ')
            message = "%u" + message.substr(digits);
        list.push_back(std::to_string(line.level) + ":" + message);
    }
    return list;
}

}  // namespace vextest
