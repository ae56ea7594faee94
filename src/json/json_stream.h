// Reading a rule document straight from the parser's events: no document
// is built.  Each rule object's values are captured as it is parsed (the
// first member of each known name, as a document lookup finds it) and read
// into a rule when the object ends, by the same code that reads a rule
// from a document (json_rule.cpp); the rule's messages are kept and written
// once the whole text has parsed, in the order the document reader writes
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <rapidjson/document.h>

#include "json/json_fields.h"
#include "json/json_parse.h"
#include "json/json_rules.h"

namespace vex::json {

// One message of a rule's reading, kept until it is written.
struct RuleLine {
    const char16_t* message;
    uint32_t line;
};

constexpr size_t kRuleSlots = 17;       // keys of the rule object
constexpr size_t kFirstListSlot = 11;   // "Macs"; then "IPs" .. "Logs"
constexpr size_t kListCount = 6;
constexpr size_t kMostEntrySlots = 46;  // keys of a log object, the longest entry

// The slot of a key in the table of the rule object, or of the entries of
// the list in `listSlot`; -1 for a key of no table.  `position` (the
// member's place in its object) is tried first.
int RuleKeySlot(size_t position, const char* text, size_t length);
int EntryKeySlot(size_t listSlot, size_t position, const char* text, size_t length);

// Values are rapidjson values as a document holds them; arrays and objects
// where a value is read stand there as empty ones (only their kind is looked
// at), strings point into the text parsed in place.
using CapturedValue = rapidjson::Value;

// One element of a list: an object's known members by slot, or the value
// itself when it is no object.
struct CapturedEntry {
    bool object = false;
    uint64_t seen = 0;  // slots given a value
    CapturedValue self;
    CapturedValue slots[kMostEntrySlots];
};

// The values of one entry by slot, a missing one as null (which the reader
// takes for missing, as it does a null value).
class CapturedFields {
public:
    explicit CapturedFields(const CapturedEntry& entry) : entry_(entry) {}
    const CapturedValue* operator[](size_t slot) const {
        return entry_.seen >> slot & 1 ? &entry_.slots[slot] : &kMissing;
    }

private:
    static const CapturedValue kMissing;
    const CapturedEntry& entry_;
};

// One rule object as captured, in the shape the rule reader reads.
class CapturedRule {
public:
    // Starts a new element of "Rules": an object, or any other value.
    void Start(bool object, CapturedValue self);

    bool IsObject() const { return object_; }
    const CapturedValue& Self() const { return self_; }
    const CapturedValue* Scalar(size_t slot) const { return seen_ >> slot & 1 ? &slots_[slot] : &kMissing; }
    size_t EntryCount(size_t slot) const { return lists_[slot - kFirstListSlot].count; }
    bool EntryIsObject(size_t slot, size_t i) const { return EntryAt(slot, i).object; }
    const CapturedValue& Entry(size_t slot, size_t i) const { return EntryAt(slot, i).self; }
    template <size_t N, class Fn>
    bool WithFields(size_t slot, size_t i, const KeyName (&)[N], Fn fn) const {
        return fn(CapturedFields(EntryAt(slot, i)));
    }

    // Capture, as the events come.
    bool Seen(size_t slot) const { return seen_ >> slot & 1; }
    void Set(size_t slot, CapturedValue value);
    // A new element of the list in `slot` (whose value was set to an array).
    CapturedEntry& AddEntry(size_t slot, bool object, CapturedValue self);

private:
    struct List {
        std::vector<CapturedEntry> entries;  // kept between rules, so that their room is reused
        size_t count = 0;
    };
    const CapturedEntry& EntryAt(size_t slot, size_t i) const { return lists_[slot - kFirstListSlot].entries[i]; }

    static const CapturedValue kMissing;
    bool object_ = false;
    uint32_t seen_ = 0;
    CapturedValue self_;
    CapturedValue slots_[kRuleSlots];
    List lists_[kListCount];
};

// One element of "Rules" as read: the rule, or why it is dropped with the
// messages its reading writes.
struct StreamedRule {
    std::unique_ptr<FilterRule> rule;
    bool dropped = false;
    JsonRuleProblem problem;
    std::vector<RuleLine> lines;
};

// What the rule reading of a document looks at, as a document lookup would
// find it (the first member of each name).
struct StreamedDocument {
    enum class Level : uint8_t {
        kMissing,  // no member of that name
        kOther,    // a value of another kind
        kRight,    // an object ("Rules": an array)
    };
    bool object = false;  // the text's value is an object
    Level root = Level::kMissing;
    Level control = Level::kMissing;  // "root"."NetFilterCtrl"
    Level call = Level::kMissing;     // "root"."NetFilterCtrl"."Call"
    Level rules = Level::kMissing;    // "Call"."Rules"
    bool versionSeen = false;
    CapturedValue version;            // "Call"."Version"
    std::vector<StreamedRule> elements;  // of "Rules", in order
};

// Parses a zero-terminated rule document in place within the bounds of
// ParseRuleDocument (json_parse.h; the same cuts), reading the elements of
// "Rules" as they end.  False, with an empty `document`, when the text is no
// JSON text.
bool StreamRuleDocument(char* text, StreamedDocument* document, RuleDocumentCuts* cuts);

// RulesFromJsonText as it was read through a document (ParseRuleDocument,
// then RulesFromNfSdkCommand): the reference that the streaming reader is
// compared with, result, rules and messages (fuzz/json_stream_diff_fuzz.cpp,
// tests/json).
int32_t RulesFromJsonTextByDocument(const char* text, RuleArray* out, RuleDocumentCuts* cuts = nullptr);

// Reads a captured rule as FilterRuleFromJson reads a rule object, keeping
// its messages in `lines` instead of writing them.
int32_t ReadCapturedRule(const CapturedRule& captured, FilterRule* rule, JsonRuleProblem* problem,
                         std::vector<RuleLine>* lines);

}  // namespace vex::json
