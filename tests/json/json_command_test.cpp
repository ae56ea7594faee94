// The nf sdk command document: exact envelope, round trip of a rule set,
// envelope errors, and bad or hostile texts.
#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "json/json_parse.h"
#include "json/json_rules.h"
#include "json_test_util.h"
#include "rule_samples.h"
#include "rules/filter_rule.h"
#include "support/test_env.h"

namespace {

using vex::FilterRule;
using vex::RuleArray;
using vextest::CountNumbered;
using vextest::CountPlain;
using vextest::MessageList;
using Messages = std::vector<std::string>;

// Wraps the text of a "Call" value in the envelope that the reader expects. The text goes in as it
// stands, so it has to be a complete JSON value; the three closing braces end "NetFilterCtrl",
// "root" and the document itself.
std::string Command(const std::string& call) {
    return R"({"root":{"NetFilterCtrl":{"Version":2,"Call":)" + call + "}}}";
}

TEST(JsonCommand, EmptySetIsTheBareEnvelope) {
    RuleArray array;
    vex::InitRuleArray(&array);
    // The old content makes a writer that appends to its output, or leaves it alone, fail the
    // exact comparison.
    std::string text = "stale";
    ASSERT_EQ(0, vex::RulesToJsonText(&array, &text));
    EXPECT_EQ(R"({"root":{"NetFilterCtrl":{"Version":2,"Call":{"Version":2,"Rules":[]}}}})", text);

    RuleArray back;
    EXPECT_EQ(0, vex::RulesFromJsonText(text.c_str(), &back));
    EXPECT_EQ(2u, back.Version);
    EXPECT_TRUE(back.Rules.empty());
}

TEST(JsonCommand, RoundTripOfARuleSet) {
    RuleArray array;
    vextest::FillSampleRules(&array, 4, 3);
    // A version cut to 32 bits would come back as 2, the usual value, and look right; 0x100000002
    // makes such a cut visible.
    array.Version = 0x100000002ull;  // the whole 64 bits travel
    array.Rules.insert(array.Rules.begin() + 1, nullptr);  // a missing rule is not written
    std::string text;
    ASSERT_EQ(0, vex::RulesToJsonText(&array, &text));
    // Compact: RapidJSON's own writer gives the same text back.
    vex::json::Document document;
    // Parse reads from a copy of the characters and leaves the text alone, which the comparison
    // with the compact form below needs.
    document.Parse(text.c_str());
    rapidjson::StringBuffer compact;
    rapidjson::Writer<rapidjson::StringBuffer> writer(compact);
    document.Accept(writer);
    EXPECT_EQ(std::string(compact.GetString(), compact.GetSize()), text);

    RuleArray back;
    // Filled beforehand so that the zeros checked below must come from the read and not from the
    // initial state of the array.
    back.Reserved[0] = back.Reserved[1] = 7;
    ASSERT_EQ(0, vex::RulesFromJsonText(text.c_str(), &back));
    EXPECT_EQ(array.Version, back.Version);
    EXPECT_EQ(0u, back.Reserved[0]);
    EXPECT_EQ(0u, back.Reserved[1]);
    ASSERT_EQ(4u, back.Rules.size());
    // The null put in at index 1 moved the later rules up by one, so the four rules read back
    // stand for indexes 0, 2, 3 and 4 of the source.
    const FilterRule* expected[] = {array.Rules[0], array.Rules[2], array.Rules[3], array.Rules[4]};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        vextest::ExpectSameRule(*expected[i], *back.Rules[i]);
    }
}

TEST(JsonCommand, RulesAreAppended) {
    RuleArray array;
    vextest::FillSampleRules(&array, 2, 1);
    std::string text;
    ASSERT_EQ(0, vex::RulesToJsonText(&array, &text));
    RuleArray out;
    // A rule that is there before the read. Its Action is 0x8001 + 9 = 0x800A, which tells it
    // apart at index 0; the two rules read then take indexes 1 and 2, so index 2 is compared with
    // the second source rule.
    out.Rules.push_back(vextest::SampleRule(9, 0));
    ASSERT_EQ(0, vex::RulesFromJsonText(text.c_str(), &out));
    ASSERT_EQ(3u, out.Rules.size());
    EXPECT_EQ(0x8001 + 9, out.Rules[0]->Action);
    vextest::ExpectSameRule(*array.Rules[1], *out.Rules[2]);
}

TEST(JsonCommand, MissingArguments) {
    vextest::LogCapture log;
    std::string text = "stale";
    EXPECT_EQ(VEX_E_INVALIDARG, vex::RulesToJsonText(nullptr, &text));
    // The output is emptied even when the call is refused for a null rule array, so a caller that
    // ignores the result does not go on with an earlier text.
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(VEX_E_INVALIDARG, vex::FilterRuleToJson(FilterRule(), nullptr));

    RuleArray out;
    EXPECT_EQ(VEX_E_INVALIDARG, vex::RulesFromJsonText(nullptr, &out));
    EXPECT_EQ(VEX_E_INVALIDARG, vex::RulesFromJsonText("{}", nullptr));
    // The log is counted here, before the two ParseNfSdkCommand calls, so only the messages of the
    // four calls above are in the sum.
    EXPECT_EQ(2u, CountNumbered(log.Text(), "invalid parameter error\n"));

    vex::json::Document document;
    EXPECT_EQ(VEX_E_INVALIDARG, vex::ParseNfSdkCommand(nullptr, document));
    EXPECT_EQ(VEX_E_INVALIDARG, vex::ParseNfSdkCommand("", document));
}

TEST(JsonCommand, EmptyTextFailsWithoutEnvelopeMessage) {
    vextest::LogCapture log;
    RuleArray out;
    EXPECT_EQ(VEX_E_INVALIDARG, vex::RulesFromJsonText("", &out));
    // The list is compared whole: this one message and no other. Its spelling is part of what is
    // expected, so a change of wording in the library has to be made here as well.
    EXPECT_EQ(Messages{"35:%u ger rules form json error"}, MessageList(log.Text()));
}

// A text with a broken envelope and the message of the level at which it breaks. The message has
// to end with a line end, because the test takes the last character off before it compares.
struct EnvelopeCase {
    const char* text;
    const char* message;
};

// The levels are checked from the outside in and the first bad one is reported. For example,
// {"root":{"NetFilterCtrl":{"Version":2}}} passes the first two levels and fails at "Call". A text
// that does not parse at all is reported as an error of 'root', like a root of the wrong type.
TEST(JsonCommand, EnvelopeErrorsInOrder) {
    const EnvelopeCase cases[] = {
        {"not json", "json format 'root' error\n"},
        {"{\"root\":{}} trailing", "json format 'root' error\n"},
        {"{\"root\":", "json format 'root' error\n"},
        {"[]", "json format 'root' error\n"},
        {"42", "json format 'root' error\n"},
        {"{\"Root\":{}}", "json format 'root' error\n"},
        {"{\"root\":[]}", "json format 'root' error\n"},
        {"{\"root\":{\"NetFilterCtrl\":[]}}", "json format ['root']['NetFilterCtrl'] error\n"},
        {"{\"root\":{\"NetFilterCtrl\":null}}", "json format ['root']['NetFilterCtrl'] error\n"},
        {"{\"root\":{\"NetFilterCtrl\":{\"Version\":2}}}",
         "json format ['root']['NetFilterCtrl']['Call'] error\n"},
        {"{\"root\":{\"NetFilterCtrl\":{\"Call\":\"x\"}}}",
         "json format ['root']['NetFilterCtrl']['Call'] error\n"},
    };
    for (const EnvelopeCase& c : cases) {
        SCOPED_TRACE(c.text);
        vextest::LogCapture log;
        RuleArray out;
        EXPECT_EQ(VEX_E_INVALIDARG, vex::RulesFromJsonText(c.text, &out));
        EXPECT_TRUE(out.Rules.empty());
        std::string envelope = c.message;
        envelope.pop_back();  // the line end
        // One failure is logged once by each layer it passes, innermost first: the envelope check,
        // the parse of the command, then the read of the rules. Both the order and the number of
        // messages are checked.
        const Messages expected = {"35:%u " + envelope,
                                   "25:%u invalid json command error",
                                   "35:%u ger rules form json error"};
        EXPECT_EQ(expected, MessageList(log.Text()));
    }
}

TEST(JsonCommand, DocumentAndCallReadersCheckTheirInput) {
    vex::json::Document document;
    // Parsed by RapidJSON directly, since ParseNfSdkCommand would refuse this envelope and the
    // document would not get as far as the function under test.
    document.Parse(R"({"root":{"NetFilterCtrl":[]}})");
    {
        vextest::LogCapture log;
        RuleArray out;
        EXPECT_EQ(VEX_E_INVALIDARG, vex::RulesFromNfSdkCommand(document, &out));
        const Messages expected = {"35:%u json format ['root']['NetFilterCtrl'] error",
                                   "25:%u invalid nf sdk command error"};
        EXPECT_EQ(expected, MessageList(log.Text()));
    }
    {
        vextest::LogCapture log;
        // The document still has the bad envelope, yet only the parameter error is logged: the
        // null output is refused before the envelope is looked at.
        EXPECT_EQ(VEX_E_INVALIDARG, vex::RulesFromNfSdkCommand(document, nullptr));
        vex::json::Value call(rapidjson::kObjectType);
        EXPECT_EQ(VEX_E_INVALIDARG, vex::RulesFromCall(call, nullptr));
        const Messages expected = {"35:%u invalid parameter error",
                                   "35:%u invalid parameter error"};
        EXPECT_EQ(expected, MessageList(log.Text()));
    }
}

// A caller may use one document for several commands. After a failure it has to be null, or the
// rules of the command before could be taken for those of the failed one.
TEST(JsonCommand, FailedParseDoesNotKeepAnEarlierDocument) {
    const char* const failing[] = {"{broken", "", nullptr};
    for (const char* text : failing) {
        // A std::string must not be built from a null pointer, so the case without a text gets a
        // label of its own.
        SCOPED_TRACE(text ? std::string("\"") + text + "\"" : std::string("no text"));
        vex::json::Document document;
        ASSERT_EQ(0, vex::ParseNfSdkCommand(Command(R"({"Version":2,"Rules":[]})").c_str(), document));
        // Makes sure that there is an earlier document to lose; otherwise the null check below
        // would hold without the failed parse clearing anything.
        ASSERT_TRUE(document.IsObject());
        EXPECT_EQ(VEX_E_INVALIDARG, vex::ParseNfSdkCommand(text, document));
        EXPECT_TRUE(document.IsNull());
    }
}

// Unknown members such as "x" and "junk" are passed over, and of two members with one name the
// first is taken: the second "root" is an array and would fail the envelope check if it were used.
TEST(JsonCommand, EnvelopeIsFoundByNameInAnyOrder) {
    RuleArray out;
    const char* text =
        R"( {"x":[1,2],"root":{"NetFilterCtrl":{"Call":{"Rules":[],"junk":{},"Version":5}}},)"
        R"("root":[]} )";
    EXPECT_EQ(0, vex::RulesFromJsonText(text, &out));
    EXPECT_EQ(5u, out.Version);  // no NetFilterCtrl.Version needed
}

TEST(JsonCommand, CallVersionIsTakenAsIs) {
    RuleArray out;
    EXPECT_EQ(0, vex::RulesFromJsonText(Command(R"({"Version":3,"Rules":[]})").c_str(), &out));
    // The envelope made by Command has Version 2 at its own level, so the 3 can only come from the
    // "Call" object.
    EXPECT_EQ(3u, out.Version);
}

struct CallCase {
    const char* call;
    uint64_t version;  // of the output afterwards
};

// "Version" is read before "Rules", which shows in what a failed call leaves behind: 0 when the
// version is unusable, 2 when only the rules are missing or no array. The number 2.0 is refused
// because RapidJSON keeps it as a double, not as an integer.
TEST(JsonCommand, CallWithoutVersionOrRulesFails) {
    const CallCase cases[] = {
        {R"({"Rules":[]})", 0},
        {R"({"Version":-1,"Rules":[]})", 0},
        {R"({"Version":"2","Rules":[]})", 0},
        {R"({"Version":2.0,"Rules":[]})", 0},
        {R"({"Version":2})", 2},
        {R"({"Version":2,"Rules":{}})", 2},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.call);
        vextest::LogCapture log;
        RuleArray out;
        EXPECT_EQ(VEX_E_INVALIDARG, vex::RulesFromJsonText(Command(c.call).c_str(), &out));
        EXPECT_EQ(c.version, out.Version);
        EXPECT_TRUE(out.Rules.empty());
        const Messages expected = {"35:%u invalid parameter error",
                                   "35:%u load filter rules error",
                                   "35:%u ger rules form json error"};
        EXPECT_EQ(expected, MessageList(log.Text()));
    }
}

// A rule not read whole is dropped with its index and field; the others
// stay, and the result says that rules were dropped.
TEST(JsonCommand, ARuleNotReadWholeIsDroppedAndTheResultSaysSo) {
    RuleArray good;
    vextest::FillSampleRules(&good, 2, 2);
    std::string text;
    ASSERT_EQ(0, vex::RulesToJsonText(&good, &text));
    // The end of a written document: the bracket closes "Rules", and the four braces close "Call",
    // "NetFilterCtrl", "root" and the document. Text put in just before it becomes further
    // elements of "Rules", which is why the inserted text starts with a comma.
    const std::string tail = "]}}}}";
    // Stops the test if the writer's layout changes, because the insertion below would then land
    // in the wrong place.
    ASSERT_EQ(tail, text.substr(text.size() - tail.size()));
    // A third rule that lacks "Action", a fourth whose address is a typo.
    text.insert(text.size() - tail.size(),
                R"(,{"Direction":2,"Macs":[]},{"Action":1,"Direction":2,"Ethernet":2048,"Protocol":6,)"
                R"("Macs":[],"IPs":[{"ipv4AddrLow":"10.1.2.3","ipv4AddrHihg":"10.1.2.9"}],"Ports":[],)"
                R"("Payloads":[],"DomainsList":[]})");

    vextest::LogCapture log;
    RuleArray out;
    EXPECT_EQ(VEX_S_DROPPED, vex::RulesFromJsonText(text.c_str(), &out));
    ASSERT_EQ(2u, out.Rules.size());
    vextest::ExpectSameRule(*good.Rules[0], *out.Rules[0]);
    vextest::ExpectSameRule(*good.Rules[1], *out.Rules[1]);
    // Each dropped rule logs its messages from the inside out and ends with the line that gives
    // index and field. The address error passes one layer more, the list of addresses, and so has
    // one more line than the missing action.
    const Messages expected = {"35:%u action of filter rule is error",
                               "35:get filter rule from xml error",
                               "35:%u filter rule 2 dropped: Action: missing",
                               "35:%u ip address high field is error",
                               "35:%u ips fields error",
                               "35:get filter rule from xml error",
                               "35:%u filter rule 3 dropped: IPs[0].ipv4AddrHigh: missing"};
    EXPECT_EQ(expected, MessageList(log.Text()));

    // The same through the call object, with the reasons listed.
    vex::json::Document document;
    ASSERT_EQ(0, vex::ParseNfSdkCommand(text.c_str(), document));
    RuleArray again;
    std::vector<vex::JsonRuleDrop> dropped;
    EXPECT_EQ(VEX_S_DROPPED,
              vex::RulesFromCall(document["root"]["NetFilterCtrl"]["Call"], &again, &dropped));
    EXPECT_EQ(2u, again.Rules.size());
    ASSERT_EQ(2u, dropped.size());
    // The index is the position in the document's array, counted from 0, and not a position in the
    // output, which holds only the two good rules.
    EXPECT_EQ(2u, dropped[0].index);
    EXPECT_EQ("Action: missing", dropped[0].problem.Text());
    EXPECT_EQ(3u, dropped[1].index);
    EXPECT_EQ("IPs[0].ipv4AddrHigh", dropped[1].problem.field);
}

// The list itself is an array, so the call goes through, and each of its four elements is dropped.
// None may leave a null entry in the output, hence the check for size 0.
TEST(JsonCommand, RuleElementsThatAreNoObjectsAreDropped) {
    RuleArray out;
    EXPECT_EQ(VEX_S_DROPPED,
              vex::RulesFromJsonText(Command(R"({"Version":2,"Rules":[1,null,[],"x"]})").c_str(), &out));
    EXPECT_EQ(0u, out.Rules.size());
}

// Every rule set the writer writes loads whole (result 0, nothing dropped):
// the cache files' own documents are never affected by the strict reader.
TEST(JsonCommand, DocumentsOfTheWriterLoadWhole) {
    for (size_t rules : {1u, 7u, 40u}) {
        RuleArray written;
        vextest::FillSampleRules(&written, rules, 3);
        std::string text;
        ASSERT_EQ(0, vex::RulesToJsonText(&written, &text));
        // The capture starts after the writing, so the empty log checked below speaks for the
        // reader alone.
        vextest::LogCapture log;
        RuleArray back;
        ASSERT_EQ(0, vex::RulesFromJsonText(text.c_str(), &back));
        ASSERT_EQ(written.Rules.size(), back.Rules.size());
        for (size_t i = 0; i < back.Rules.size(); ++i) vextest::ExpectSameRule(*written.Rules[i], *back.Rules[i]);
        EXPECT_EQ("", log.Text());
    }
}

// Builds depth openings, the inner text and depth closings. The longest pair used here, {"a": with
// its closing brace, takes 6 characters, so the reservation covers nearly the whole text; the
// string would still grow for a longer pair.
std::string Nested(size_t depth, const char* open, const char* inner, const char* close) {
    std::string text;
    text.reserve(depth * 6);
    for (size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// Deep nesting cannot exhaust the stack, nor cost memory in proportion to
// the text: the document is refused at the first level past 64, counted
// from its root (the envelope and "Rules" are five of them).
TEST(JsonCommand, DeepNestingIsRefusedAtTheFirstLevelPastTheBound) {
    // The two cases at the edge differ by one array. The document, "root", "NetFilterCtrl", "Call"
    // and "Rules" are 5 levels: 5 + 59 = 64 is accepted, and the element is then dropped for being
    // no object, while 5 + 60 = 65 refuses the whole document.
    struct Case {
        const char* name;
        std::string text;
        int32_t result;
    } cases[] = {
        {"a rule element of 59 arrays: 64 levels", Command(R"({"Version":2,"Rules":[)" + Nested(59, "[", "", "]") + "]}"),
         VEX_S_DROPPED},
        {"a rule element of 60 arrays", Command(R"({"Version":2,"Rules":[)" + Nested(60, "[", "", "]") + "]}"),
         VEX_E_INVALIDARG},
        {"100000 arrays as a rule element",
         Command(R"({"Version":2,"Rules":[)" + Nested(100000, "[", "", "]") + "]}"), VEX_E_INVALIDARG},
        {"100000 objects in place of a rule's list",
         Command(R"({"Version":2,"Rules":[{"Macs":)" + Nested(100000, "{\"a\":", "0", "}") + "}]}"),
         VEX_E_INVALIDARG},
        {"100000 arrays, unterminated", std::string(100000, '['), VEX_E_INVALIDARG},
    };
    for (const Case& c : cases) {
        RuleArray out;
        vextest::LogCapture log;
        EXPECT_EQ(c.result, vex::RulesFromJsonText(c.text.c_str(), &out)) << c.name;
        EXPECT_EQ(0u, out.Rules.size()) << c.name;
        // Compares two truths, so it checks both directions: a refused text must name the depth as
        // its reason, and the text of exactly 64 levels must not. The unterminated text is thus
        // refused for its depth, before its missing end is met.
        EXPECT_EQ(c.result == VEX_E_INVALIDARG, log.Contains("nested deeper than 64 levels")) << c.name;
    }
}

// Lines and columns count from 1. In the second case the third line is two spaces, {}, a space and
// {}, so the second object starts at column 6. For depth, the column is the one after the bracket
// that goes too far: the 65th bracket gives 66, however many follow.
TEST(JsonParse, BoundedParseSaysWhereAndWhy) {
    struct Case {
        std::string text;
        bool parses;
        size_t line, column;
        std::string message;
    };
    // The text with a zero byte is built with an explicit length, since a plain literal would end
    // at that zero. The zero is the fourth character, after [1], hence column 4.
    const Case cases[] = {
        {"[1, 2]", true, 0, 0, ""},
        {"[\n  {},\n  {} {}\n]", false, 3, 6, "Missing a comma or ']' after an array element."},
        {"{\"a\": }", false, 1, 7, "Invalid value."},
        {std::string(64, '[') + std::string(64, ']'), true, 0, 0, ""},
        {std::string(65, '[') + std::string(65, ']'), false, 1, 66, "nested deeper than 64 levels"},
        {std::string(200000, '['), false, 1, 66, "nested deeper than 64 levels"},
        // The length counts, not a terminating zero.
        {std::string("[1]\0garbage", 12), false, 1, 4, "a zero byte inside the text"},
    };
    for (const Case& c : cases) {
        vex::json::Document document;
        vex::json::ParseFailure failure;
        EXPECT_EQ(c.parses, vex::json::ParseBounded(c.text.data(), c.text.size(), &document, &failure))
            << c.text.substr(0, 40);
        // A text that parses has no failure to compare; the zeros and the empty message in its row
        // are only fillers.
        if (c.parses) continue;
        EXPECT_TRUE(document.IsNull());
        EXPECT_EQ(c.line, failure.line) << c.text.substr(0, 40);
        EXPECT_EQ(c.column, failure.column) << c.text.substr(0, 40);
        // Looks for the message as a part of the reported one, so the parser may add words around
        // it.
        EXPECT_NE(std::string::npos, failure.message.find(c.message)) << failure.message;
    }
}

// Only the entries of a root array count, and the parse stops at the first
// one beyond the bound.
TEST(JsonParse, ARootArrayBoundStopsAtTheEntryAfterIt) {
    struct Case {
        std::string text;
        bool parses;
        size_t column;
    };
    // The column is where the fourth entry starts. In [1,2,3,4,5] that is the 4 at column 8; in
    // the third text it is the bracket of the inner array at column 12. An inner array counts as
    // one entry whatever it holds, and the members of a root object do not count at all.
    const Case cases[] = {
        {"[1,2,3]", true, 0},
        {"[1,2,3,4,5]", false, 8},
        {"[[],{},\"x\",[1,2,3,4]]", false, 12},
        {"[[1,2,3,4]]", true, 0},
        {"{\"a\":[1,2,3,4],\"b\":1,\"c\":2,\"d\":3}", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        vex::json::Document document;
        vex::json::ParseFailure failure;
        // The last argument is the bound on entries, here 3.
        EXPECT_EQ(c.parses, vex::json::ParseBounded(c.text.data(), c.text.size(), &document, &failure, 3));
        if (c.parses) continue;
        EXPECT_TRUE(document.IsNull());
        EXPECT_EQ(failure.kind, vex::json::ParseFailure::Kind::kTooManyEntries);
        EXPECT_EQ(failure.message, "an array of more than 3 entries");
        EXPECT_EQ(failure.column, c.column);
    }
}

// Joins count copies of the item with commas and no brackets, ready to be put into a JSON array; a
// count of 0 gives an empty text.
std::string Repeat(const std::string& item, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
    return text;
}

// Only the first "Rules" of the first "Call" (of the first "NetFilterCtrl"
// of the first "root") is read: what a later member of the same name holds
// neither drops a rule of the first nor leaves a module out.
TEST(JsonCommand, ASecondRulesArrayDoesNotCountAgainstTheFirst) {
    RuleArray expected;
    vextest::FillSampleRules(&expected, 3, 2);
    std::string written;
    ASSERT_EQ(0, vex::RulesToJsonText(&expected, &written));
    // The 9 is the length of "Rules":[ with its quotes, so the position is that of the first rule
    // object.
    const size_t from = written.find("\"Rules\":[") + 9;
    // The 5 takes off the closing ]}}}} of the document, which leaves the rule objects with the
    // commas between them and no brackets.
    const std::string rules = written.substr(from, written.size() - 5 - from);  // three written rule objects
    // A rule object whose address list holds 130 entries, two beyond the bound.
    const std::string longList =
        R"({"Action":1,"Direction":2,"Ethernet":2048,"Protocol":6,"Macs":[],"IPs":[)" +
        Repeat(R"({"ipv4AddrLow":"10.0.0.1","ipv4AddrHigh":"10.0.0.2"})", 130) +
        R"(],"Ports":[],"Payloads":[],"DomainsList":[]})";
    const std::string manyRules = Repeat(R"({"Action":1,"MID":9})", 300);
    // Closes the "Rules" array but leaves the "Call" object open, so that each text below can add
    // a second "Rules" to it or close it and add a second "Call".
    const std::string first = R"({"Version":2,"Rules":[)" + rules + "]";
    const std::string texts[] = {
        Command(first + R"(,"Rules":[{},)" + longList + "]}"),
        Command(first + R"(,"Rules":[)" + manyRules + "]}"),
        // A second "Call" of the same "NetFilterCtrl".
        R"({"root":{"NetFilterCtrl":{"Version":2,"Call":)" + first + R"(},"Call":{"Version":2,"Rules":[)" +
            manyRules + "," + longList + "]}}}}",
    };
    for (const std::string& text : texts) {
        // The texts begin alike and differ near the end, so the end is what names the case. Each
        // is far longer than 120 characters, so the subtraction cannot wrap around.
        SCOPED_TRACE(text.substr(text.size() - 120));
        RuleArray read;
        vex::json::RuleDocumentCuts cuts;
        EXPECT_EQ(0, vex::RulesFromJsonText(text.c_str(), &read, &cuts));
        // The cuts are checked apart from the result, since the later members must leave no trace
        // there either.
        EXPECT_EQ(0u, cuts.SkippedRules);
        EXPECT_TRUE(cuts.SkippedModules.empty());
        EXPECT_TRUE(cuts.OversizedRules.empty());
        ASSERT_EQ(3u, read.Rules.size());
        for (size_t i = 0; i < 3; ++i) vextest::ExpectSameRule(*expected.Rules[i], *read.Rules[i]);
    }
}

// Turns round the members of each object at every depth, in place. Arrays keep the order of their
// elements, as the order of the rules is part of what is compared. The allocator has to be the
// document's own, because the rebuilt objects stay in the document.
void Reverse(vex::json::Value& value, vex::json::Document::AllocatorType& allocator) {
    if (value.IsArray()) {
        for (auto& element : value.GetArray()) Reverse(element, allocator);
    } else if (value.IsObject()) {
        vex::json::Value reversed(rapidjson::kObjectType);
        // Walks from the last member to the first: a, b, c is added as c, b, a. The iterators stay
        // valid, since the old object only has its names and values moved out and loses no member.
        for (auto member = value.MemberEnd(); member != value.MemberBegin();) {
            --member;
            // Has to come before AddMember, which moves the value away and leaves a null here;
            // reversing it afterwards would do nothing.
            Reverse(member->value, allocator);
            reversed.AddMember(member->name, member->value, allocator);
        }
        // RapidJSON assignment moves: the value takes over the rebuilt object, and nothing is
        // copied.
        value = reversed;
    }
}

// Members are found by name at every level: a written set with every
// member of every object in reverse order reads back as written.
TEST(JsonCommand, MembersInReverseOrderReadAsWritten) {
    // The entry counts cover empty lists, a single entry and lists of 16.
    for (uint32_t entries : {0u, 1u, 16u}) {
        SCOPED_TRACE(entries);
        RuleArray array;
        vextest::FillSampleRules(&array, 12, entries);
        array.Version = 7;
        std::string text;
        ASSERT_EQ(0, vex::RulesToJsonText(&array, &text));
        vex::json::Document document;
        document.Parse(text.c_str());
        Reverse(document, document.GetAllocator());
        rapidjson::StringBuffer reversed;
        rapidjson::Writer<rapidjson::StringBuffer> writer(reversed);
        document.Accept(writer);
        // Makes sure that the order did change; otherwise the read below would only repeat the
        // plain round trip.
        ASSERT_NE(text, reversed.GetString());
        RuleArray back;
        ASSERT_EQ(0, vex::RulesFromJsonText(reversed.GetString(), &back));
        EXPECT_EQ(7u, back.Version);
        ASSERT_EQ(array.Rules.size(), back.Rules.size());
        for (size_t i = 0; i < back.Rules.size(); ++i) vextest::ExpectSameRule(*array.Rules[i], *back.Rules[i]);
    }
}

}  // namespace

// RulesToJsonText writes its text itself; RapidJSON's writer, writing the
// document of that text, must give the same bytes back: escapes, numbers at
// their extremes, non-ASCII and non-BMP names, a path without its
// terminating zero, a payload size above 16.  Each rule's own text
// (FilterRuleToJson) is its part of the document.
TEST(JsonCommand, OwnTextIsWhatRapidJsonWrites) {
    RuleArray array;
    vextest::FillSampleRules(&array, 6, 4);
    array.Version = 0xFFFFFFFFFFFFFFFFull;
    // The extremes go into one rule among ordinary ones. The samples have 4 entries in each list,
    // so the indexes 0 and 1 used below exist.
    FilterRule* odd = array.Rules[1];
    odd->Action = 0xFFFF;
    odd->ID = 0xFFFFFFFFu;
    odd->liFlow = 0xFFFFFFFFFFFFFFFFull;
    // The space after \x7f ends the hexadecimal escape; without it the letter e would be read as
    // one more digit.
    odd->DomainsList = {u"quote\" back\\slash \x01\x1f\b\t\n\f\r\x7f end", u"\U0001F600.\u4f8b\u5b50",
                        u"", std::u16string(300, u'\u00e9')};
    odd->Macs[0].Record.Type = -128;
    odd->Payloads[0].Record.Offset = -32768;
    odd->Payloads[0].Record.Ctrl = -1;
    // The size in the text differs from the one in the rule, which does not disturb the test: text
    // is compared with text, and the rules are not read back.
    odd->Payloads[1].Record.Size = 200;  // written as 16, with a message
    // With every unit filled, the writer has to stop at the end of the array, as there is no zero
    // to stop at.
    for (char16_t& unit : odd->Logs[0].path) unit = u'\u4f8b';  // no terminating zero
    odd->Logs[1].Time = 0xFFFFFFFFFFFFFFFFull;
    odd->Logs[1].SrcIP = 0xFFFFFFFFu;
    array.Rules[3]->Macs.clear();  // empty lists
    array.Rules[3]->Logs.clear();
    std::string own;
    ASSERT_EQ(0, vex::RulesToJsonText(&array, &own));
    vex::json::Document document;
    document.Parse(own.c_str(), own.size());
    ASSERT_FALSE(document.HasParseError());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    // Builds the string with its length, so that the comparison covers every byte.
    EXPECT_EQ(std::string(buffer.GetString(), buffer.GetSize()), own);
    std::string rules;
    for (const FilterRule* rule : array.Rules) {
        std::string text;
        ASSERT_EQ(0, vex::FilterRuleToJson(*rule, &text));
        rules += (rules.empty() ? "" : ",") + text;
    }
    // Looks for the joined rule texts as one unbroken piece between the brackets of "Rules", so
    // order, commas and each rule's text have to agree with the document.
    EXPECT_NE(own.find("\"Rules\":[" + rules + "]}"), std::string::npos);
    EXPECT_NE(own.find(R"(quote\" back\\slash \u0001\u001F\b\t\n\f\r)"), std::string::npos);

    RuleArray empty;
    empty.Version = 2;
    std::string emptyText;
    ASSERT_EQ(0, vex::RulesToJsonText(&empty, &emptyText));
    EXPECT_EQ(R"({"root":{"NetFilterCtrl":{"Version":2,"Call":{"Version":2,"Rules":[]}}}})", emptyText);
}
