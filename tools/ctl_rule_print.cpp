// vexnfctl: printing rules.
#include "ctl_rule_print.h"

#include <CLI/CLI.hpp>

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>

#include "VEXNfDrvCtrlIO.h"
#include "json/json_rules.h"
#include "rules/module_table.h"
#include "rules/rule_dump.h"

namespace ctl {

namespace {

// A rule set that borrows the rows' rules: it gives them up, unreleased,
// when it ends.
struct BorrowedRules {
    vex::RuleArray array;
    explicit BorrowedRules(const std::vector<RuleRow>& rows) {
        vex::InitRuleArray(&array);
        for (const RuleRow& row : rows) array.Rules.push_back(const_cast<vex::FilterRule*>(row.rule));
    }
    ~BorrowedRules() { array.Rules.clear(); }
};

// At most `shown` items, then how many more.
std::string Abbreviated(const std::vector<std::string>& items, size_t shown = 2) {
    if (items.empty()) return "-";
    std::string text;
    for (size_t i = 0; i < items.size() && i < shown; ++i) text += (i ? "," : "") + items[i];
    if (items.size() > shown) text += ",+" + std::to_string(items.size() - shown);
    return text;
}

std::string Protocol(uint16_t protocol) {
    switch (protocol) {
    case 1:
        return "1/icmp";
    case 6:
        return "6/tcp";
    case 17:
        return "17/udp";
    default:
        return std::to_string(protocol);
    }
}

std::string Ethernet(uint16_t type) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", type);
    return type == 0x0800 ? "ipv4" : type == 0x0806 ? "arp" : text;
}

std::string Addresses(const vex::FilterRule& rule) {
    std::vector<std::string> items;
    for (const vex::IpRange& ip : rule.IPs) {
        std::string text = vex::Ipv4ToDottedText(ip.ipv4AddrLow);
        if (ip.ipv4AddrHigh != ip.ipv4AddrLow) text += "-" + vex::Ipv4ToDottedText(ip.ipv4AddrHigh);
        items.push_back(text);
    }
    return Abbreviated(items);
}

// One side of a port range: "any", "80", or "100-200".
std::string PortSide(uint32_t low, uint32_t high) {
    if (low == vex::kAnyPort || high == vex::kAnyPort) return "any";
    return low == high ? std::to_string(low) : std::to_string(low) + "-" + std::to_string(high);
}

std::string Ports(const vex::FilterRule& rule) {
    std::vector<std::string> items;
    for (const vex::PortRange& p : rule.Ports)
        items.push_back(PortSide(p.localPortLow, p.localPortHigh) + ">" + PortSide(p.remotePortLow, p.remotePortHigh));
    return Abbreviated(items);
}

std::string Domains(const vex::FilterRule& rule) {
    std::vector<std::string> items;
    for (const vex::WString& domain : rule.DomainsList) items.push_back(Utf8(domain));
    return Abbreviated(items);
}

std::string Counts(const vex::FilterRule& rule) {
    return std::to_string(rule.Macs.size()) + "/" + std::to_string(rule.IPs.size()) + "/" +
           std::to_string(rule.Ports.size()) + "/" + std::to_string(rule.Payloads.size()) + "/" +
           std::to_string(rule.DomainsList.size()) + "/" + std::to_string(rule.Logs.size());
}

void PrintTable(const std::vector<RuleRow>& rows) {
    if (rows.empty()) {
        Print("no rules\n");
        return;
    }
    const bool tables = std::any_of(rows.begin(), rows.end(), [](const RuleRow& row) { return !row.table.empty(); });
    std::vector<std::vector<std::string>> cells;
    cells.push_back({"#", "MODULE", "TABLE", "ID", "ACTION", "DIR", "ETHER", "PROTO", "ADDRESSES",
                     "PORTS(LOCAL>REMOTE)", "DOMAINS", "LISTS"});
    for (size_t i = 0; i < rows.size(); ++i) {
        const vex::FilterRule& rule = *rows[i].rule;
        cells.push_back({std::to_string(i), rows[i].module, rows[i].table, std::to_string(rule.ID),
                         std::to_string(rule.Action), std::to_string(rule.Direction), Ethernet(rule.Ethernet),
                         Protocol(rule.Protocol), Addresses(rule), Ports(rule), Domains(rule), Counts(rule)});
    }
    if (!tables)
        for (auto& line : cells) line.erase(line.begin() + 2);
    std::vector<size_t> widths(cells[0].size(), 0);
    for (const auto& line : cells)
        for (size_t c = 0; c < line.size(); ++c) widths[c] = std::max(widths[c], line[c].size());
    for (const auto& line : cells) {
        std::string text;
        for (size_t c = 0; c < line.size(); ++c) {
            text += line[c];
            if (c + 1 < line.size()) text += std::string(widths[c] - line[c].size() + 2, ' ');
        }
        Print("%s\n", text.c_str());
    }
    Print("LISTS: entries of Macs/IPs/Ports/Payloads/DomainsList/Logs; lists beyond two entries show as +N\n");
}

// The command document with "module" and "table" added to each rule object
// (the library's reader ignores them, so it stays a rule file).
std::string WithTables(const std::string& text, const std::vector<RuleRow>& rows) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    rapidjson::Value* rules = rapidjson::Pointer("/root/NetFilterCtrl/Call/Rules").Get(document);
    if (!rules || !rules->IsArray() || rules->Size() != rows.size()) return text;
    auto& allocator = document.GetAllocator();
    for (rapidjson::SizeType i = 0; i < rules->Size(); ++i) {
        rapidjson::Value module(rows[i].module.c_str(), allocator);
        rapidjson::Value table(rows[i].table.c_str(), allocator);
        (*rules)[i].AddMember("module", module, allocator);
        (*rules)[i].AddMember("table", table, allocator);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return buffer.GetString();
}

}  // namespace

std::string ModuleLabel(uint32_t moduleId) {
    const vex::WString name = vex::ModuleNameFromId(moduleId);
    return name.empty() ? "mid " + std::to_string(moduleId) : Utf8(name);
}

void PrintRules(const std::vector<RuleRow>& rows, Format format) {
    if (format == Format::kTable) {
        PrintTable(rows);
        return;
    }
    BorrowedRules rules(rows);
    if (format == Format::kJson) {
        std::string text;
        const int32_t result = vex::RulesToJsonText(&rules.array, &text);
        if (result < 0) Tell("the rules do not all write as JSON: %s", ResultText(result).c_str());
        const bool tables =
            std::any_of(rows.begin(), rows.end(), [](const RuleRow& row) { return !row.table.empty(); });
        if (tables && result >= 0) text = WithTables(text, rows);
        Print("%s\n", text.c_str());
        return;
    }
    vex::DumpFilterRules(&rules.array, [](const vex::WString& line) {
        std::string text = Utf8(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        Print("%s\n", text.c_str());
    });
}

std::vector<RuleRow> RowsByMid(const vex::RuleArray& rules, const std::string& table) {
    std::vector<RuleRow> rows;
    for (const vex::FilterRule* rule : rules.Rules)
        if (rule) rows.push_back({ModuleLabel(rule->MID), table, rule});
    return rows;
}

const char* TableName(uint32_t table) { return table == VEX_RULE_FLAG_WHITELIST ? "white list" : "normal"; }

// The three output forms of rules, exclusive of each other.
void AddRuleFormats(CLI::App* command, Options& options) {
    CLI::Option* json = command->add_flag("--json", options.json, "print the JSON rule document");
    CLI::Option* dump = command->add_flag("--dump", options.dump, "print the dump format of the library's log");
    json->excludes(dump);
}

}  // namespace ctl
