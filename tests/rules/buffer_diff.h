// The writer's memo against a full write, shared by the differential test
// and its fuzz target: a rule set changed step by step (fields, list
// entries, names, logs, rules added, dropped and swapped, the buffer moved
// to another allocation), written at every step with the memo of the buffer
// it keeps, then written in full into the same allocation after its bytes
// were spoilt.  Both writes must give the same result, the same size and
// the same bytes.  Settled sets carry stamps as the store gives them (a rule
// keeps its stamp until it changes), so that the memo's blocks whose lists
// are left alone are compared too.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"
#include "rules/validate.h"

namespace bufferdiff {

// The bytes that drive the changes; zeros once they run out.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t Take(int count = 1) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 8) | (at_ < size_ ? data_[at_++] : 0);
        return value;
    }
    bool Empty() const { return at_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

class Sequence {
public:
    Sequence() {
        vex::InitRuleArray(&rules_);
        Restart();
    }
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    // Back to the state of a new sequence, its allocations kept (a fuzz
    // target runs one sequence per input; fresh 2 MiB buffers would be
    // mapped and faulted in every time).
    void Restart() {
        vex::ReleaseFilterRules(&rules_);
        vex::InitRuleArray(&rules_);
        stamps_.clear();
        nextStamp_ = 1;
        for (int i = 0; i < 3; ++i) rules_.Rules.push_back(Stamped(NewRule(static_cast<uint32_t>(i + 1), 1)));
        memo_ = vex::RuleBufferMemo();
        lastLayout_.clear();
        layoutKept_ = 0;
        stampsKept_ = 0;
        current_ = nullptr;
        NewBuffer();
    }

    // One change chosen by the bytes.
    void Change(Bytes& in) {
        const uint32_t op = in.Take() % 14;
        std::vector<vex::FilterRule*>& rules = rules_.Rules;
        if (op == 9) {  // also with no rule left
            NewBuffer();
            return;
        }
        if (rules.empty()) {
            rules.push_back(Stamped(NewRule(in.Take(), 1 + in.Take() % 40)));
            return;
        }
        vex::FilterRule& rule = *rules[in.Take() % rules.size()];
        // Whatever the change, the rule chosen counts as changed (a new
        // stamp); swapped rules keep theirs.
        if (op != 8 && op != 10 && op != 11) Stamped(&rule);
        switch (op) {
        case 0:
            rule.ID = in.Take(2);
            rule.Priority = in.Take();
            break;
        case 1:
            rule.Action = static_cast<uint16_t>(1 + in.Take() % 2);
            rule.liFlow = in.Take(4);
            break;
        case 2:
            if (!rule.IPs.empty()) rule.IPs[in.Take() % rule.IPs.size()].ipv4AddrHigh = 0xC0A80000u | in.Take(2);
            break;
        case 3:
            rule.IPs.push_back(Ip(in.Take(2)));
            break;
        case 4:
            if (!rule.IPs.empty()) rule.IPs.pop_back();
            break;
        case 5:
            if (!rule.DomainsList.empty()) rule.DomainsList[in.Take() % rule.DomainsList.size()] = Name(in);
            break;
        case 6:
            if (in.Take() % 2 != 0 || rule.DomainsList.empty())
                rule.DomainsList.push_back(Name(in));
            else
                rule.DomainsList.pop_back();
            break;
        case 7:
            if (in.Take() % 2 != 0 && rule.Logs.size() < 128) {
                vex::LogRecord log{};
                log.Time = 1 + in.Take(4);
                log.SrcIP = in.Take(4);
                log.pid = in.Take(2);
                rule.Logs.push_back(log);
            } else if (!rule.Logs.empty()) {
                rule.Logs.erase(rule.Logs.begin());
            }
            break;
        case 8:
            if (rules.size() < 12)
                rules.insert(rules.begin() + in.Take() % (rules.size() + 1),
                             Stamped(NewRule(in.Take(2), 1 + in.Take() % 40)));
            break;
        case 10: {
            const size_t at = in.Take() % rules.size();
            stamps_.erase(rules[at]);
            delete rules[at];
            rules.erase(rules.begin() + at);
            break;
        }
        case 11: {
            const size_t other = in.Take() % rules.size();
            std::swap(rules[other], rules[in.Take() % rules.size()]);
            break;
        }
        case 12:
            if (!rule.Payloads.empty()) {
                vex::PayloadRecord& record = rule.Payloads[in.Take() % rule.Payloads.size()].Record;
                record.Size = static_cast<uint8_t>(in.Take() % 20);
                record.Data[in.Take() % 16] = static_cast<uint8_t>(in.Take());
            }
            break;
        default:
            rule.MID = static_cast<uint8_t>(1 + in.Take() % 40);
            break;
        }
    }

    // Writes the set with the memo (settled or as a RuleArray, as the bytes
    // choose), then in full into the same allocation; empty when both gave
    // the same, else what differed.
    std::string WriteAndCompare(Bytes& in) {
        const bool settled = in.Take() % 2 == 0;
        vex::SettledRuleSet set;
        if (settled) {
            const bool stamped = in.Take() % 4 != 0;
            for (const vex::FilterRule* rule : rules_.Rules)
                if (vex::ValidationKeepsCopy(*rule)) {
                    set.Rules.push_back(rule);
                    if (stamped) set.Stamps.push_back(stamps_.at(rule));
                }
            set.Overridden = in.Take() % (set.Rules.size() + 1);
            set.Mid = static_cast<uint8_t>(1 + in.Take() % 40);
            // Blocks the memo may leave alone but for their records.
            if (memo_.Buffer == current_->bytes.get() && memo_.Stamps.size() == set.Stamps.size())
                for (size_t i = 0; i < set.Stamps.size(); ++i) stampsKept_ += memo_.Stamps[i] == set.Stamps[i];
        }
        uint8_t* const buffer = current_->bytes.get();
        auto write = [&](vex::RuleBufferMemo* memo, uint32_t* needed) {
            const int32_t result = settled ? vex::SerializeSettledRules(set, buffer, kCapacity, needed, memo)
                                           : vex::SerializeFilterRule(&rules_, buffer, kCapacity, needed, memo);
            current_->used = std::max<size_t>(current_->used, std::min(*needed, kCapacity));
            return result;
        };
        uint32_t neededMemo = 0, neededFull = 0;
        const int32_t withMemo = write(&memo_, &neededMemo);
        written_.assign(buffer, buffer + (withMemo >= 0 ? neededMemo : 0));
        std::memset(buffer, 0xA5, written_.size());
        const int32_t full = write(nullptr, &neededFull);
        if (withMemo != full) return "results " + std::to_string(withMemo) + " and " + std::to_string(full);
        if (neededMemo != neededFull) return "sizes " + std::to_string(neededMemo) + " and " + std::to_string(neededFull);
        // (memcmp first: a loop over every byte is slow in an instrumented build)
        if (std::memcmp(written_.data(), buffer, written_.size()) != 0)
            for (size_t i = 0; i < written_.size(); ++i)
                if (written_[i] != buffer[i]) return "byte " + std::to_string(i) + " of " + std::to_string(written_.size());
        if (withMemo >= 0 && memo_.Buffer != buffer) return "the memo does not follow the buffer";
        if (withMemo >= 0 && memo_.BlockSizes == lastLayout_ && sameBuffer_) ++layoutKept_;
        lastLayout_ = memo_.BlockSizes;
        sameBuffer_ = true;
        return {};
    }

    // Writes whose layout and buffer were those of the write before: the
    // ones that left zero log slots alone.
    int LayoutKept() const { return layoutKept_; }
    // Blocks written with the stamp they were written from before (their
    // lists left alone when the layout was kept too).
    int StampsKept() const { return stampsKept_; }

private:
    // Room for 12 rules (a block is about 80 KB, nearly all log slots)
    // with some more entries than they start with.
    static constexpr uint32_t kCapacity = 2u << 20;

    static vex::IpRange Ip(uint32_t seed) {
        vex::IpRange ip;
        ip.ipv4AddrLow = 0x0A000000u | seed;
        ip.ipv4AddrHigh = 0x0A000000u | (seed + 9);
        ip.Key = vex::IpRangeKey(ip.ipv4AddrLow, ip.ipv4AddrHigh);
        return ip;
    }

    // ASCII, IDN and long names, cut at 127 UTF-8 bytes by the writer.
    static vex::WString Name(Bytes& in) {
        static const std::u16string kPieces[] = {u"www.example.com", u"\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444",
                                                 u"\u4f8b\u5b50.\u6d4b\u8bd5", u"\U0001F600.test", u"a"};
        vex::WString name = kPieces[in.Take() % 5];
        for (uint32_t repeat = in.Take() % 4; repeat > 0 && name.size() < 120; --repeat) name += u"-" + name.substr(0, 30);
        return name.substr(0, vex::kMaxDomainLength);
    }

    static vex::FilterRule* NewRule(uint32_t id, uint32_t mid) {
        vex::FilterRule* rule = vex::NewFilterRule();
        rule->Action = 1;
        rule->Direction = 1;
        rule->MID = static_cast<uint8_t>(mid);
        rule->ID = id;
        for (uint32_t i = 0; i < 3; ++i) rule->IPs.push_back(Ip(id * 16 + i));
        rule->DomainsList.push_back(u"host.example");
        vex::PayloadRule payload;
        payload.Record.Size = 4;
        payload.Record.Ctrl = 1;
        std::memcpy(payload.Record.Data, "GET ", 4);
        payload.Key = vex::PayloadRuleKey(payload.Record);
        rule->Payloads.push_back(payload);
        return rule;
    }

    // A new stamp for the rule (new, or changed).
    vex::FilterRule* Stamped(vex::FilterRule* rule) {
        stamps_[rule] = nextStamp_++;
        return rule;
    }

    // A buffer of kCapacity bytes and how far writes have reached into it.
    struct Buffer {
        std::unique_ptr<uint8_t[]> bytes{new uint8_t[kCapacity]};
        size_t used = kCapacity;  // filled on first use
    };

    // Another buffer, filled with 0x5A: never the one in use nor the one
    // the memo names (a buffer at that address would pass for the one
    // the memo was written for), so three are enough.
    void NewBuffer() {
        Buffer* next = nullptr;
        for (Buffer& buffer : buffers_)
            if (&buffer != current_ && buffer.bytes.get() != memo_.Buffer) next = &buffer;
        std::memset(next->bytes.get(), 0x5A, next->used);
        next->used = 0;
        current_ = next;
        sameBuffer_ = false;
    }

    vex::RuleArray rules_;
    Buffer buffers_[3];
    Buffer* current_ = nullptr;
    std::vector<uint8_t> written_;
    vex::RuleBufferMemo memo_;
    std::vector<uint32_t> lastLayout_;
    bool sameBuffer_ = false;
    int layoutKept_ = 0;
    std::unordered_map<const vex::FilterRule*, uint64_t> stamps_;
    uint64_t nextStamp_ = 1;
    int stampsKept_ = 0;
};

}  // namespace bufferdiff
