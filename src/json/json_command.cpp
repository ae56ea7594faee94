// The nf sdk command document: a whole rule set as JSON, wrapped in the
// envelope {"root":{"NetFilterCtrl":{"Version":2,"Call":{"Version":..,
// "Rules":[..]}}}}.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "json/json_fields.h"
#include "json/json_out.h"
#include "json/json_parse.h"
#include "json/json_rules.h"
#include "support/log.h"

namespace vex {

using json::Value;

namespace {

const json::KeyName kRoot = json::Key("root");
const json::KeyName kNetFilterCtrl = json::Key("NetFilterCtrl");
const json::KeyName kCall = json::Key("Call");
const json::KeyName kVersion = json::Key("Version");
const json::KeyName kRules = json::Key("Rules");

constexpr unsigned kCommandVersion = 2;
constexpr size_t kInitialTextCapacity = 256;

// The first member of that name, or null (also when `object` is no object).
const Value* Member(const Value& object, const json::KeyName& key) {
    if (!object.IsObject()) return nullptr;
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
        if (json::SameName(member->name, key)) return &member->value;
    }
    return nullptr;
}

// "root"."NetFilterCtrl"."Call", or null where a level is missing.
const Value* CallObject(const Value& document) {
    const Value* value = &document;
    for (const json::KeyName* key : {&kRoot, &kNetFilterCtrl, &kCall}) {
        value = Member(*value, *key);
        if (value == nullptr) return nullptr;
    }
    return value;
}

}  // namespace

namespace {

int32_t WriteRules(const RuleArray& array, json::TextOut& out) {
    int32_t result = VEX_S_OK;
    try {
        out.Key(kRules);
        out.StartArray();
        for (const FilterRule* rule : array.Rules) {
            if (rule == nullptr) continue;
            const int32_t written = json::WriteRuleObject(out, *rule);
            if (written < 0) {
                VEX_LOG_ERROR(u"%u get filter rule from xml error\n", __LINE__);
                result = written;
            }
        }
        out.EndArray();
    } catch (...) {
        VEX_LOG_INFO(u"%u got exception when write nf sdk command to json\n", __LINE__);
        return VEX_E_FAIL;
    }
    return result;
}

int32_t WriteNfSdkCommand(const RuleArray& array, json::TextOut& out) {
    try {
        out.StartObject();
        out.Key(kRoot);
        out.StartObject();
        out.Key(kNetFilterCtrl);
        out.StartObject();
        out.Key(kVersion);
        out.Uint(kCommandVersion);
        out.Key(kCall);
        out.StartObject();
        out.Key(kVersion);
        out.Uint64(array.Version);
        const int32_t result = WriteRules(array, out);
        if (result < 0) return result;  // the envelope stays open
        out.EndObject();
        out.EndObject();
        out.EndObject();
        out.EndObject();
    } catch (...) {
        return VEX_E_FAIL;
    }
    return VEX_S_OK;
}

}  // namespace

int32_t RulesToJsonText(const RuleArray* array, std::string* text) {
    if (text == nullptr) return VEX_E_INVALIDARG;
    text->clear();
    if (array == nullptr) return VEX_E_INVALIDARG;
    try {
        // Written straight into the text: room for the expected size is
        // made once, so that it is seldom grown and never copied.
        size_t expected = kInitialTextCapacity;
        for (const FilterRule* rule : array->Rules)
            if (rule) expected += json::ExpectedRuleText(*rule);
        json::TextOut out(text, expected);
        const int32_t result = WriteNfSdkCommand(*array, out);
        out.Finish();
        return result;
    } catch (...) {
        return VEX_E_FAIL;
    }
}

namespace {

// One line for what a bounded parse left out, one per rule dropped whole.
void LogCuts(const json::RuleDocumentCuts& cuts) {
    if (cuts.SkippedRules != 0)
        VEX_LOG_ERROR(u"%u rule document holds more rules than the driver takes: %u rules after the first %u skipped\n",
                      __LINE__, static_cast<uint32_t>(cuts.SkippedRules),
                      static_cast<uint32_t>(json::kMostDocumentRules));
    for (size_t index : cuts.OversizedRules)
        VEX_LOG_ERROR(u"%u rule %u dropped: it holds a list or object of more than %u entries\n", __LINE__,
                      static_cast<uint32_t>(index), static_cast<uint32_t>(json::kMostContainerEntries - 1));
    if (cuts.SkippedEnvelopeEntries != 0)
        VEX_LOG_ERROR(u"%u rule document: %u entries outside the rules skipped\n", __LINE__,
                      static_cast<uint32_t>(cuts.SkippedEnvelopeEntries));
}

// The envelope of a parsed document, or the failure of the parse; the
// parse's own exceptions are caught here.
template <class Parse>
int32_t ParseCommand(json::Document& document, size_t length, Parse parse) {
    try {
        parse();
        const int32_t result = CheckNfSdkCommand(document);
        if (result < 0) {
            VEX_LOG_INFO(u"%u invalid json command error\n", __LINE__);
            return result;
        }
    } catch (const std::bad_alloc&) {
        // The parse stopped where memory ran out, with nothing written.
        document.SetNull();
        document.GetAllocator().Clear();
        VEX_LOG_INFO(u"%u parse sdk command error\n", __LINE__);
        VEX_LOG_ERROR(u"%u rule document of %u bytes: not enough memory to read it\n", __LINE__,
                      static_cast<uint32_t>(length));
        return VEX_E_FAIL;
    } catch (...) {
        VEX_LOG_INFO(u"%u parse sdk command error\n", __LINE__);
        return VEX_E_FAIL;
    }
    return VEX_S_OK;
}

}  // namespace

int32_t RulesFromJsonText(const char* text, RuleArray* out, json::RuleDocumentCuts* cuts) {
    if (text == nullptr || out == nullptr) {
        VEX_LOG_ERROR(u"%u invalid parameter error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    std::string copy;
    try {
        copy.assign(text);
    } catch (...) {
        VEX_LOG_ERROR(u"%u rule document of %u bytes: not enough memory to read it\n", __LINE__,
                      static_cast<uint32_t>(std::strlen(text)));
        return VEX_E_FAIL;
    }
    return RulesFromJsonTextInPlace(&copy, out, cuts);
}

int32_t RulesFromJsonTextInPlace(std::string* text, RuleArray* out, json::RuleDocumentCuts* cuts) {
    if (text == nullptr || out == nullptr) {
        VEX_LOG_ERROR(u"%u invalid parameter error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    json::Allocator pool;  // so that the document allocates nothing before the parse
    json::Document document(&pool);
    json::RuleDocumentCuts cut;
    // Whatever is wrong with the text is reported by the envelope check of
    // the null document its failed parse leaves; a text that nests too deep
    // is named with where its parse stopped.
    int32_t result = text->empty() ? VEX_E_INVALIDARG : ParseCommand(document, text->size(), [&] {
        json::ParseFailure failure;
        if (!json::ParseRuleDocument(&(*text)[0], &document, &cut, &failure) &&
            failure.kind == json::ParseFailure::Kind::kTooDeep)
            VEX_LOGN_ERROR("%u rule document refused at byte %u: %s\n", __LINE__,
                           static_cast<uint32_t>(failure.offset), failure.message.c_str());
        LogCuts(cut);
    });
    if (cuts != nullptr) *cuts = std::move(cut);
    if (result < 0) {
        VEX_LOG_ERROR(u"%u ger rules form json error\n", __LINE__);
        return result;
    }
    result = RulesFromNfSdkCommand(document, out);
    if (result < 0) {
        VEX_LOG_ERROR(u"%u ger rules form json error\n", __LINE__);
    }
    return result;
}

int32_t ParseNfSdkCommand(const char* text, json::Document& document) {
    // Whatever the document held before is gone after every call, a failed
    // one too: a missing, empty or unparsable text leaves it null.
    document.SetNull();
    if (text == nullptr || *text == '\0') return VEX_E_INVALIDARG;
    // The iterative parser accepts the same texts as the recursive one but
    // keeps its stack on the heap, so deep nesting cannot exhaust the
    // thread's stack.
    return ParseCommand(document, std::strlen(text), [&] { document.Parse<rapidjson::kParseIterativeFlag>(text); });
}

int32_t CheckNfSdkCommand(const json::Document& document) {
    const Value* root = Member(document, kRoot);
    if (!root || !root->IsObject()) {
        VEX_LOG_ERROR(u"%u json format 'root' error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    const Value* control = Member(*root, kNetFilterCtrl);
    if (!control || !control->IsObject()) {
        VEX_LOG_ERROR(u"%u json format ['root']['NetFilterCtrl'] error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    const Value* call = Member(*control, kCall);
    if (!call || !call->IsObject()) {
        VEX_LOG_ERROR(u"%u json format ['root']['NetFilterCtrl']['Call'] error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    return VEX_S_OK;
}

int32_t RulesFromNfSdkCommand(const json::Document& document, RuleArray* out) {
    if (out == nullptr) {
        VEX_LOG_ERROR(u"%u invalid parameter error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    try {
        int32_t result = CheckNfSdkCommand(document);
        if (result < 0) {
            VEX_LOG_INFO(u"%u invalid nf sdk command error\n", __LINE__);
            return result;
        }
        const Value* call = CallObject(document);
        result = call ? RulesFromCall(*call, out) : VEX_E_INVALIDARG;
        if (result < 0) {
            VEX_LOG_ERROR(u"%u load filter rules error\n", __LINE__);
            return result;
        }
        return result;
    } catch (...) {
        VEX_LOG_ERROR(u"%u got exception when parse nf sdk command\n", __LINE__);
        return VEX_E_FAIL;
    }
}

int32_t RulesFromCall(const Value& call, RuleArray* out, std::vector<JsonRuleDrop>* dropped) {
    if (out == nullptr) {
        VEX_LOG_ERROR(u"%u invalid parameter error\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    try {
        const Value* version = Member(call, kVersion);
        if (!json::IsUint64Value(version)) {
            VEX_LOG_ERROR(u"%u invalid parameter error\n", __LINE__);
            return VEX_E_INVALIDARG;
        }
        out->Version = version->GetUint64();
        out->Reserved[0] = 0;
        out->Reserved[1] = 0;
        const Value* rules = Member(call, kRules);
        if (!json::IsArrayValue(rules)) {
            VEX_LOG_ERROR(u"%u invalid parameter error\n", __LINE__);
            return VEX_E_INVALIDARG;
        }
        out->Rules.reserve(out->Rules.size() + rules->Size());
        bool anyDropped = false;
        for (rapidjson::SizeType index = 0; index < rules->Size(); ++index) {
            // A plain rule, all fields 0: what the object may leave out stays 0.
            auto rule = std::make_unique<FilterRule>();
            JsonRuleProblem problem;
            if (FilterRuleFromJson((*rules)[index], rule.get(), &problem) < 0) {
                // A rule not read whole would match more than it says: dropped.
                VEX_LOG_ERROR(u"get filter rule from xml error\n");
                VEX_LOGN_ERROR("%u filter rule %u dropped: %s\n", __LINE__, static_cast<unsigned>(index),
                               problem.Text().c_str());
                if (dropped) dropped->push_back({index, std::move(problem)});
                anyDropped = true;
                continue;
            }
            out->Rules.push_back(rule.get());
            rule.release();
        }
        return anyDropped ? VEX_S_DROPPED : VEX_S_OK;
    } catch (...) {
        VEX_LOG_INFO(u"%u get exception when convert filter rules error\n", __LINE__);
        return VEX_E_FAIL;
    }
}

}  // namespace vex
