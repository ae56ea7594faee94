// The bounds of a rule document as a filter of parser events in front of
// the document that ParseRuleDocument builds.
#pragma once

#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_parse.h"

namespace vex::json {

// Passes the events of a rule document on to the document, leaving out
// what is beyond the bounds (json_parse.h).  Counts of entries given on are
// those it was given, so the document's stack stays consistent.
class RuleDocumentLimit {
public:
    RuleDocumentLimit(Document& next, RuleDocumentCuts& cuts) : next_(next), cuts_(cuts) {}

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
        if (levels_.size() <= kRulesPath.size()) {
            // Only the path to "Rules" is looked at, and only its first
            // member of each name, which is the one the rules are read from:
            // a second "Rules" (or "Call", ...) is bounded as any other
            // container, never counted against the rules that are read.
            const std::string_view name = kRulesPath[levels_.size() - 1];
            const bool named = name == std::string_view(text, length);
            level.onPath = named && !level.pathSeen;
            level.pathSeen = level.pathSeen || named;
        }
        return next_.Key(text, length, copy);
    }
    bool StartObject() { return Open(false) && (skipping_ || next_.StartObject()); }
    bool EndObject(rapidjson::SizeType) { return Close(true); }
    bool StartArray() { return Open(true) && (skipping_ || next_.StartArray()); }
    bool EndArray(rapidjson::SizeType) { return Close(false); }

    // Whether the parse stopped at a level below kMaxNestingDepth.
    bool TooDeep() const { return tooDeep_; }

private:
    struct Level {
        bool array = false;
        size_t kept = 0;        // entries given to the document
        bool onPath = false;    // an object's last key is the first of kRulesPath's name for its level
        bool pathSeen = false;  // that name was met in this object
    };
    static constexpr std::array<std::string_view, 4> kRulesPath{"root", "NetFilterCtrl", "Call", "Rules"};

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

    // A level below the bound stops the parse at once, in the entries left
    // out too: the reader's stack and this filter's levels would otherwise
    // grow with the text.
    bool Open(bool array) {
        if (++depth_ > kMaxNestingDepth) {
            tooDeep_ = true;
            return false;
        }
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
        if (levels_.size() != kRulesPath.size()) return false;
        for (const Level& level : levels_)
            if (level.array || !level.onPath) return false;
        return true;
    }

    Document& next_;
    RuleDocumentCuts& cuts_;
    std::vector<Level> levels_;
    unsigned depth_ = 0;
    unsigned skipping_ = 0;  // depth of the container being left out, 0: none
    bool skipMember_ = false;
    bool skippedRule_ = false;  // the container being left out is a rule
    bool midNext_ = false;      // the next value is a skipped rule's "MID"
    bool tooDeep_ = false;
    size_t rulesDepth_ = 0;  // levels_ size inside the "Rules" array, 0: not in it
    size_t rule_ = 0;        // index of the rule being read
};

}  // namespace vex::json
