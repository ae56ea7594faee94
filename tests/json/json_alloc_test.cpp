// Parses of outside text under failing allocations: every allocation of a
// parse is made to fail in turn (RapidJSON's stack as it grows, its pool's
// chunks, the reader's own stack, the bounds' and the caller's memory).
// Each failure must end the parse with its failure and a null document,
// never a crash through a null pointer, and leave no block allocated.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "component/module_config.h"
#include "failing_allocations.h"
#include "json/json_parse.h"
#include "json/json_rules.h"
#include "json_test_util.h"
#include "rule_samples.h"
#include "rules/filter_rule.h"

namespace {

using vextest::gAllocationsLeft;
using vextest::LiveAllocations;

// Runs `call` with allocation `fail` failing (negative: none); true when
// that allocation was reached.
template <class Call>
bool WithFailure(long fail, Call call) {
    gAllocationsLeft.store(fail);
    call();
    const bool reached = fail >= 0 && gAllocationsLeft.load() < 0;
    gAllocationsLeft.store(-1);
    return reached;
}

// Fails each allocation of `run` in turn (run(fail) returns what
// WithFailure returned), until a run reaches none; `check` judges each run
// (whether its failure was reached).  Every run must give back every block
// it took.
template <class Run, class Check>
void EachAllocationFails(Run run, Check check) {
    // A first pass makes the first-use state of the host and of the loggers
    // that the failures write to; the second is judged.
    for (long fail = 0; fail < 100000 && run(fail); ++fail) {
    }
    long fail = 0;
    for (;; ++fail) {
        ASSERT_LT(fail, 100000);
        SCOPED_TRACE("allocation " + std::to_string(fail));
        const long live = LiveAllocations();
        const bool reached = run(fail);
        EXPECT_EQ(LiveAllocations(), live) << "blocks left";
        check(reached);
        if (!reached) break;
    }
    EXPECT_GT(fail, 5) << "the parse allocates, and each allocation failed once";
}

// A module configuration text whose document grows RapidJSON's stack and
// pool more than once and copies strings longer than the reader's stack.
std::string ConfigText() {
    std::string zeros;
    for (int i = 0; i < 300; ++i) zeros += i ? ",0" : "0";
    return R"([{"module_name":"super.module","module_id":5},{"module_name":"netoutmgr.module","module_id":7},)"
           R"({"module_name":"edr.module","module_id":6},{"module_name":"fw.module","module_id":1},)"
           R"({"module_name":"arp.module","module_id":2},{"module_name":"nd.module","module_id":3},)"
           R"({"module_name":"ips.module","module_id":4},{"module_name":"x.module","module_id":30,"list":[)" +
           zeros + R"(],"note":")" + std::string(2000, 'n') + R"("}])";
}

TEST(JsonUnderFailingAllocations, TheBoundedParseFailsWithItsReason) {
    const std::string text = ConfigText();
    bool parsed = false;
    vex::json::ParseFailure failure;
    bool documentNull = false;
    EachAllocationFails(
        [&](long fail) {
            vex::json::Document document;
            failure = vex::json::ParseFailure();
            const bool reached = WithFailure(fail, [&] {
                parsed = vex::json::ParseBounded(text.data(), text.size(), &document, &failure, 255);
            });
            documentNull = document.IsNull();
            return reached;
        },
        [&](bool reached) {
            if (!reached) {
                EXPECT_TRUE(parsed);
                return;
            }
            EXPECT_FALSE(parsed);
            EXPECT_TRUE(documentNull);
            EXPECT_EQ(failure.kind, vex::json::ParseFailure::Kind::kNoMemory);
            EXPECT_EQ(failure.message, "not enough memory for its document");
        });
}

TEST(JsonUnderFailingAllocations, TheRuleDocumentParseThrowsAndLeavesNoDocument) {
    vex::RuleArray written;
    vextest::FillSampleRules(&written, 3, 2);
    std::string text;
    ASSERT_EQ(0, vex::RulesToJsonText(&written, &text));
    bool parsed = false, threw = false, documentNull = false;
    EachAllocationFails(
        [&](long fail) {
            std::string copy = text;  // parsed in place
            vex::json::Document document;
            vex::json::RuleDocumentCuts cuts;
            parsed = threw = false;
            const bool reached = WithFailure(fail, [&] {
                try {
                    parsed = vex::json::ParseRuleDocument(&copy[0], &document, &cuts);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
            });
            documentNull = document.IsNull();
            return reached;
        },
        [&](bool reached) {
            EXPECT_EQ(threw, reached);
            EXPECT_EQ(parsed, !reached);
            EXPECT_EQ(documentNull, reached);
        });
}

TEST(JsonUnderFailingAllocations, ARuleDocumentThatCannotBeReadGivesAFailure) {
    vex::RuleArray written;
    vextest::FillSampleRules(&written, 3, 2);
    std::string text;
    ASSERT_EQ(0, vex::RulesToJsonText(&written, &text));
    int32_t result = 0;
    bool same = false;
    EachAllocationFails(
        [&](long fail) {
            vex::RuleArray read;
            const bool reached = WithFailure(fail, [&] { result = vex::RulesFromJsonText(text.c_str(), &read); });
            same = vex::SameRules(read, written);
            return reached;
        },
        [&](bool reached) {
            if (reached) {
                EXPECT_LT(result, 0);
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(same);
            }
        });
    for (const char* command : {"{\"root\":{\"NetFilterCtrl\":{\"Call\":{}}}}", text.c_str()}) {
        EachAllocationFails(
            [&](long fail) {
                vex::json::Document document;
                const bool reached = WithFailure(fail, [&] { result = vex::ParseNfSdkCommand(command, document); });
                same = document.IsObject();
                return reached;
            },
            [&](bool reached) {
                EXPECT_EQ(result, reached ? VEX_E_FAIL : VEX_S_OK);
                EXPECT_EQ(same, !reached);
            });
    }
}

// A module list is taken whole or not at all: out of memory in the parse
// gives 0x8007000E, later in the walk the exception the slot turns into
// its failure; never a part of the list.
TEST(JsonUnderFailingAllocations, AModuleConfigurationIsTakenWholeOrNotAtAll) {
    const std::string text = ConfigText();
    int32_t result = 0;
    bool threw = false;
    size_t entries = 0;
    EachAllocationFails(
        [&](long fail) {
            vex::ModuleTable accepted;
            threw = false;
            const bool reached = WithFailure(fail, [&] {
                try {
                    result = vex::ParseModuleConfig(text, u"modules.json", &accepted);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
            });
            entries = accepted.size();
            return reached;
        },
        [&](bool reached) {
            if (!reached) {
                EXPECT_EQ(result, VEX_S_OK);
                EXPECT_EQ(entries, 8u);
                return;
            }
            EXPECT_TRUE(threw || result == VEX_E_OUTOFMEMORY) << result;
            EXPECT_EQ(entries, 0u);
        });
}

}  // namespace
