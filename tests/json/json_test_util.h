// Comparison and log helpers of the JSON tests.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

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

// Occurrences in `log` of a message written with a leading "%u " (a source
// line number) followed by `text`.
inline size_t CountNumbered(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        if (at >= 2 && log[at - 1] == ' ' && std::isdigit(static_cast<unsigned char>(log[at - 2])))
            ++count;
    }
    return count;
}

// Occurrences of `text` written without a line number in front.
inline size_t CountPlain(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        const bool numbered = at >= 2 && log[at - 1] == ' ' &&
                              std::isdigit(static_cast<unsigned char>(log[at - 2]));
        if (!numbered && (at == 0 || !std::isalnum(static_cast<unsigned char>(log[at - 1]))))
            ++count;
    }
    return count;
}

// Position of the first numbered `text` at or after `from`, or npos.
inline size_t FindNumbered(const std::string& log, const std::string& text, size_t from = 0) {
    for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1)) {
        if (at >= 2 && log[at - 1] == ' ' && std::isdigit(static_cast<unsigned char>(log[at - 2])))
            return at;
    }
    return std::string::npos;
}

}  // namespace vextest
