// SetRulesFromArray against its plain form: the rules of a module written
// into a zeroed buffer by a full write, then read back by SetRulesFromBuffer.
// The library's form leaves the log slots the reader never looks at
// unwritten (UnusedLogSlots::kLeftUnwritten).  Any bytes make a few steps, each a
// module (or "all"), a table, and a RuleBuffer read into rules as slot 21
// reads a caller's buffer; two objects (store and device channel each) take
// the same steps, one by each form.  After every step the results, the
// stored rules of every module in both tables (field by field through the
// copies a save takes, and the result and size of writing them as a
// RuleBuffer), the merged set as the driver would receive it (field by
// field), the caller's array and the log lines of the step must be the
// same.  Log lines are compared with their level and text; the leading source
// line number of a message is left out, since the plain form's own messages
// are logged from here.  No device is present: both pushes end at
// opening the device, the same way (no device folder: see SetUpLoggingHost).
//
// Two more checks follow every step.  The library object's merged set is
// written as a push writes it, into one kept buffer with its memo (blocks
// of unchanged rules left alone by their stamps), and compared with a full
// write of Merge's copies into that buffer.  And the step's rules are stored
// into two more stores, one taking the rules over, one storing copies
// (Replace with and without `take`): results, log lines and stored rules
// must agree.
//
// The work of one input is capped: every store takes at most kMostRules
// rules in both tables together (its driver-set bound, so that a step can
// still cross it), and a step whose buffer holds more than one rule above
// that is skipped.  Every rule written takes about 80 KB, nearly all log
// slots: the stored and merged sets are compared by their fields, and only
// the plain form and the push check write whole buffers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "fuzz_host.h"
#include "kept_block.h"
#include "platform/testplat.h"
#include "rules/filter_rule.h"
#include "rules/module_table.h"
#include "rules/rule_buffer.h"
#include "store/module_rule_store.h"
#include "store/module_rules.h"
#include "support/log.h"

namespace {

constexpr size_t kMostRules = 8;

// Every message written (log_level=25), so that the lines can be compared.
// The device folder is never made: an open of the device then ends at its
// first look at the folder (file not found, as for a folder without the
// driver's socket), one system call instead of a socket made, connected
// and closed for each of the four opens of a push.  TZ is set, so that the
// time stamp of a log line does not look at /etc/localtime every time (the
// lines are compared without their stamps).
void SetUpLoggingHost() {
    plat::SetEnv("TZ", "UTC0");
    const std::string& product = fuzzhost::MakeRunFolder();
    plat::SetEnv("VEX_PRODUCT_DIR", product);
    plat::SetEnv("VEX_CONFIG_DIR", product + "/config");
    plat::SetEnv("VEX_DEVICE_DIR", product + "/devices");
    plat::SetEnv("VEX_NAMESPACE_DIR", product + "/names");
    plat::CreateFolders(plat::Utf8ToUtf16(product + "/config"));
    plat::CreateFolders(plat::Utf8ToUtf16(product + "/names"));
    if (std::FILE* file = plat::OpenFile(plat::Utf8ToUtf16(product + "/config/dslog.dat"), "wb")) {
        std::fputs("log_level=25\n", file);
        std::fclose(file);
    }
}

// The log text the library has written since the last call (the files
// only grow; each is read on from where the last call left it).  The files
// stay open across calls, and the folder is listed again only when its
// time stamp shows that a file was added: a listing and an open per call
// would cost more than the step they follow.
std::string NewLogText() {
    struct Open {
        std::FILE* file;
        ~Open() { std::fclose(file); }
    };
    static std::map<std::string, std::unique_ptr<Open>> files;
    static std::filesystem::file_time_type listed{};
    const std::filesystem::path folder = fuzzhost::Folder() + "/log";
    std::error_code error;
    const auto stamp = std::filesystem::last_write_time(folder, error);
    if (!error && (files.empty() || stamp != listed)) {
        listed = stamp;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            if (entry.path().extension() != ".log" || files.count(entry.path().string())) continue;
            if (std::FILE* file = std::fopen(entry.path().c_str(), "rb"))
                files[entry.path().string()].reset(new Open{file});
        }
    }
    std::string text;
    for (auto& [path, open] : files) {
        std::clearerr(open->file);
        char chunk[65536];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, open->file)) > 0) text.append(chunk, got);
    }
    return text;
}

// The lines of `text` from `from` on, each without its time stamp and
// without the leading line number of its message.
std::vector<std::string> Lines(const std::string& text, size_t from) {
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
std::string Fields(const vex::FilterRule& rule) {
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

// The plain form: the same steps and messages, a full write into a zeroed
// buffer.
int32_t PlainSetRulesFromArray(vex::ModuleRules& rules, vex::RuleArray& array, const char16_t* moduleName,
                               uint32_t flags) {
    const uint32_t size = vex::RuleBufferSize(&array);
    if (size == 0) {
        VEX_LOG_WARN(u"%u get filter rules buffer size error\n", __LINE__);
        return VEX_E_FAIL;
    }
    static fuzzhost::KeptBlock place;
    uint8_t* buffer = place.Lend(size, 0);
    uint32_t needed = 0;
    const int32_t written = vex::SerializeFilterRule(&array, buffer, size, &needed);
    if (written < 0) {
        VEX_LOG_ERROR(u"%u serialize filter rules error\n", __LINE__);
        return written;
    }
    const int32_t result = rules.SetRulesFromBuffer(buffer, needed, moduleName, flags);
    if (result < 0) VEX_LOG_ERROR(u"%u set filter rules error\n", __LINE__);
    return result;
}

struct Object {
    vex::ModuleRuleStore store{kMostRules};
    vex::DeviceChannel device{[] { return 0; }};
    vex::ModuleRules rules{store, device};
};

// The library store's kept push buffer and its memo, across the steps of
// one input.  The block itself is kept across inputs (a fresh one of a MB
// is mapped and faulted in every time): each input starts with no memo and
// every byte as a new block has it.
struct KeptBuffer {
    std::vector<uint8_t> bytes;
    vex::RuleBufferMemo memo;
};

// A table's rules of one module as a RuleBuffer would take them: the
// result and size of ModuleRuleStore::Serialize asked for the size (which
// validates the stored rules in place, as a caller's read of them does), or
// that the table has no entry for the module.  The bytes themselves follow
// from the rules' fields, which StoredFields compares; every rule written
// takes about 80 KB, and the push check below writes the merged set anyway.
bool SameStored(vex::ModuleRuleStore& plain, vex::ModuleRuleStore& library, vex::RuleTableKind kind,
                uint32_t module) {
    auto of = [kind, module](vex::ModuleRuleStore& store, uint32_t* needed) {
        bool found = false;
        const int32_t result = store.Serialize(kind, module, nullptr, 0, needed, &found);
        return found ? result : 0x7FFFFFFF;
    };
    uint32_t plainSize = 0, librarySize = 0;
    return of(plain, &plainSize) == of(library, &librarySize) && plainSize == librarySize;
}

// A table's rules of one module, field by field, through the copies a save
// takes ("none" without an entry).
std::string StoredFields(vex::ModuleRuleStore& store, vex::RuleTableKind kind, uint32_t module) {
    vex::RuleArray copy;
    vex::InitRuleArray(&copy);
    int32_t result = 0;
    if (store.CopyForSave(kind, module, &copy, &result) != vex::ModuleRuleStore::CopyOutcome::kCopied)
        return "none";
    std::string out = std::to_string(result) + ":" + std::to_string(copy.Version) + ":";
    for (const vex::FilterRule* rule : copy.Rules) out += rule ? Fields(*rule) : std::string("null");
    return out;
}

// The merged set as the driver would receive it, with the merge's result,
// field by field (its bytes are those SamePush compares).
bool SameMerged(vex::ModuleRuleStore& plain, vex::ModuleRuleStore& library) {
    vex::RuleArray plainSet, librarySet;
    vex::InitRuleArray(&plainSet);
    vex::InitRuleArray(&librarySet);
    if (plain.Merge(&plainSet) != library.Merge(&librarySet)) return false;
    if (plainSet.Version != librarySet.Version || plainSet.Rules.size() != librarySet.Rules.size()) return false;
    for (size_t i = 0; i < plainSet.Rules.size(); ++i)
        if ((plainSet.Rules[i] ? Fields(*plainSet.Rules[i]) : "null") !=
            (librarySet.Rules[i] ? Fields(*librarySet.Rules[i]) : "null"))
            return false;
    return vex::RuleBufferSize(&plainSet) == vex::RuleBufferSize(&librarySet);
}

// `to` as a new array holding exact copies of every rule of `from` (log
// records included), with the array fields of `from`.
void CopyRules(const vex::RuleArray& from, vex::RuleArray* to) {
    vex::InitRuleArray(to);
    to->Version = from.Version;
    to->Reserved[0] = from.Reserved[0];
    to->Reserved[1] = from.Reserved[1];
    for (const vex::FilterRule* rule : from.Rules) to->Rules.push_back(rule ? new vex::FilterRule(*rule) : nullptr);
}

void Check(bool condition, const char* what, int step) {
    if (condition) return;
    std::fprintf(stderr, "step %d: %s differs\n", step, what);
    __builtin_trap();
}

// The merged set written as a push writes it (kept buffer, memo, stamps)
// against a full write of Merge's copies into the same buffer.  A set that
// no longer fits gets a larger buffer (a full write, the memo forgotten).
bool SamePush(vex::ModuleRuleStore& store, KeptBuffer& kept) {
    int32_t result = 0;
    uint32_t needed = 0;
    static std::vector<uint8_t> written;  // kept: a fresh large block is mapped and faulted in
    const bool lent = store.WithMergedRules([&](const vex::SettledRuleSet& set) {
        const uint32_t size = vex::RuleBufferSize(set);
        if (kept.bytes.size() < size) {
            kept.bytes.assign(size + size / 2, 0x5A);
            kept.memo.Forget();
        }
        result = vex::SerializeSettledRules(set, kept.bytes.data(), static_cast<uint32_t>(kept.bytes.size()), &needed,
                                            &kept.memo);
        written.assign(kept.bytes.begin(), kept.bytes.begin() + (result >= 0 ? needed : 0));
    });
    // A set the store does not lend is written from copies: no memo then.
    if (!lent) {
        kept.memo.Forget();
        return true;
    }
    vex::RuleArray merged;
    vex::InitRuleArray(&merged);
    if (store.Merge(&merged) < 0) return false;
    if (!kept.bytes.empty()) std::memset(kept.bytes.data(), 0xA5, kept.bytes.size());
    uint32_t fullNeeded = 0;
    const int32_t full =
        vex::SerializeFilterRule(&merged, kept.bytes.data(), static_cast<uint32_t>(kept.bytes.size()), &fullNeeded);
    // (memcmp: a loop over every byte is slow in an instrumented build)
    const bool same = full == result && fullNeeded == needed &&
                      (written.empty() || std::memcmp(written.data(), kept.bytes.data(), written.size()) == 0);
    if (!same) std::fprintf(stderr, "push: results %d %d, sizes %u %u\n", result, full, needed, fullNeeded);
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetUpLoggingHost();
    return 0;
}

// Input: steps of [module byte][flags byte][length, 3 bytes LE][RuleBuffer],
// the last step taking what is left when its length runs past the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    Object plain, library;
    static KeptBuffer kept;
    kept.memo.Forget();
    if (!kept.bytes.empty()) std::memset(kept.bytes.data(), 0x5A, kept.bytes.size());
    vex::ModuleRuleStore copied(kMostRules), taken(kMostRules);
    const vex::ModuleTable& modules = vex::FullModuleTable();
    size_t at = 0;
    for (int step = 0; step < 4 && at + 5 <= size; ++step) {
        const uint8_t pick = data[at];
        const uint32_t flags = data[at + 1] & VEX_RULE_FLAG_WHITELIST;
        size_t length = data[at + 2] | (static_cast<size_t>(data[at + 3]) << 8) | (static_cast<size_t>(data[at + 4]) << 16);
        at += 5;
        if (length > size - at) length = size - at;
        const std::vector<uint8_t> bytes(data + at, data + at + length);
        at += length;
        const vex::WString name = pick % (modules.size() + 1) == modules.size()
                                      ? vex::WString(u"all")
                                      : modules[pick % (modules.size() + 1)].Name;

        // The caller's buffer is read once, as slot 21 reads it (the reader
        // has fuzz targets of its own); each form, and each store below,
        // gets exact copies of the rules read.
        if (bytes.empty()) continue;
        vex::RuleArray read;
        vex::InitRuleArray(&read);
        std::vector<uint8_t> readBytes = bytes;
        if (vex::DeserializeFilterRule(readBytes.data(), static_cast<uint32_t>(readBytes.size()), &read) < 0 ||
            read.Rules.empty() || read.Rules.size() > kMostRules + 1)
            continue;
        vex::RuleArray plainRules, libraryRules;
        CopyRules(read, &plainRules);
        CopyRules(read, &libraryRules);

        NewLogText();
        const int32_t plainResult = PlainSetRulesFromArray(plain.rules, plainRules, name.c_str(), flags);
        const std::vector<std::string> plainLines = Lines(NewLogText(), 0);
        const int32_t libraryResult = library.rules.SetRulesFromArray(libraryRules, name.c_str(), flags);
        const std::vector<std::string> libraryLines = Lines(NewLogText(), 0);
        Check(plainResult == libraryResult, "the result", step);
        if (plainLines != libraryLines) {
            for (const std::string& line : plainLines) std::fprintf(stderr, "plain:   %s\n", line.c_str());
            for (const std::string& line : libraryLines) std::fprintf(stderr, "library: %s\n", line.c_str());
        }
        Check(plainLines == libraryLines, "the log", step);
        // The caller's array after the call (validation normalises ports in it).
        Check(plainRules.Rules.size() == libraryRules.Rules.size(), "the caller's array", step);
        for (size_t i = 0; i < plainRules.Rules.size(); ++i)
            Check(Fields(*plainRules.Rules[i]) == Fields(*libraryRules.Rules[i]), "the caller's array", step);
        vex::ReleaseFilterRules(&plainRules);
        vex::ReleaseFilterRules(&libraryRules);

        for (const vex::ModuleEntry& module : modules) {
            Check(SameStored(plain.store, library.store, vex::RuleTableKind::kNormal, module.Id),
                  "a module's normal rules", step);
            Check(SameStored(plain.store, library.store, vex::RuleTableKind::kWhiteList, module.Id),
                  "a module's white-list rules", step);
            for (const vex::RuleTableKind kind : {vex::RuleTableKind::kNormal, vex::RuleTableKind::kWhiteList}) {
                const std::string a = StoredFields(plain.store, kind, module.Id);
                const std::string b = StoredFields(library.store, kind, module.Id);
                if (a != b) {
                    size_t first = 0;
                    while (first < a.size() && first < b.size() && a[first] == b[first]) ++first;
                    std::fprintf(stderr, "module %u: fields %zu and %zu bytes, first difference at %zu\n", module.Id,
                                 a.size(), b.size(), first);
                    for (size_t i = first; i < a.size() && i < first + 64; ++i) std::fprintf(stderr, "%02x", (uint8_t)a[i]);
                    std::fprintf(stderr, "\n");
                    for (size_t i = first; i < b.size() && i < first + 64; ++i) std::fprintf(stderr, "%02x", (uint8_t)b[i]);
                    std::fprintf(stderr, "\n");
                }
                Check(a == b, "a module's stored rules, field by field", step);
            }
        }
        Check(SameMerged(plain.store, library.store), "the merged set", step);
        Check(SamePush(library.store, kept), "the push with the memo", step);

        // Taking the rules over against storing copies of them.
        {
            vex::RuleArray copyRules, takeRules;
            CopyRules(read, &copyRules);
            CopyRules(read, &takeRules);
            const uint32_t id = name == u"all" ? VEX_MODULE_ALL : vex::ModuleIdFromName(name.c_str());
            const vex::RuleTableKind kind = flags ? vex::RuleTableKind::kWhiteList : vex::RuleTableKind::kNormal;
            NewLogText();
            const int32_t copyResult = copied.Replace(kind, &copyRules, id, {}, false);
            const std::vector<std::string> copyLines = Lines(NewLogText(), 0);
            const int32_t takeResult = taken.Replace(kind, &takeRules, id, {}, true);
            const std::vector<std::string> takeLines = Lines(NewLogText(), 0);
            Check(copyResult == takeResult, "the result of taking the rules", step);
            Check(copyLines == takeLines, "the log of taking the rules", step);
            for (const vex::ModuleEntry& module : modules)
                for (const vex::RuleTableKind k : {vex::RuleTableKind::kNormal, vex::RuleTableKind::kWhiteList}) {
                    Check(SameStored(copied, taken, k, module.Id), "the taken rules", step);
                    Check(StoredFields(copied, k, module.Id) == StoredFields(taken, k, module.Id),
                          "the taken rules, field by field", step);
                }
        }
    }
    return 0;
}
