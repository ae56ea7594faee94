// The streaming rule reader (RulesFromJsonText) against the document
// reader it replaced (json::RulesFromJsonTextByDocument), on documents that
// reach each of its paths: the envelope's levels missing, of another kind
// or twice, "Version" and "Rules" likewise, rule objects with keys twice,
// null or of every other kind, lists with entries that are no objects, a
// list beyond the bound, rules beyond the 255th with their "MID"s, a text
// that breaks off after them.  Result, cuts, array, every rule field by
// field and every message with its level and order must be the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_parse.h"
#include "json/json_rules.h"
#include "json/json_stream.h"
#include "json_test_util.h"
#include "rule_samples.h"
#include "rules/filter_rule.h"
#include "support/test_env.h"

namespace {

using vex::RuleArray;

std::string Command(const std::string& call) {
    return R"({"root":{"NetFilterCtrl":{"Version":2,"Call":)" + call + "}}}";
}

// The written text of `rules` sample rules, without its closing "]}}}}".
std::string OpenRules(uint32_t rules, uint32_t entries) {
    RuleArray array;
    vextest::FillSampleRules(&array, rules, entries);
    std::string text;
    EXPECT_EQ(0, vex::RulesToJsonText(&array, &text));
    return text.substr(0, text.size() - 5);
}

std::string Repeat(const std::string& item, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
    return text;
}

// A rule object whose address list holds 130 entries, two beyond the bound.
std::string RuleWithLongList() {
    return R"({"Action":1,"Direction":2,"Ethernet":2048,"Protocol":6,"Macs":[],"IPs":[)" +
           Repeat(R"({"ipv4AddrLow":"10.0.0.1","ipv4AddrHigh":"10.0.0.2"})", 130) +
           R"(],"Ports":[],"Payloads":[],"DomainsList":[]})";
}

struct Read {
    int32_t result = 0;
    RuleArray rules;
    vex::json::RuleDocumentCuts cuts;
    std::vector<std::string> messages;
};

void ExpectSameReading(const std::string& text) {
    Read byDocument;
    Read streamed;
    {
        vextest::LogCapture log;
        byDocument.result = vex::json::RulesFromJsonTextByDocument(text.c_str(), &byDocument.rules, &byDocument.cuts);
        byDocument.messages = vextest::MessageList(log.Text());
    }
    {
        vextest::LogCapture log;
        streamed.result = vex::RulesFromJsonText(text.c_str(), &streamed.rules, &streamed.cuts);
        streamed.messages = vextest::MessageList(log.Text());
    }
    EXPECT_EQ(byDocument.result, streamed.result);
    EXPECT_EQ(byDocument.messages, streamed.messages);
    EXPECT_EQ(byDocument.cuts.SkippedRules, streamed.cuts.SkippedRules);
    EXPECT_EQ(byDocument.cuts.SkippedModules, streamed.cuts.SkippedModules);
    EXPECT_EQ(byDocument.cuts.OversizedRules, streamed.cuts.OversizedRules);
    EXPECT_EQ(byDocument.cuts.SkippedEnvelopeEntries, streamed.cuts.SkippedEnvelopeEntries);
    EXPECT_EQ(byDocument.rules.Version, streamed.rules.Version);
    EXPECT_EQ(byDocument.rules.Reserved[0], streamed.rules.Reserved[0]);
    EXPECT_EQ(byDocument.rules.Reserved[1], streamed.rules.Reserved[1]);
    ASSERT_EQ(byDocument.rules.Rules.size(), streamed.rules.Rules.size());
    for (size_t i = 0; i < streamed.rules.Rules.size(); ++i) {
        SCOPED_TRACE(i);
        vextest::ExpectSameRule(*byDocument.rules.Rules[i], *streamed.rules.Rules[i]);
    }
}

TEST(JsonStream, ReadsAsTheDocumentReaderDid) {
    const std::string open = OpenRules(1, 2);
    const std::string rule = open.substr(open.find("\"Rules\":[") + 9);  // one written rule object
    const std::string longList = RuleWithLongList();
    std::string manyRules;
    for (int i = 0; i < 300; ++i)
        manyRules += std::string(i ? "," : "") + R"({"Action":1,"MID":)" +
                     (i % 7 == 0 ? "\"3\"" : i % 5 == 0 ? "-4" : i % 3 == 0 ? "[9]" : std::to_string(i % 260)) + "}";
    const std::string cases[] = {
        // Texts that are no rule document.
        "", " ", "{", "[]", "null", "{}", "{\"root\":1}", "\xEF\xBB\xBF{}",
        R"({"root":{"NetFilterCtrl":[]}})",
        R"({"root":{"NetFilterCtrl":{"Call":7}}})",
        R"({"root":[],"root":{"NetFilterCtrl":{"Call":{"Version":2,"Rules":[]}}}})",
        R"({"root":{"NetFilterCtrl":{"Call":{"Version":2,"Rules":[]}}},"root":[]})",
        R"({"root":{"NetFilterCtrl":{"Call":{"Version":2,"Rules":[]},"Call":1}}})",
        // "Version" and "Rules".
        Command(R"({"Rules":[]})"), Command(R"({"Version":"2","Rules":[]})"), Command(R"({"Version":-2,"Rules":[]})"),
        Command(R"({"Version":18446744073709551615,"Rules":[]})"), Command(R"({"Version":2.0,"Rules":[]})"),
        Command(R"({"Version":null,"Version":2,"Rules":[]})"), Command(R"({"Version":2})"),
        Command(R"({"Version":2,"Rules":{}})"), Command(R"({"Version":3,"Rules":[],"Rules":[{}]})"),
        // Rule objects.
        Command(R"({"Version":2,"Rules":[1,null,[],"x",true,1.5,{}]})"),
        Command(R"({"Version":2,"Rules":[)" + rule + "," + rule + "]}"),
        Command(R"({"Version":2,"Rules":[)" + rule + "," + rule.substr(0, rule.size() - 5) + "]}"),
        Command(R"({"Version":2,"Rules":[{"Action":null,"Action":1,"Direction":2,"Ethernet":3,"Protocol":4,)"
                R"("Macs":[],"IPs":[],"Ports":[],"Payloads":[],"DomainsList":[]}]})"),
        Command(R"({"Version":2,"Rules":[{"Action":65538,"Direction":2,"Ethernet":3,"Protocol":4,"x":[[{}]],)"
                R"("Macs":[1,{"Ip":1}],"IPs":[],"Ports":[],"Payloads":[],"DomainsList":[]}]})"),
        Command(R"({"Version":2,"Rules":[{"Action":1,"Direction":-2,"Ethernet":3,"Protocol":4}]})"),
        Command(R"({"Version":2,"Rules":[{"Action":1,"Direction":2,"Ethernet":3,"Protocol":4,"liFlow":1e2}]})"),
        Command(R"({"Version":2,"Rules":[{"Action":1,"Direction":2,"Ethernet":3,"Protocol":4,"Macs":{},)"
                R"("IPs":[],"Ports":[],"Payloads":[],"DomainsList":[]}]})"),
        Command(R"({"Version":2,"Rules":[{"Action":1,"Direction":2,"Ethernet":3,"Protocol":4,"Macs":[],)"
                R"("IPs":[{"ipv4AddrLow":"10.0.0.1","ipv4AddrHigh":"a very long text that is no address at all"}],)"
                R"("Ports":[],"Payloads":[],"DomainsList":[]}]})"),
        Command(R"({"Version":2,"Rules":[{"Action":1,"Direction":2,"Ethernet":3,"Protocol":4,"Macs":[],"IPs":[],)"
                R"("Ports":[{"localPortLow":1,"localPortHigh":65537}],"Payloads":[{"Offset":-1,"Depth":2,)"
                R"("Ctrl":3,"Calc":4,"Size":17}],"DomainsList":[{"Name":7}]}]})"),
        Command(R"({"Version":2,"Rules":[{"Action":1,"Direction":2,"Ethernet":3,"Protocol":4,"Macs":[],"IPs":[],)"
                R"("Ports":[],"Payloads":[],"DomainsList":[{"Name":"a\u0000b"},{"Name":"h\u00f6st"}],)"
                R"("Logs":[{"Ethernet":1}]}]})"),
        // Bounds: a list beyond 128 entries drops its rule; rules beyond the
        // 255th are skipped with their modules noted; an envelope object of
        // too many keys; a text that breaks off after all that.
        Command(R"({"Version":2,"Rules":[{},)" + longList + "," + longList + ",{}]})"),
        Command(R"({"Version":2,"Rules":[)" + manyRules + "]}"),
        Command(R"({"Version":2,"Rules":[)" + manyRules + "]," + Repeat("\"k\":1", 140) + "}"),
        Command(R"({"Version":2,"Rules":[)" + manyRules + "]").substr(0, 4000),
        // A second "Rules" is bounded as any other container.
        Command(R"({"Version":2,"Rules":[{},{},{}],"Rules":[{},)" + longList + "]}"),
        Command(R"({"Version":2,"Rules":[{}],"Rules":[)" + manyRules + "]}"),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 200));
        ExpectSameReading(text);
    }
}

// Only the first "Rules" of the first "Call" (of the first "NetFilterCtrl"
// of the first "root") is read: what a later member of the same name holds
// neither drops a rule of the first nor leaves a module out.
TEST(JsonStream, ASecondRulesArrayDoesNotCountAgainstTheFirst) {
    const std::string open = OpenRules(3, 2);
    const std::string rules = open.substr(open.find("\"Rules\":[") + 9);  // three written rule objects
    const std::string longList = RuleWithLongList();
    const std::string manyRules = Repeat(R"({"Action":1,"MID":9})", 300);
    RuleArray expected;
    vextest::FillSampleRules(&expected, 3, 2);
    const std::string first = R"({"Version":2,"Rules":[)" + rules + "]";
    const std::string texts[] = {
        Command(first + R"(,"Rules":[{},)" + longList + "]}"),
        Command(first + R"(,"Rules":[)" + manyRules + "]}"),
        // A second "Call" of the same "NetFilterCtrl".
        R"({"root":{"NetFilterCtrl":{"Version":2,"Call":)" + first + R"(},"Call":{"Version":2,"Rules":[)" +
            manyRules + "," + longList + "]}}}}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(text.size() - 120));
        for (bool streamed : {false, true}) {
            SCOPED_TRACE(streamed ? "streamed" : "by document");
            RuleArray read;
            vex::json::RuleDocumentCuts cuts;
            const int32_t result = streamed ? vex::RulesFromJsonText(text.c_str(), &read, &cuts)
                                            : vex::json::RulesFromJsonTextByDocument(text.c_str(), &read, &cuts);
            EXPECT_EQ(0, result);
            EXPECT_EQ(0u, cuts.SkippedRules);
            EXPECT_TRUE(cuts.SkippedModules.empty());
            EXPECT_TRUE(cuts.OversizedRules.empty());
            ASSERT_EQ(3u, read.Rules.size());
            for (size_t i = 0; i < 3; ++i) vextest::ExpectSameRule(*expected.Rules[i], *read.Rules[i]);
        }
    }
}

void Reverse(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator) {
    if (value.IsArray()) {
        for (auto& element : value.GetArray()) Reverse(element, allocator);
    } else if (value.IsObject()) {
        rapidjson::Value reversed(rapidjson::kObjectType);
        for (auto member = value.MemberEnd(); member != value.MemberBegin();) {
            --member;
            Reverse(member->value, allocator);
            reversed.AddMember(member->name, member->value, allocator);
        }
        value = reversed;
    }
}

TEST(JsonStream, ReadsWrittenRuleSetsAsTheDocumentReaderDid) {
    for (uint32_t entries : {0u, 1u, 5u, 16u}) {
        RuleArray array;
        vextest::FillSampleRules(&array, 12, entries);
        array.Version = 7;
        std::string text;
        ASSERT_EQ(0, vex::RulesToJsonText(&array, &text));
        SCOPED_TRACE(entries);
        ExpectSameReading(text);
        // Every member of every object in reverse order: found by name.
        rapidjson::Document document;
        document.Parse(text.c_str());
        Reverse(document, document.GetAllocator());
        rapidjson::StringBuffer reversed;
        vex::JsonWriter writer(reversed);
        document.Accept(writer);
        ExpectSameReading(reversed.GetString());
    }
}

}  // namespace
