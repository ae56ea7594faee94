// Helpers of the console white-list tests: the console configuration file,
// the common configuration, the network double, and rule sets as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/discovery.h"
#include "net_double.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "test_env.h"

namespace consoletest {

// "data\smart.dat" in the product folder, as the path service names it.
inline std::string ConsoleFile() { return vextest::ProductDir() + "/data/smart.dat"; }

inline void WriteConsoleFile(const std::string& text) {
    plat::CreateFolders(plat::Utf8ToUtf16(vextest::ProductDir() + "/data"));
    vextest::WriteFile(ConsoleFile(), text);
}

inline void RemoveConsoleFile() { plat::RemoveTree(plat::Utf8ToUtf16(vextest::ProductDir() + "/data")); }

// The common configuration's section "base" with the two policy keys; a
// null text leaves the key out, and no section at all with both null.
inline void WriteCommonConfig(const char* edgeList, const char* whiteList) {
    std::string text;
    if (edgeList || whiteList) text = "[base]\n";
    if (edgeList) text += std::string("edge_service.edge_list=") + edgeList + "\n";
    if (whiteList) text += std::string("white_list_setting.network_access_white_list=") + whiteList + "\n";
    plat::CreateFolders(plat::Utf8ToUtf16(vextest::ConfigDir()));
    vextest::WriteFile(vextest::ConfigDir() + "/commonconfig.ini", text);
}

inline std::string Dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

inline std::string Port(uint32_t p) { return p == vex::console::kAnyPort ? "*" : std::to_string(p); }

// "ID p=PROTO ip=A,B ports=L-H/R-R dom=D,E" for one rule; lists left out
// when empty.
inline std::string Describe(const vex::FilterRule& rule) {
    std::string out = std::to_string(rule.ID) + " p=" + std::to_string(rule.Protocol);
    if (!rule.IPs.empty()) {
        out += " ip=";
        for (size_t i = 0; i < rule.IPs.size(); ++i)
            out += (i ? "," : "") + Dotted(rule.IPs[i].ipv4AddrLow) +
                   (rule.IPs[i].ipv4AddrHigh == rule.IPs[i].ipv4AddrLow ? "" : "-" + Dotted(rule.IPs[i].ipv4AddrHigh));
    }
    if (!rule.Ports.empty()) {
        out += " ports=";
        for (size_t i = 0; i < rule.Ports.size(); ++i) {
            const vex::PortRange& r = rule.Ports[i];
            out += (i ? "," : "") + Port(r.localPortLow) + "-" + Port(r.localPortHigh) + "/" + Port(r.remotePortLow) +
                   "-" + Port(r.remotePortHigh);
        }
    }
    if (!rule.DomainsList.empty()) {
        out += " dom=";
        for (size_t i = 0; i < rule.DomainsList.size(); ++i)
            out += (i ? "," : "") + plat::Utf16ToUtf8(rule.DomainsList[i]);
    }
    return out;
}

inline std::vector<std::string> Describe(const vex::RuleArray& rules) {
    std::vector<std::string> out;
    for (const vex::FilterRule* rule : rules.Rules) out.push_back(Describe(*rule));
    return out;
}

// The fields every super rule shares.
inline void ExpectSuperFields(const vex::RuleArray& rules) {
    for (const vex::FilterRule* rule : rules.Rules) {
        EXPECT_EQ(rule->Action, 2);
        EXPECT_EQ(rule->Direction, 3);
        EXPECT_EQ(rule->Ethernet, 0x0800);
        EXPECT_EQ(rule->MID, 5);
        EXPECT_EQ(rule->Priority, 1u);
        EXPECT_EQ(rule->liFlow, 0u);
        EXPECT_EQ(rule->PerSeconds, 0);
        EXPECT_EQ(rule->CntInTime, 0);
        EXPECT_EQ(rule->DnsPort, 53);
    }
}

inline std::string Block(const VEX_SUPER_BLOCK& b) {
    return Dotted(b.Address1) + ":" + Port(b.Port1) + " " + Dotted(b.Address2) + ":" + Port(b.Port2) + " " +
           Dotted(b.Address3) + ":" + Port(b.Port3) + " " + std::to_string(b.Reserved);
}

// Each test starts without a console configuration file and a common
// configuration, on a network of one adapter with one DNS server.
class ConsoleTest : public ::testing::Test {
protected:
    static constexpr const char* kOneAdapter =
        "adapter address=10.0.0.5 mask=255.255.255.0 gateway=10.0.0.1 dns=10.0.0.53\n";

    void SetUp() override {
        RemoveConsoleFile();
        WriteCommonConfig(nullptr, nullptr);
        network_ = std::make_unique<vextest::NetworkDouble>(kOneAdapter);
    }
    void TearDown() override { network_.reset(); }
    void Network(const std::string& description) { network_->Describe(description); }

    std::unique_ptr<vextest::NetworkDouble> network_;
};

}  // namespace consoletest
