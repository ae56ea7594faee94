/*
 * Reads a rule document in one pass over its own text. StreamRuleDocument clears its outputs and
 * runs the parser, whose events pass through RuleDocumentLimit to a StreamReader. That reader
 * keeps one frame per open array or object: a key sets the target of the top frame, and the next
 * value uses it up in Place. When an element of "Rules" ends, EndRule turns the captured values
 * into a StreamedRule, so one CapturedRule serves the rules in turn. Elements named as oversized
 * in the cuts are replaced after the parse. Captured strings point into the text, so it must
 * outlive any use of the document's `version`.
 */
#include "json/json_stream.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <memory>
#include <utility>
#include <vector>

#include "json/json_limit.h"

namespace vex::json {

// A default rapidjson value is null, so the address of this one can stand for any slot without a
// value.
const CapturedValue CapturedFields::kMissing;
const CapturedValue CapturedRule::kMissing;

// Only the seen bits and the counts are reset. Values of the previous rule stay in `slots_` and in
// the entries, but the readers check `seen_` first, so a stale value is not reached.
void CapturedRule::Start(bool object, CapturedValue self) {
    object_ = object;
    self_ = std::move(self);
    seen_ = 0;
    for (List& list : lists_) list.count = 0;
}

// Slots run from 0 to 16, so their bits fit the 32 of `seen_`; slot 11, for example, sets 0x800.
void CapturedRule::Set(size_t slot, CapturedValue value) {
    slots_[slot] = std::move(value);
    seen_ |= uint32_t{1} << slot;
}

// List slots 11 to 16 map to `lists_` 0 to 5. The returned reference holds only until the next
// entry is added to the same list, as growing the vector moves its entries.
CapturedEntry& CapturedRule::AddEntry(size_t slot, bool object, CapturedValue self) {
    List& list = lists_[slot - kFirstListSlot];
    // Grows only past the longest list so far: after a rule with three entries, a rule with one
    // reuses the first, and `count` says how many are valid.
    if (list.count == list.entries.size()) list.entries.emplace_back();
    CapturedEntry& entry = list.entries[list.count++];
    entry.object = object;
    entry.seen = 0;
    entry.self = std::move(self);
    return entry;
}

namespace {

// Takes the events a RuleDocumentLimit lets through, as a document would
// take them, and keeps only what the rule reading looks at: whether each
// level of the envelope is there (the first member of its name) and an
// object, the "Version" and "Rules" of the "Call", and each element of
// "Rules", read into a rule as soon as it ends.
class StreamReader {
public:
    explicit StreamReader(StreamedDocument& document) : document_(document) {}

    // A null is captured like any other value and marks its slot as seen, so a later member of the
    // same name does not replace it.
    bool Null() { return Scalar(CapturedValue()); }
    bool Bool(bool b) { return Scalar(CapturedValue(b)); }
    bool Int(int i) { return Scalar(CapturedValue(i)); }
    bool Uint(unsigned u) { return Scalar(CapturedValue(u)); }
    bool Int64(int64_t i) { return Scalar(CapturedValue(i)); }
    bool Uint64(uint64_t u) { return Scalar(CapturedValue(u)); }
    bool Double(double d) { return Scalar(CapturedValue(d)); }
    // rapidjson sends this event only when asked to keep numbers as strings, which the parse flags
    // below do not do.
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) { return String(text, length, copy); }
    // Parsed in place: the text stays, and the value points into it.
    bool String(const char* text, rapidjson::SizeType length, bool) {
        // StringRef keeps the pointer and the length without a copy, so a zero character inside
        // the string does not shorten it.
        return Scalar(CapturedValue(rapidjson::StringRef(text, length)));
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        Frame& frame = frames_.back();
        // Unknown and repeated keys are counted too, so the position stays the member's true place
        // in its object.
        const size_t position = frame.members++;
        // Without this reset, the value of an unmatched key could land in the slot of an earlier
        // one.
        frame.target = kNoTarget;
        switch (frame.role) {
            case Role::kDocument: frame.target = First(&document_.root, text, length, "root"); break;
            case Role::kRoot: frame.target = First(&document_.control, text, length, "NetFilterCtrl"); break;
            case Role::kControl: frame.target = First(&document_.call, text, length, "Call"); break;
            case Role::kCall:
                // A second "Version" fails this test, then fails the match with "Rules", and its
                // value is ignored.
                if (!document_.versionSeen && Is(text, length, "Version")) {
                    document_.versionSeen = true;
                    frame.target = 0;
                } else {
                    // First answers 0 for a match, but in this frame 0 means "Version", so "Rules"
                    // becomes 1.
                    frame.target = First(&document_.rules, text, length, "Rules") == 0 ? 1 : kNoTarget;
                }
                break;
            case Role::kRule: {
                const int slot = RuleKeySlot(position, text, length);
                // The first member of a name wins: a slot already seen leaves the target unset and
                // the repeated value is skipped.
                if (slot >= 0 && !rule_.Seen(static_cast<size_t>(slot))) frame.target = slot;
                break;
            }
            case Role::kEntry: {
                const int slot = EntryKeySlot(frame.list, position, text, length);
                if (slot >= 0 && !(entry_->seen >> slot & 1)) frame.target = slot;
                break;
            }
            default: break;
        }
        return true;
    }
    bool StartObject() { return Open(true); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(false); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

private:
    enum class Role : uint8_t { kIgnore, kDocument, kRoot, kControl, kCall, kRules, kRule, kList, kEntry };
    static constexpr int kNoTarget = -1;

    // A frame is pushed for ignored arrays and objects as well, so that each closing event pops
    // its own. In arrays `target` stays unset.
    struct Frame {
        Role role = Role::kIgnore;
        uint8_t list;         // kList, kEntry: the rule's slot of the list
        int target = kNoTarget;  // objects: where the value of the last key goes
        size_t members = 0;   // objects: keys so far
    };

    static bool Is(const char* text, size_t length, const char* name) {
        return std::char_traits<char>::length(name) == length && std::char_traits<char>::compare(text, name, length) == 0;
    }
    // 0 for the first member named `name` of the level (marked as seen), else kNoTarget.
    static int First(StreamedDocument::Level* level, const char* text, size_t length, const char* name) {
        // The level is marked when its key comes, before the value is known, and Place raises it
        // to kRight if the kind fits. With "root": 1 followed by "root": {}, the level stays
        // kOther and the second object is ignored.
        if (*level != StreamedDocument::Level::kMissing || !Is(text, length, name)) return kNoTarget;
        *level = StreamedDocument::Level::kOther;
        return 0;
    }

    // Where a value goes; for an array or object, the role of its frame.
    Role Place(bool container, bool object, CapturedValue value) {
        // No open frame means this is the value of the whole text; anything but an object makes
        // all that follows ignored.
        if (frames_.empty()) {
            document_.object = container && object;
            return document_.object ? Role::kDocument : Role::kIgnore;
        }
        Frame& frame = frames_.back();
        const int target = frame.target;
        // A target serves one value; the next key has to set it anew.
        frame.target = kNoTarget;
        const bool isObject = container && object;
        switch (frame.role) {
            case Role::kDocument:
            case Role::kRoot:
            case Role::kControl: {
                if (target == kNoTarget) return Role::kIgnore;
                StreamedDocument::Level* level = frame.role == Role::kDocument ? &document_.root
                                                 : frame.role == Role::kRoot   ? &document_.control
                                                                               : &document_.call;
                *level = isObject ? StreamedDocument::Level::kRight : StreamedDocument::Level::kOther;
                if (!isObject) return Role::kIgnore;
                return frame.role == Role::kDocument ? Role::kRoot
                       : frame.role == Role::kRoot   ? Role::kControl
                                                     : Role::kCall;
            }
            case Role::kCall:
                if (target == 0) {
                    document_.version = std::move(value);
                } else if (target == 1) {
                    const bool array = container && !object;
                    document_.rules = array ? StreamedDocument::Level::kRight : StreamedDocument::Level::kOther;
                    if (array) return Role::kRules;
                }
                return Role::kIgnore;
            case Role::kRules:
                // An element that is no object has no closing step of its own here, so it is read
                // at once. For an element such as [1, 2], the frame is then kIgnore and its
                // contents and end add nothing more.
                rule_.Start(isObject, std::move(value));
                if (isObject) return Role::kRule;
                EndRule();
                return Role::kIgnore;
            case Role::kRule:
                if (target == kNoTarget) return Role::kIgnore;
                rule_.Set(static_cast<size_t>(target), std::move(value));
                // Only an array in a list slot opens a list. A scalar or object there is still
                // stored by Set, so the rule reading can see its wrong kind, with no entries.
                if (container && !object && static_cast<size_t>(target) >= kFirstListSlot) {
                    list_ = static_cast<uint8_t>(target);
                    return Role::kList;
                }
                return Role::kIgnore;
            case Role::kList: {
                CapturedEntry& entry = rule_.AddEntry(frame.list, isObject, std::move(value));
                if (!isObject) return Role::kIgnore;
                // The pointer stays good while the entry is open, because the list can get its
                // next entry only after this object has ended.
                entry_ = &entry;
                list_ = frame.list;
                return Role::kEntry;
            }
            case Role::kEntry:
                if (target != kNoTarget) {
                    // An array or object inside an entry is stored as an empty one of its kind,
                    // and the kIgnore frame drops its contents.
                    entry_->slots[target] = std::move(value);
                    entry_->seen |= uint64_t{1} << target;
                }
                return Role::kIgnore;
            case Role::kIgnore:
                return Role::kIgnore;
        }
        return Role::kIgnore;
    }

    bool Scalar(CapturedValue value) {
        Place(false, false, std::move(value));
        return true;
    }
    bool Open(bool object) {
        // Only the kind of an array or object where a value is read matters.
        const Role role =
            Place(true, object, CapturedValue(object ? rapidjson::kObjectType : rapidjson::kArrayType));
        Frame frame;
        frame.role = role;
        // Place sets `list_` just before it answers kList or kEntry; for the other roles the
        // copied value is stale and not used.
        frame.list = list_;
        frames_.push_back(frame);
        return true;
    }
    bool Close() {
        // The role is copied before the pop, which destroys the frame.
        const Role role = frames_.back().role;
        frames_.pop_back();
        if (role == Role::kRule) EndRule();
        return true;
    }

    // The element of "Rules" just captured, read into a rule; its messages
    // are kept.
    void EndRule() {
        // A negative result drops the rule, and its partly filled object is freed with `rule`. The
        // problem and the lines are kept in both cases.
        StreamedRule outcome;
        auto rule = std::make_unique<FilterRule>();
        if (ReadCapturedRule(rule_, rule.get(), &outcome.problem, &outcome.lines) < 0)
            outcome.dropped = true;
        else
            outcome.rule = std::move(rule);
        // Dropped elements are added too, so that an index here equals the index in the "Rules"
        // array, which the replacement of oversized rules relies on.
        document_.elements.push_back(std::move(outcome));
    }

    StreamedDocument& document_;
    std::vector<Frame> frames_;  // on the heap: any nesting
    CapturedRule rule_;
    CapturedEntry* entry_ = nullptr;
    uint8_t list_ = 0;
};

}  // namespace

// The text is changed by the parse, since strings are decoded in place. Both outputs are cleared
// first, so a null `text` gives false with empty results.
bool StreamRuleDocument(char* text, StreamedDocument* document, RuleDocumentCuts* cuts) {
    *document = StreamedDocument();
    *cuts = RuleDocumentCuts();
    if (!text) return false;
    StreamReader reader(*document);
    RuleDocumentLimit<StreamReader> limit(reader, *cuts);
    rapidjson::Reader parser;
    rapidjson::InsituStringStream stream(text);
    // The iterative parse keeps its nesting state on the heap rather than the call stack, so deep
    // nesting does not use up the thread's stack.
    if (parser.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag>(stream, limit).IsError()) {
        *document = StreamedDocument();  // as a null document
        return false;
    }
    // A rule that was not read whole is dropped whole, as a null element.
    using Level = StreamedDocument::Level;
    if (document->object && document->root == Level::kRight && document->control == Level::kRight &&
        document->call == Level::kRight && document->rules == Level::kRight) {
        for (size_t index : cuts->OversizedRules) {
            // An index past the captured elements has nothing to replace.
            if (index >= document->elements.size()) continue;
            // Reading a null element yields the problem and lines that such an element gets. The
            // call's result and `rule` are not used; the outcome is marked as dropped by hand and
            // overwrites what was captured at that index.
            CapturedRule null;
            null.Start(false, CapturedValue());
            StreamedRule outcome;
            FilterRule rule;
            ReadCapturedRule(null, &rule, &outcome.problem, &outcome.lines);
            outcome.dropped = true;
            document->elements[index] = std::move(outcome);
        }
    }
    return true;
}

}  // namespace vex::json
