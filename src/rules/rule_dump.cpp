// Text dump of a rule set into the info log, one log call per line.  The
// dump is for people reading the log; nothing parses it.
#include <cstdarg>

#include "rules/filter_rule.h"
#include "rules/rule_dump.h"
#include "support/format.h"
#include "support/ipv4_text.h"
#include "support/log.h"

namespace vex {

namespace {

// "a.b.c.d" with the most significant byte first.
WString DottedText(uint32_t address) {
    char text[16];
    const size_t length = FormatIpv4Dotted(address, text);
    // Each char is widened on its own, which is enough because the text holds only digits and
    // dots.
    return WString(text, text + length);
}

// Two lowercase digits per byte, high half first and no separator: the bytes 0x0A 0xFF give
// "0aff". A count of 0 gives an empty text.
WString HexBytes(const uint8_t* bytes, size_t count) {
    static const char16_t kDigits[] = u"0123456789abcdef";
    WString text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

// Payload fields print as unsigned 32-bit numbers widened with their sign.
unsigned SignWidened(int32_t value) { return static_cast<unsigned>(value); }

// Formats one line of the dump and hands it on.
class Lines {
public:
    explicit Lines(const DumpLineFn& emit) : emit_(emit) {}
    // The arguments are not checked against the format, so each must match its specifier, and
    // strings go in as c_str(). A temporary such as DottedText(...).c_str() stays valid because it
    // lives until the whole call expression ends.
    void operator()(const char16_t* format, ...) const {
        va_list args;
        va_start(args, format);
        const WString line = FormatWideV(format, args);
        va_end(args);
        // The line is a local of this call, so a receiver that wants to keep it must copy it.
        emit_(line);
    }

private:
    // Held by reference: the function must outlive this object.
    const DumpLineFn& emit_;
};

// Each list heading is printed even when its list is empty. The rule's Logs, liFlow and CntInTime
// do not appear in the dump.
void DumpRule(const FilterRule& rule, const Lines& line) {
    line(u"ID :%d  uMID :%d Action :%d  Direction :%d  Protocol :%d DnsPort :%d  "
         u"Priority :%d Ethernet :%d PerSeconds :%d\r\n",
         rule.ID, int{rule.MID}, int{rule.Action}, int{rule.Direction}, int{rule.Protocol},
         int{rule.DnsPort}, rule.Priority, int{rule.Ethernet}, int{rule.PerSeconds});

    line(u" *MacsList*\r\n");
    for (const MacRule& mac : rule.Macs) {
        const MacRecord& r = mac.Record;
        line(u"[mac] Key:%s\r\n", mac.Key.c_str());
        // Both views of the record are printed whatever its Type.
        line(u"[mac] IpMacRule IP:%s MAC:%02X-%02X-%02X-%02X-%02X-%02X\r\n",
             DottedText(r.Ip).c_str(), r.MacAddress[0], r.MacAddress[1], r.MacAddress[2],
             r.MacAddress[3], r.MacAddress[4], r.MacAddress[5]);
        line(u"[mac] OldMacRule Type:%d SrcMAC:%02X-%02X-%02X-%02X-%02X-%02X "
             u"DestMAC:%02X-%02X-%02X-%02X-%02X-%02X\r\n",
             int{r.Type}, r.Src[0], r.Src[1], r.Src[2], r.Src[3], r.Src[4], r.Src[5],
             r.Dest[0], r.Dest[1], r.Dest[2], r.Dest[3], r.Dest[4], r.Dest[5]);
    }

    line(u"*IPsList*\r\n");
    for (const IpRange& ip : rule.IPs) {
        line(u"[IPsList]Key:%s High:%s Low:%s\r\n", ip.Key.c_str(),
             DottedText(ip.ipv4AddrHigh).c_str(), DottedText(ip.ipv4AddrLow).c_str());
    }

    line(u"*PortsList*\r\n");
    for (const PortRange& port : rule.Ports) {
        line(u"[PortsList]Key:%s LocalHigh:%u LocalLow:%u RemoteHigh:%u RemoteLow:%u\r\n",
             port.Key.c_str(), port.localPortHigh, port.localPortLow, port.remotePortHigh,
             port.remotePortLow);
    }

    line(u"*PayloadsList*\r\n");
    for (const PayloadRule& payload : rule.Payloads) {
        const PayloadRecord& r = payload.Record;
        // A negative field shows as a large number: -1 prints as 4294967295.
        line(u"[PayloadsList]Key:%s Offset:%u Depth:%u,Ctrl:%u Calc:%u Size:%u\r\n",
             payload.Key.c_str(), SignWidened(r.Offset), SignWidened(r.Depth),
             SignWidened(r.Ctrl), SignWidened(r.Calc), unsigned{r.Size});
        // The whole Data array is printed, including bytes past Size.
        line(u"[PayloadsList]Buffer:%s\r\n", HexBytes(r.Data, sizeof r.Data).c_str());
    }

    line(u"*DomainsList*\r\n");
    for (const WString& domain : rule.DomainsList) {
        line(u"[DomainsList]Domain:%s\r\n", domain.c_str());
    }
}

}  // namespace

void DumpFilterRules(const RuleArray* array, const DumpLineFn& emit) {
    if (!array) return;
    const Lines line(emit);
    line(u"*************下发规则如下*************\r\n");
    // The size counts null entries too, which the loop below skips, so it can exceed the number of
    // rules printed.
    line(u"Ver:%d RuleArray.size:%d\r\n", static_cast<int>(array->Version), static_cast<int>(array->Rules.size()));
    for (const FilterRule* rule : array->Rules) {
        if (rule) DumpRule(*rule, line);
    }
    line(u"***************************************\r\n");
}

void DumpFilterRules(const RuleArray* array) {
    // Nothing is formatted when info messages do not pass the threshold.
    if (log::Info().Threshold() > log::kInfo) return;
    // The line goes in as an argument, not as the format, so a percent sign in a key or domain is
    // printed as it stands.
    DumpFilterRules(array, [](const WString& text) { VEX_LOG_INFO(u"%s", text.c_str()); });
}

}  // namespace vex
