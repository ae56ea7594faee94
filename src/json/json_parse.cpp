#include "json/json_parse.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace vex::json {
namespace {

// Passes every event on to the document, refusing to open a level below
// the depth limit.
class DepthLimit {
public:
    explicit DepthLimit(rapidjson::Document& document) : next_(document) {}

    bool Null() { return next_.Null(); }
    bool Bool(bool b) { return next_.Bool(b); }
    bool Int(int i) { return next_.Int(i); }
    bool Uint(unsigned u) { return next_.Uint(u); }
    bool Int64(int64_t i) { return next_.Int64(i); }
    bool Uint64(uint64_t u) { return next_.Uint64(u); }
    bool Double(double d) { return next_.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return next_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) { return next_.String(text, length, copy); }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return next_.Key(text, length, copy); }
    bool StartObject() { return Open() && next_.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        --depth_;
        return next_.EndObject(members);
    }
    bool StartArray() { return Open() && next_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth_;
        return next_.EndArray(elements);
    }

private:
    bool Open() {
        tooDeep_ = ++depth_ > kMaxNestingDepth;
        return !tooDeep_;
    }

    rapidjson::Document& next_;
    unsigned depth_ = 0;
    bool tooDeep_ = false;

public:
    bool TooDeep() const { return tooDeep_; }
};

// Passes the events of a rule document on to the document, leaving out what
// is beyond the bounds (json_parse.h).  Counts of entries given to the
// document are those it was given, so its stack stays consistent.
class RuleDocumentLimit {
public:
    RuleDocumentLimit(rapidjson::Document& document, RuleDocumentCuts& cuts) : next_(document), cuts_(cuts) {}

    bool Null() { return Value() ? next_.Null() : true; }
    bool Bool(bool b) { return Value() ? next_.Bool(b) : true; }
    bool Int(int i) {
        if (i >= 0) NoteSkippedModule(static_cast<uint64_t>(i));
        return Value() ? next_.Int(i) : true;
    }
    bool Uint(unsigned u) {
        NoteSkippedModule(u);
        return Value() ? next_.Uint(u) : true;
    }
    bool Int64(int64_t i) {
        if (i >= 0) NoteSkippedModule(static_cast<uint64_t>(i));
        return Value() ? next_.Int64(i) : true;
    }
    bool Uint64(uint64_t u) {
        NoteSkippedModule(u);
        return Value() ? next_.Uint64(u) : true;
    }
    bool Double(double d) { return Value() ? next_.Double(d) : true; }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return Value() ? next_.RawNumber(text, length, copy) : true;
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return Value() ? next_.String(text, length, copy) : true;
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        if (skipping_) {
            // A skipped rule's own "MID" names a module that was not read whole.
            midNext_ = skippedRule_ && depth_ == skipping_ && length == 3 && text[0] == 'M' && text[1] == 'I' &&
                       text[2] == 'D';
            return true;
        }
        Level& level = levels_.back();
        if (level.kept >= kMostContainerEntries) {
            // The member and its value are left out.
            Cut(level);
            skipMember_ = true;
            return true;
        }
        ++level.kept;
        if (levels_.size() <= 4) level.key.assign(text, length);  // only the path to "Rules" is looked at
        return next_.Key(text, length, copy);
    }
    bool StartObject() { return Open(false) && (skipping_ || next_.StartObject()); }
    bool EndObject(rapidjson::SizeType) { return Close(true); }
    bool StartArray() { return Open(true) && (skipping_ || next_.StartArray()); }
    bool EndArray(rapidjson::SizeType) { return Close(false); }

private:
    struct Level {
        bool array = false;
        size_t kept = 0;  // entries given to the document
        std::string key;  // an object's last key
    };

    // Whether the next value goes to the document; takes its place in the
    // container it is in.
    bool Admit() {
        if (skipping_) return false;
        if (skipMember_) {
            skipMember_ = false;
            return false;
        }
        if (levels_.empty()) return true;
        Level& level = levels_.back();
        if (!level.array) return true;  // its key was admitted
        const bool rules = levels_.size() == rulesDepth_;
        if (level.kept >= (rules ? kMostDocumentRules : kMostContainerEntries)) {
            if (rules)
                ++cuts_.SkippedRules;
            else
                Cut(level);
            return false;
        }
        if (rules) rule_ = level.kept;
        ++level.kept;
        return true;
    }
    bool Value() { return Admit(); }

    // A number directly in a skipped rule, right after its "MID" key.
    void NoteSkippedModule(uint64_t value) {
        if (!midNext_ || depth_ != skipping_) return;
        midNext_ = false;
        if (value > 255) return;
        auto& modules = cuts_.SkippedModules;
        auto at = std::lower_bound(modules.begin(), modules.end(), static_cast<uint32_t>(value));
        if (at == modules.end() || *at != value) modules.insert(at, static_cast<uint32_t>(value));
    }

    void Cut(const Level&) {
        if (rulesDepth_ != 0 && levels_.size() > rulesDepth_) {
            if (cuts_.OversizedRules.empty() || cuts_.OversizedRules.back() != rule_)
                cuts_.OversizedRules.push_back(rule_);
        } else {
            ++cuts_.SkippedEnvelopeEntries;
        }
    }

    // Nesting is not bounded here: the reader keeps its stack on the heap,
    // and each level costs memory in proportion to the text's own size.
    bool Open(bool array) {
        ++depth_;
        if (skipping_) return true;
        const bool ruleElement = levels_.size() == rulesDepth_;
        if (!Admit()) {
            skipping_ = depth_;  // the whole container is left out
            skippedRule_ = ruleElement;
            return true;
        }
        // The array of "root"."NetFilterCtrl"."Call"."Rules".
        if (array && rulesDepth_ == 0 && IsRulesPath()) rulesDepth_ = levels_.size() + 1;
        Level level;
        level.array = array;
        levels_.push_back(std::move(level));
        return true;
    }
    bool Close(bool object) {
        const unsigned closing = depth_--;
        if (skipping_) {
            if (closing == skipping_) skipping_ = 0, skippedRule_ = false, midNext_ = false;
            return true;
        }
        const size_t kept = levels_.back().kept;
        if (levels_.size() == rulesDepth_) rulesDepth_ = 0;
        levels_.pop_back();
        const rapidjson::SizeType count = static_cast<rapidjson::SizeType>(kept);
        return object ? next_.EndObject(count) : next_.EndArray(count);
    }
    bool IsRulesPath() const {
        return levels_.size() == 4 && !levels_[0].array && levels_[0].key == "root" && !levels_[1].array &&
               levels_[1].key == "NetFilterCtrl" && !levels_[2].array && levels_[2].key == "Call" &&
               !levels_[3].array && levels_[3].key == "Rules";
    }

    rapidjson::Document& next_;
    RuleDocumentCuts& cuts_;
    std::vector<Level> levels_;
    unsigned depth_ = 0;
    unsigned skipping_ = 0;  // depth of the container being left out, 0: none
    bool skipMember_ = false;
    bool skippedRule_ = false;  // the container being left out is a rule
    bool midNext_ = false;      // the next value is a skipped rule's "MID"
    size_t rulesDepth_ = 0;  // levels_ size inside the "Rules" array, 0: not in it
    size_t rule_ = 0;        // index of the rule being read
};

}  // namespace

bool ParseRuleDocument(char* text, rapidjson::Document* document, RuleDocumentCuts* cuts) {
    document->SetNull();
    *cuts = RuleDocumentCuts();
    if (!text) return false;
    bool parsed = false;
    auto generate = [&](rapidjson::Document& target) {
        rapidjson::Reader reader;
        rapidjson::InsituStringStream stream(text);
        RuleDocumentLimit limit(target, *cuts);
        parsed = !reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag>(stream, limit).IsError();
        return parsed;
    };
    document->Populate(generate);
    if (!parsed) {
        document->SetNull();
        return false;
    }
    // A rule that was not read whole is dropped whole.
    rapidjson::Value* rules = nullptr;
    if (document->IsObject()) {
        rapidjson::Value* value = document;
        for (const char* key : {"root", "NetFilterCtrl", "Call", "Rules"}) {
            if (!value->IsObject()) return true;
            auto member = value->FindMember(key);
            if (member == value->MemberEnd()) return true;
            value = &member->value;
        }
        rules = value;
    }
    if (rules && rules->IsArray())
        for (size_t index : cuts->OversizedRules)
            if (index < rules->Size()) (*rules)[static_cast<rapidjson::SizeType>(index)].SetNull();
    return true;
}

bool ParseBounded(const char* text, rapidjson::Document* document) {
    document->SetNull();
    if (!text) return false;
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return ParseBounded(text, length, document, nullptr);
}

bool ParseBounded(const char* text, size_t length, rapidjson::Document* document, ParseFailure* failure) {
    document->SetNull();
    if (!text) return false;
    bool parsed = false;
    rapidjson::ParseResult result;
    bool tooDeep = false;
    auto generate = [&](rapidjson::Document& target) {
        rapidjson::Reader reader;
        rapidjson::MemoryStream stream(text, length);
        DepthLimit limit(target);
        result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, limit);
        tooDeep = limit.TooDeep();
        parsed = !result.IsError();
        return parsed;
    };
    document->Populate(generate);
    // The reader takes a zero byte for the end of the text: one within the
    // length would hide what follows it.
    const auto* zero = static_cast<const char*>(parsed ? std::memchr(text, 0, length) : nullptr);
    if (parsed && !zero) return true;
    document->SetNull();
    if (failure) {
        failure->offset = zero ? static_cast<size_t>(zero - text) : result.Offset();
        failure->line = 1;
        failure->column = 1;
        for (size_t i = 0; i < failure->offset && i < length; ++i) {
            if (text[i] == '\n') {
                ++failure->line;
                failure->column = 1;
            } else {
                ++failure->column;
            }
        }
        failure->message = zero      ? std::string("a zero byte inside the text")
                           : tooDeep ? "arrays and objects nested deeper than " + std::to_string(kMaxNestingDepth) +
                                         " levels"
                                   : rapidjson::GetParseError_En(result.Code());
    }
    return false;
}

}  // namespace vex::json
