// The streaming rule reader (RulesFromJsonText, which reads rules straight
// from the parser's events) against the document reader it replaced
// (json::RulesFromJsonTextByDocument: the bounded parse into a document,
// then the walk of the document).  For every input both must give the same
// result, the same cuts (rules skipped, their modules, rules dropped for an
// overlong container, envelope entries skipped), the same array (version,
// reserved words, every rule field by field with its list keys) and the
// same log lines with their levels, in the same order (the leading source
// line number of a message left out).
//
// An input whose first byte is odd is taken as the text itself (the seeds
// of fuzz/corpus/json, which begin with "{", and what the fuzzer makes of
// them); otherwise the
// bytes choose a rule document: the envelope with its levels right, of
// another kind, missing or twice, and up to 300 rules whose keys are each
// right, missing, twice, null, of another kind or beyond their range, with
// lists of entries likewise and now and then a list longer than the bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_log.h"
#include "json/json_parse.h"
#include "json/json_rules.h"
#include "json/json_stream.h"
#include "rules/filter_rule.h"

namespace {

// The bytes, one at a time; once they are used up, 255 (every key written
// once, right) and no more chances.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Take() { return at_ < size_ ? data_[at_++] : 255; }
    bool Chance(unsigned in) { return Left() && Take() % in == 0; }
    bool Left() const { return at_ < size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

const char* const kRuleScalars[] = {"Action", "Direction", "Ethernet", "Protocol", "liFlow",   "MID",
                                    "ID",     "Priority",  "PerSeconds", "CntInTime", "DnsPort"};
const char* const kLists[] = {"Macs", "IPs", "Ports", "Payloads", "DomainsList", "Logs"};

std::vector<std::string> Numbered(const char* stem, int count) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) keys.push_back(stem + std::to_string(i));
    return keys;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The keys of each list's entries; the texts among them are marked.
const std::vector<std::string>& EntryKeys(size_t list) {
    static const std::vector<std::string> kKeys[] = {
        Join({{"Ip", "Type"}, Numbered("MacAddress", 6), Numbered("Dest", 6), Numbered("Src", 6)}),
        {"ipv4AddrLow", "ipv4AddrHigh"},
        {"localPortLow", "localPortHigh", "remotePortLow", "remotePortHigh"},
        Join({{"Offset", "Depth", "Ctrl", "Calc", "Size"}, Numbered("b", 17)}),
        {"Name"},
        Join({{"Ethernet", "Protocol", "SrcIP", "DstIP", "SrcPort", "DstPort", "Direction", "MacIndex", "IPIndex",
               "PortIndex", "PayLoadIndex", "DomainIndex", "Time", "pldHardwareType", "pldProtocolType",
               "pldHardwareSize", "pldProtocolSize", "pldOpcode", "pldSrcIp", "pldDestIp", "pid", "path"},
              Numbered("DestMac", 6), Numbered("SrcMac", 6), Numbered("pldDestMac", 6), Numbered("pldSrcMac", 6)}),
    };
    return kKeys[list];
}

bool IsTextKey(const std::string& key) {
    return key == "ipv4AddrLow" || key == "ipv4AddrHigh" || key == "Name" || key == "path";
}

// A value for a key: mostly one that reads, else any other kind.
std::string Value(Bytes& bytes, bool text, unsigned wrongIn) {
    static const char* const kTexts[] = {"\"10.0.0.1\"", "\"192.168.1.255\"", "\"4294967295\"", "\"10.0.1\"",
                                         "\"h\\u00f6st.example\"", "\"\"", "\"a\\u0000b\"", "\"C:\\\\x.exe\"",
                                         "\"\\ud83d\\ude00\"", "\"10.0.0.300\""};
    static const char* const kOthers[] = {"null", "true", "false", "-1", "1.5", "1e3", "65536", "4294967296",
                                          "18446744073709551615", "-9223372036854775808", "[]", "{}", "[1,{\"a\":[]}]",
                                          "{\"MID\":3}", "\"7\"", "-2147483649", "255", "256", "16", "17"};
    if (bytes.Chance(wrongIn)) return kOthers[bytes.Take() % (sizeof(kOthers) / sizeof(kOthers[0]))];
    if (text) return kTexts[bytes.Take() % (sizeof(kTexts) / sizeof(kTexts[0]))];
    return std::to_string(bytes.Take() % 20);
}

// The members of an object with these keys: each written, left out or
// written twice, in order or from a shifted place; some unknown keys.
void Members(Bytes& bytes, const std::vector<std::string>& keys, std::string* out,
             std::string (*value)(Bytes&, const std::string&)) {
    *out += '{';
    bool first = true;
    auto member = [&](const std::string& key, const std::string& text) {
        if (!first) *out += ',';
        first = false;
        *out += '"' + key + "\":" + text;
    };
    const size_t shift = bytes.Chance(4) ? bytes.Take() % keys.size() : 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[(i + shift) % keys.size()];
        const uint8_t choice = bytes.Take() % 32;
        if (choice == 0) continue;  // left out
        member(key, value(bytes, key));
        if (choice == 1) member(key, value(bytes, key));  // twice
        if (choice == 2) member("x" + key, "[[],{}]");
    }
    *out += '}';
}

std::string EntryValue(Bytes& bytes, const std::string& key) { return Value(bytes, IsTextKey(key), 24); }

void Rule(Bytes& bytes, std::string* out) {
    if (bytes.Chance(40)) {
        *out += Value(bytes, false, 1);  // no rule object at all
        return;
    }
    std::vector<std::string> keys(std::begin(kRuleScalars), std::end(kRuleScalars));
    keys.insert(keys.end(), std::begin(kLists), std::end(kLists));
    Members(bytes, keys, out, [](Bytes& b, const std::string& key) -> std::string {
        size_t list = 0;
        while (list < 6 && key != kLists[list]) ++list;
        if (list == 6) return Value(b, false, 16);
        if (b.Chance(30)) return Value(b, false, 1);
        // An array of entries; now and then one longer than the bound.
        const size_t count = b.Chance(50) ? 129 + b.Take() % 3 : b.Take() % 4;
        std::string text = "[";
        for (size_t i = 0; i < count; ++i) {
            if (i) text += ',';
            if (b.Chance(40))
                text += Value(b, false, 1);
            else
                Members(b, EntryKeys(list), &text, EntryValue);
        }
        return text + "]";
    });
}

std::string Document(Bytes& bytes) {
    // The envelope: each level right, or of another kind, missing or twice.
    const uint8_t envelope = bytes.Take();
    auto level = [&](int bit, const std::string& key, const std::string& inner) {
        switch (envelope >> (2 * bit) & 3) {
            case 0: return '"' + key + "\":" + inner;
            case 1: return bytes.Chance(2) ? '"' + key + "\":[]" : "\"other\":" + inner;
            case 2: return '"' + key + "\":" + inner + ",\"" + key + "\":{}";
            default: return '"' + key + "\":{}," + '"' + key + "\":" + inner;
        }
    };
    const bool plain = envelope < 128;  // the envelope right, mostly
    size_t count = bytes.Take() % 8;
    if (bytes.Chance(16)) count = 250 + bytes.Take() % 50;
    std::string rules = "[";
    for (size_t i = 0; i < count && (bytes.Left() || i < 3); ++i) {
        if (i) rules += ',';
        Rule(bytes, &rules);
    }
    rules += "]";
    const std::string version = bytes.Chance(8) ? Value(bytes, false, 1) : "2";
    std::string call = "{\"Version\":" + version + ",\"Rules\":" + rules + "}";
    if (bytes.Chance(16)) call = "{\"Rules\":" + rules + ",\"Version\":" + version + ",\"Rules\":[{}]}";
    if (plain) return "{\"root\":{\"NetFilterCtrl\":{\"Version\":2,\"Call\":" + call + "}}}";
    return "{" + level(0, "root", "{" + level(1, "NetFilterCtrl", "{" + level(2, "Call", call) + "}") + "}") + "}";
}

[[noreturn]] void Differ(const char* what, const std::string& text) {
    std::fprintf(stderr, "json_stream_diff_fuzz: %s differ for a text of %zu bytes\n", what, text.size());
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::SetUpLoggingHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes bytes(data, size);
    const bool asText = size > 0 && (data[0] & 1);
    // "{" and "[" are odd: a JSON seed is read as it stands.
    const std::string text =
        asText ? std::string(reinterpret_cast<const char*>(data), size) : (bytes.Take(), Document(bytes));

    fuzzlog::NewLogText();
    vex::RuleArray byDocument;
    vex::json::RuleDocumentCuts documentCuts;
    const int32_t documentResult = vex::json::RulesFromJsonTextByDocument(text.c_str(), &byDocument, &documentCuts);
    const std::vector<std::string> documentLines = fuzzlog::Lines(fuzzlog::NewLogText(), 0);

    vex::RuleArray streamed;
    vex::json::RuleDocumentCuts streamCuts;
    const int32_t streamResult = vex::RulesFromJsonText(text.c_str(), &streamed, &streamCuts);
    const std::vector<std::string> streamLines = fuzzlog::Lines(fuzzlog::NewLogText(), 0);

    if (documentResult != streamResult) Differ("results", text);
    if (documentCuts.SkippedRules != streamCuts.SkippedRules ||
        documentCuts.SkippedModules != streamCuts.SkippedModules ||
        documentCuts.OversizedRules != streamCuts.OversizedRules ||
        documentCuts.SkippedEnvelopeEntries != streamCuts.SkippedEnvelopeEntries)
        Differ("cuts", text);
    if (byDocument.Version != streamed.Version || byDocument.Reserved[0] != streamed.Reserved[0] ||
        byDocument.Reserved[1] != streamed.Reserved[1] || byDocument.Rules.size() != streamed.Rules.size())
        Differ("arrays", text);
    for (size_t i = 0; i < streamed.Rules.size(); ++i)
        if (fuzzlog::Fields(*byDocument.Rules[i]) != fuzzlog::Fields(*streamed.Rules[i])) Differ("rules", text);
    if (documentLines != streamLines) {
        for (size_t i = 0; i < documentLines.size() || i < streamLines.size(); ++i)
            std::fprintf(stderr, "  %s\n| %s\n", i < documentLines.size() ? documentLines[i].c_str() : "-",
                         i < streamLines.size() ? streamLines[i].c_str() : "-");
        Differ("log lines", text);
    }
    return 0;
}
