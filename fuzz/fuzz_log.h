// Shared by the differential fuzz targets: a host that logs every message
// (log_level=25) into its own product folder, the lines logged since the
// last look, and every field of a rule as bytes, so that two forms of the
// same work can be compared message by message and field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/testplat.h"
#include "rules/filter_rule.h"

namespace fuzzlog {

inline std::string& Folder() {
    static std::string folder;
    return folder;
}

// Every message written (log_level=25), so that the lines can be compared.
inline void SetUpLoggingHost() {
    Folder() = plat::MakeTempFolder("vexnf-fuzz-");
    const std::string& product = Folder();
    plat::SetEnv("VEX_PRODUCT_DIR", product);
    plat::SetEnv("VEX_CONFIG_DIR", product + "/config");
    plat::SetEnv("VEX_DEVICE_DIR", product + "/devices");
    plat::SetEnv("VEX_NAMESPACE_DIR", product + "/names");
    plat::CreateFolders(plat::Utf8ToUtf16(product + "/config"));
    plat::CreateFolders(plat::Utf8ToUtf16(product + "/devices"));
    plat::CreateFolders(plat::Utf8ToUtf16(product + "/names"));
    if (std::FILE* file = plat::OpenFile(plat::Utf8ToUtf16(product + "/config/dslog.dat"), "wb")) {
        std::fputs("log_level=25\n", file);
        std::fclose(file);
    }
    std::atexit([] { plat::RemoveTree(plat::Utf8ToUtf16(Folder())); });
}

// The log text the library has written since the last call (the files
// only grow; each is read from where the last call left it).
inline std::string NewLogText() {
    static std::map<std::string, long> offsets;
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(Folder() + "/log", error)) {
        if (entry.path().extension() != ".log") continue;
        if (std::FILE* file = std::fopen(entry.path().c_str(), "rb")) {
            long& offset = offsets[entry.path().string()];
            std::fseek(file, offset, SEEK_SET);
            char chunk[65536];
            size_t got = 0;
            while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
            offset = std::ftell(file);
            std::fclose(file);
        }
    }
    return text;
}

// The lines of `text` from `from` on, each without its time stamp and
// without the leading line number of its message.
inline std::vector<std::string> Lines(const std::string& text, size_t from) {
    std::vector<std::string> lines;
    size_t start = from;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // "YYYY-MM-DD HH:MM:SS.mmm <level> <message>"
        if (line.size() < 24) {
            lines.push_back(line);
            continue;
        }
        line = line.substr(24);
        const size_t message = line.find(' ');
        if (message != std::string::npos) {
            size_t digits = message + 1;
            while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
            if (digits > message + 1 && digits < line.size() && line[digits] == ' ')
                line = line.substr(0, message + 1) + "#" + line.substr(digits);
        }
        lines.push_back(line);
    }
    return lines;
}

// Every field of a rule, list keys, domain texts and log records included:
// what the store holds beyond what its RuleBuffer shows (the JSON cache
// writes the keys' sources and the domains as they are stored).
inline std::string Fields(const vex::FilterRule& rule) {
    std::string out;
    auto put = [&out](const void* bytes, size_t size) { out.append(static_cast<const char*>(bytes), size); };
    auto text = [&](const vex::WString& value) {
        const uint32_t length = static_cast<uint32_t>(value.size());
        put(&length, sizeof length);
        put(value.data(), value.size() * sizeof(char16_t));
    };
    const uint64_t scalars[] = {rule.Action, rule.Direction, rule.Ethernet, rule.Protocol, rule.liFlow, rule.MID,
                                rule.ID, rule.Priority, rule.PerSeconds, rule.CntInTime, rule.DnsPort,
                                rule.Macs.size(), rule.IPs.size(), rule.Ports.size(), rule.Payloads.size(),
                                rule.DomainsList.size(), rule.Logs.size()};
    put(scalars, sizeof scalars);
    for (const vex::MacRule& mac : rule.Macs) text(mac.Key), put(&mac.Record, sizeof mac.Record);
    for (const vex::IpRange& ip : rule.IPs) text(ip.Key), put(&ip.ipv4AddrLow, 4), put(&ip.ipv4AddrHigh, 4);
    for (const vex::PortRange& port : rule.Ports) {
        text(port.Key);
        const uint32_t values[] = {port.localPortLow, port.localPortHigh, port.remotePortLow, port.remotePortHigh};
        put(values, sizeof values);
    }
    for (const vex::PayloadRule& payload : rule.Payloads) text(payload.Key), put(&payload.Record, sizeof payload.Record);
    for (const vex::WString& domain : rule.DomainsList) text(domain);
    for (const vex::LogRecord& log : rule.Logs) put(&log, sizeof log);
    return out;
}

}  // namespace fuzzlog
