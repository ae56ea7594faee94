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

// The items joined by ","; at most `shown` of them (all when 0), then how
// many more.
std::string Listed(const std::vector<std::string>& items, size_t shown) {
    if (items.empty()) return "-";
    std::string text;
    for (size_t i = 0; i < items.size() && (shown == 0 || i < shown); ++i) text += (i ? "," : "") + items[i];
    if (shown != 0 && items.size() > shown) text += ",+" + std::to_string(items.size() - shown);
    return text;
}

// A code with its name where it has one: "6/tcp", "2/allow"; the bare
// number where it has none.
std::string Named(uint32_t code, const char* name) {
    return name ? std::to_string(code) + "/" + name : std::to_string(code);
}

// The action codes validation takes (1, 2, 32) and the two of the private
// ARP rule: 4 in a rule that asks for it, 16 in the rule itself.  2 is the
// super white list's own action (the exceptions that pass whatever other
// modules block), 1 its opposite.
const char* ActionName(uint16_t action) {
    switch (action) {
    case 1: return "block";
    case 2: return "allow";
    case 4: return "arp-on";
    case 16: return "arp";
    default: return nullptr;  // 32 and the codes validation refuses
    }
}

// Directions: 3 is both ways (the super white list and the private ARP
// rule), 1 and 2 the two single ones.
const char* DirectionName(uint8_t direction) {
    switch (direction) {
    case 1: return "in";
    case 2: return "out";
    case 3: return "both";
    default: return nullptr;
    }
}

std::string Protocol(uint16_t ethernet, uint16_t protocol) {
    // An ARP rule's protocol is the ARP protocol type (0x0800, IPv4, in
    // the private ARP rule).
    if (ethernet == 0x0806) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%04x", protocol);
        return protocol == 0x0800 ? "ipv4" : text;
    }
    switch (protocol) {
    case 1: return Named(protocol, "icmp");
    case 2: return Named(protocol, "igmp");
    case 6: return Named(protocol, "tcp");
    case 17: return Named(protocol, "udp");
    case 58: return Named(protocol, "icmpv6");
    case 0xFFFF: return Named(protocol, "any");  // the super white list's rules of every protocol
    default: return std::to_string(protocol);
    }
}

std::string Ethernet(uint16_t type) {
    switch (type) {
    case 0x0800: return "ipv4";
    case 0x0806: return "arp";
    case 0x86DD: return "ipv6";
    default: {
        char text[16];
        std::snprintf(text, sizeof text, "0x%04x", type);
        return text;
    }
    }
}

std::string Addresses(const vex::FilterRule& rule, size_t shown) {
    std::vector<std::string> items;
    for (const vex::IpRange& ip : rule.IPs) {
        std::string text = vex::Ipv4ToDottedText(ip.ipv4AddrLow);
        if (ip.ipv4AddrHigh != ip.ipv4AddrLow) text += "-" + vex::Ipv4ToDottedText(ip.ipv4AddrHigh);
        items.push_back(text);
    }
    return Listed(items, shown);
}

// One side of a port range: "any", "80", or "100-200".
std::string PortSide(uint32_t low, uint32_t high) {
    if (low == vex::kAnyPort || high == vex::kAnyPort) return "any";
    return low == high ? std::to_string(low) : std::to_string(low) + "-" + std::to_string(high);
}

std::string Ports(const vex::FilterRule& rule, size_t shown) {
    std::vector<std::string> items;
    for (const vex::PortRange& p : rule.Ports)
        items.push_back(PortSide(p.localPortLow, p.localPortHigh) + ">" + PortSide(p.remotePortLow, p.remotePortHigh));
    return Listed(items, shown);
}

std::string Domains(const vex::FilterRule& rule, size_t shown) {
    std::vector<std::string> items;
    for (const vex::WString& domain : rule.DomainsList) items.push_back(Utf8(domain));
    return Listed(items, shown);
}

// The lists the table does not show: their entries, "Macs/Payloads/Logs".
std::string Counts(const vex::FilterRule& rule) {
    return std::to_string(rule.Macs.size()) + "/" + std::to_string(rule.Payloads.size()) + "/" +
           std::to_string(rule.Logs.size());
}

// Characters on the screen: UTF-8 sequences, one each.
size_t Width(const std::string& text) {
    size_t width = 0;
    for (unsigned char c : text) width += (c & 0xC0) != 0x80;
    return width;
}

// The text cut to `width` characters, "..." marking the cut.
std::string Cut(const std::string& text, size_t width) {
    if (Width(text) <= width) return text;
    std::string cut;
    size_t kept = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts && kept == width - 3) break;
        kept += starts;
        cut += text[i];
    }
    return cut + "...";
}

// The default table fits this many columns; --wide prints every cell whole.
constexpr size_t kTableColumns = 120;
constexpr size_t kGap = 2;

// Column widths and the gap between columns: each column's widest cell;
// without --wide, the lists (addresses, ports, domains) narrowed, the
// widest first, until the line fits kTableColumns: with gaps of two down
// to 12 characters each, else with gaps of one down to their headers.
// The other columns are never cut: at their widest (16.custom.module, a
// 10-digit ID, 128/128/128) they leave the lists room for their headers.
std::vector<size_t> Widths(const std::vector<std::vector<std::string>>& cells, const std::vector<bool>& list,
                           bool wide, size_t* gap) {
    std::vector<size_t> natural(cells[0].size(), 0);
    for (const auto& line : cells)
        for (size_t c = 0; c < line.size(); ++c) natural[c] = std::max(natural[c], Width(line[c]));
    *gap = 2;
    if (wide) return natural;
    std::vector<size_t> widths;
    for (const size_t floor : {size_t{12}, size_t{0}}) {
        *gap = floor ? 2 : 1;
        widths = natural;
        size_t total = *gap * (widths.size() - 1);
        for (size_t w : widths) total += w;
        while (total > kTableColumns) {
            size_t widest = widths.size();
            for (size_t c = 0; c < widths.size(); ++c) {
                const size_t least = std::max({Width(cells[0][c]), size_t{5}, floor});
                if (list[c] && widths[c] > least && (widest == widths.size() || widths[c] > widths[widest])) widest = c;
            }
            if (widest == widths.size()) break;
            --widths[widest];
            --total;
        }
        if (total <= kTableColumns) break;
    }
    return widths;
}

void PrintTable(const std::vector<RuleRow>& rows, bool wide) {
    if (rows.empty()) {
        Print("no rules\n");
        return;
    }
    const bool tables = std::any_of(rows.begin(), rows.end(), [](const RuleRow& row) { return !row.table.empty(); });
    const size_t shown = wide ? 0 : 2;  // list entries per cell
    std::vector<std::vector<std::string>> cells;
    cells.push_back({"#", "MODULE", "TABLE", "ID", "ACTION", "DIR", "ETHER", "PROTO", "ADDRESSES", "PORTS", "DOMAINS",
                     "M/P/L"});
    std::vector<bool> list = {false, false, false, false, false, false, false, false, true, true, true, false};
    for (size_t i = 0; i < rows.size(); ++i) {
        const vex::FilterRule& rule = *rows[i].rule;
        cells.push_back({std::to_string(i), rows[i].module, rows[i].table, std::to_string(rule.ID),
                         Named(rule.Action, ActionName(rule.Action)), Named(rule.Direction, DirectionName(rule.Direction)),
                         Ethernet(rule.Ethernet), Protocol(rule.Ethernet, rule.Protocol), Addresses(rule, shown),
                         Ports(rule, shown), Domains(rule, shown), Counts(rule)});
    }
    if (!tables) {
        for (auto& line : cells) line.erase(line.begin() + 2);
        list.erase(list.begin() + 2);
    }
    size_t gap = 0;
    const std::vector<size_t> widths = Widths(cells, list, wide, &gap);
    for (const auto& line : cells) {
        std::string text;
        for (size_t c = 0; c < line.size(); ++c) {
            const std::string cell = Cut(line[c], widths[c]);
            text += cell;
            if (c + 1 < line.size()) text += std::string(widths[c] - Width(cell) + gap, ' ');
        }
        Print("%s\n", text.c_str());
    }
    Print("PORTS: local>remote, any: every port. M/P/L: entries of Macs/Payloads/Logs.\n");
    if (!wide)
        Print("Lists beyond two entries end in +N, cells cut to fit %zu columns end in \"...\"; --wide shows all.\n",
              kTableColumns);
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

void PrintRules(const std::vector<RuleRow>& rows, const Options& options) {
    const Format format = options.RuleFormat();
    if (format == Format::kTable) {
        PrintTable(rows, options.wide);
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
    CLI::Option* wide = command->add_flag("--wide", options.wide,
                                          "the table with every list entry and every cell whole (the default table "
                                          "fits 120 columns)");
    json->excludes(dump);
    wide->excludes(json)->excludes(dump);
}

}  // namespace ctl
