// Writes the seed corpus of the rule buffer fuzzers into the folder given
// (fuzz/corpus/rules): buffers made by the serializer with their log areas
// cut down to the slots in use (capacity 2, or 0: no log area), and a
// truncated one.  The writer gives every rule 128 log slots, 77 KB; seeds
// of that size would hold the fuzzers at a tenth of their speed, and the
// reader walks by each block's own capacity anyway.
//   rules_seed_gen <folder>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rule_buffer_layout.h"
#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"
#include "rules_fuzz_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

vex::FilterRule* MakeRule(uint16_t action, uint8_t mid, bool full) {
    vex::FilterRule* rule = vex::NewFilterRule();
    rule->Action = action;
    rule->Direction = 2;
    rule->Ethernet = 0x0800;
    rule->Protocol = 6;
    rule->MID = mid;
    rule->ID = 100u + mid;
    if (!full) return rule;
    vex::MacRule mac;
    mac.Record.Type = 1;
    for (int i = 0; i < 6; ++i) mac.Record.Src[i] = static_cast<uint8_t>(i + 1);
    mac.Record.Ip = 0x0A000001;
    rule->Macs.push_back(mac);
    vex::IpRange ip;
    ip.ipv4AddrLow = 0x0A000001;
    ip.ipv4AddrHigh = 0x0A0000FF;
    rule->IPs.push_back(ip);
    vex::PortRange port;
    port.localPortLow = port.localPortHigh = 443;
    port.remotePortLow = port.remotePortHigh = vex::kAnyPort;
    rule->Ports.push_back(port);
    vex::PayloadRule payload;
    payload.Record.Size = 2;
    payload.Record.Data[0] = 0xAB;
    payload.Record.Data[1] = 0x01;
    rule->Payloads.push_back(payload);
    rule->DomainsList.push_back(u"example.com");
    vex::LogRecord log{};
    log.Time = 1;
    log.pid = 4;
    rule->Logs.push_back(log);
    return rule;
}

Bytes Serialize(std::vector<vex::FilterRule*> rules) {
    vex::RuleArray array;
    vex::InitRuleArray(&array);
    array.Rules = std::move(rules);
    uint32_t needed = 0;
    vex::SerializeFilterRule(&array, nullptr, 0, &needed);
    Bytes buffer(needed);
    vex::SerializeFilterRule(&array, buffer.data(), needed, &needed);
    return buffer;
}

// The same blocks with `capacity` log slots (the first ones) instead of
// the writer's 128; the log count stays within them.
Bytes WithLogCapacity(const Bytes& buffer, uint8_t capacity) {
    Bytes out(buffer.begin(), buffer.begin() + VEX_RB_HEADER_SIZE);
    size_t place = VEX_RB_HEADER_SIZE;
    for (uint32_t i = buffer[VEX_RB_FIRST_REMAINING]; i > 0; --i) {
        const uint32_t size = vex::RuleBlockSize(&buffer[place]);
        const size_t start = out.size();
        out.insert(out.end(), buffer.begin() + place,
                   buffer.begin() + place + size - VEX_LOG_AREA_SIZE + capacity * VEX_LOG_RECORD_SIZE);
        if (out[start + VEX_RR_LOG_COUNT] > capacity) out[start + VEX_RR_LOG_COUNT] = capacity;
        out[start + VEX_RR_LOG_CAPACITY] = capacity;
        place += size;
    }
    return out;
}

bool Write(const std::string& folder, const char* name, const Bytes& bytes) {
    const std::string path = folder + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    rulesfuzz::SetUpQuietHost();
    const Bytes empty = Serialize({});
    const Bytes one = WithLogCapacity(Serialize({MakeRule(1, 1, true)}), 2);
    const Bytes mixed = WithLogCapacity(Serialize({MakeRule(1, 1, true), MakeRule(2, 7, false)}), 2);
    const Bytes small = WithLogCapacity(
        Serialize({MakeRule(1, 1, true), MakeRule(2, 7, true), MakeRule(32, 1, false)}), 0);
    Bytes arpAsking = WithLogCapacity(Serialize({MakeRule(1, 4, false), MakeRule(2, 1, true)}), 0);
    arpAsking[VEX_RB_HEADER_SIZE + VEX_RR_ACTION] = 4;  // asks for the private ARP rule
    const Bytes truncated(one.begin(), one.begin() + 200);
    const bool ok = Write(folder, "empty.bin", empty) && Write(folder, "one_rule.bin", one) &&
                    Write(folder, "two_modules.bin", mixed) &&
                    Write(folder, "three_no_logs.bin", small) &&
                    Write(folder, "arp_no_logs.bin", arpAsking) &&
                    Write(folder, "truncated.bin", truncated);
    if (!ok) std::fprintf(stderr, "cannot write the seeds into %s\n", folder.c_str());
    return ok ? 0 : 1;
}
