// check predicts set, all of it: set all empties only when asked to, the
// merged set's limit counts the other modules' stored rules, domains the
// driver would cut, the table and module fields of saved rules, files of
// more rules than the driver takes, keys the reader would pass over, and
// the files editors write.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "driver/daemon.h"
#include "json/json_rules.h"
#include "support/test_env.h"
#include "tools/tool_run.h"

namespace {

using namespace tooltest;

// A rule object of module `mid` (0: none) with identifier `id`.
std::string RuleOf(unsigned mid, unsigned id) {
    // Exchanges the sample rule's ID text: RuleOf(1, 100) gives "ID":100,"MID":1. For mid 0 the
    // MID key is left out instead of being written as 0, and the tool reports such a rule as MID
    // 0.
    return RuleText("\"ID\":4242", "\"ID\":" + std::to_string(id) + (mid ? ",\"MID\":" + std::to_string(mid) : ""));
}

// The file of `count` rules of module `mid`, identifiers from `first`.
std::string RulesOf(unsigned mid, unsigned first, size_t count) {
    std::string text = "[";
    // The comma goes before every rule but the first, so a count of 0 still gives valid JSON,
    // "[]". RulesOf(4, 400, 6) holds the identifiers 400 to 405.
    for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + RuleOf(mid, first + static_cast<unsigned>(i));
    return text + "]";
}

std::string WriteFileOf(const std::string& name, const std::string& text) {
    // The path is returned so that a call can stand directly in a tool's argument list.
    const std::string path = InProduct(name);
    vextest::WriteFile(path, text);
    return path;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(DriverFixture, SetAllNeedsReplaceAllAndCheckListsWhatItEmptiesAndReplaces) {
    const std::string lib = LibraryCopy("set-all");
    const ToolRun fw = Tool({"--library-dir", lib, "set", "fw.module", WriteFileOf("fw-two.json", RulesOf(1, 100, 2)),
                             "--cache"});
    ASSERT_EQ(fw.code, 0u) << Shown(fw);
    const ToolRun ips = Tool(
        {"--library-dir", lib, "set", "ips.module", WriteFileOf("ips-one.json", RulesOf(4, 400, 1)), "--cache"});
    ASSERT_EQ(ips.code, 0u) << Shown(ips);
    // The driver's rules before the refused calls. They are compared again after the refusals, so
    // a set that writes before it refuses is caught.
    const std::string held = DriverRules();
    // Each pair is MID:ID, with 1 for fw.module and 4 for ips.module. The second set left the
    // first module's rules in place, so there is something for "all" to lose.
    ASSERT_EQ(drvtest::DriverStatus()["rule_order"], "1:100,1:101,4:400");

    // A rule whose MID names no module would be dropped by "all": refused,
    // by check and set alike.
    const std::string unowned = WriteFileOf("unowned.json", "[" + RuleOf(1, 100) + "," + RuleOf(0, 7) + "]");
    const ToolRun checkUnowned = Tool({"--library-dir", lib, "check", unowned, "--module", "all"});
    EXPECT_EQ(checkUnowned.code, 1u) << Shown(checkUnowned);
    EXPECT_TRUE(Has(checkUnowned.out, "rule 1: MID: 0 names no module")) << Shown(checkUnowned);
    // With --replace-all given, the missing consent cannot be what refuses this call; it has to be
    // the rule without a module.
    const ToolRun setUnowned = Tool({"--library-dir", lib, "set", "all", unowned, "--replace-all"});
    EXPECT_EQ(setUnowned.code, 1u) << Shown(setUnowned);
    EXPECT_TRUE(Has(setUnowned.out, "rule 1: MID: 0 names no module")) << Shown(setUnowned);

    // One fw rule: set all would empty ips.module and cut fw.module to it.
    const std::string one = WriteFileOf("one-fw.json", "[" + RuleOf(1, 100) + "]");
    const std::string replaces = "set all replaces fw.module normal rules (2 rules stored) by 1 rule of the file\n";
    const std::string empties = "set all empties ips.module normal rules (1 rule stored)\n";
    // The losses are a notice for check, not a problem of the file: it prints the two lines that
    // set prints and still ends with 0.
    const ToolRun check = Tool({"--library-dir", lib, "check", one, "--module", "all"});
    EXPECT_EQ(check.code, 0u) << Shown(check);
    EXPECT_EQ(check.out, replaces + empties) << Shown(check);
    // Code 2 instead of 1: the rule itself passes, but the call lacks an option. The lines on
    // standard output must equal check's, or check would not predict set.
    const ToolRun refused = Tool({"--library-dir", lib, "set", "all", one});
    EXPECT_EQ(refused.code, 2u) << Shown(refused);
    EXPECT_EQ(refused.out, replaces + empties) << Shown(refused);
    EXPECT_TRUE(Has(refused.err, "--replace-all")) << Shown(refused);
    const ToolRun json = Tool({"--library-dir", lib, "set", "all", one, "--json"});
    EXPECT_EQ(json.code, 2u) << Shown(json);
    rapidjson::Document report;
    report.Parse(json.out.c_str());
    ASSERT_FALSE(report.HasParseError()) << Shown(json);
    EXPECT_FALSE(report["applied"].GetBool());
    const rapidjson::Value& changes = report["changes"];
    // Fatal on a mismatch, because the loop below indexes both entries and rapidjson does not
    // allow an index past the end of an array.
    ASSERT_EQ(changes.Size(), 2u) << Shown(json);
    const struct {
        const char* module;
        unsigned stored, incoming;
    } expected[] = {{"fw.module", 2, 1}, {"ips.module", 1, 0}};
    for (rapidjson::SizeType i = 0; i < 2; ++i) {
        EXPECT_STREQ(changes[i]["module"].GetString(), expected[i].module);
        EXPECT_STREQ(changes[i]["table"].GetString(), "normal");
        EXPECT_EQ(changes[i]["stored"].GetUint(), expected[i].stored);
        EXPECT_EQ(changes[i]["incoming"].GetUint(), expected[i].incoming);
    }
    EXPECT_EQ(DriverRules(), held) << "set all without --replace-all changed the driver";

    // The file would do for fw.module, so what is refused here is the option itself, given to a
    // set of a single module.
    const ToolRun misplaced = Tool({"--library-dir", lib, "set", "fw.module", one, "--replace-all"});
    EXPECT_EQ(misplaced.code, 2u) << Shown(misplaced);
    EXPECT_TRUE(Has(misplaced.err, "--replace-all is for set all")) << Shown(misplaced);
    EXPECT_EQ(DriverRules(), held) << "a refused set changed the driver";

    const ToolRun applied = Tool({"--library-dir", lib, "set", "all", one, "--replace-all", "--cache"});
    EXPECT_EQ(applied.code, 0u) << Shown(applied);
    EXPECT_TRUE(Has(applied.out, replaces) && Has(applied.out, empties)) << Shown(applied);
    // Of the three rules held before, 1:101 and 4:400 are gone: the file's one rule is the whole
    // set now.
    EXPECT_EQ(drvtest::DriverStatus()["rule_order"], "1:100");
}

// With fw.module holding 250 cached rules, 6 rules for ips.module do not
// fit the merged set (5 are left), while 6 for fw.module replace its 250.
TEST_F(DriverFixture, CheckAndSetCountAgainstTheRulesStoredForTheOtherModules) {
    const std::string lib = LibraryCopy("merged-limit");
    vex::RuleArray cached;
    vex::InitRuleArray(&cached);
    std::string text = RulesOf(1, 1000, 250);
    ASSERT_EQ(vex::RulesFromJsonText(("{\"root\":{\"NetFilterCtrl\":{\"Call\":{\"Version\":2,\"Rules\":" + text +
                                      "}}}}").c_str(),
                                     &cached),
              VEX_S_OK);
    // The 250 rules are planted in the cache file of the library's folder, before any tool call
    // uses that folder. The count of 250 expected from the driver further down shows that they
    // reach it from there.
    WriteRules(lib + "/nf_rules_cache", cached);
    const std::string ipsFile = WriteFileOf("ips-six.json", RulesOf(4, 400, 6));
    // The driver's 255 less the 250 that stay leaves 5, one short of the file's 6. The text ends
    // before the module's name so that check and set can share it.
    const std::string reason = "too many rules for the driver: 6 rules pass, and 250 rules of other modules stay "
                               "stored; the merged set takes 255, so 5 rules are left for ";
    struct Case {
        std::vector<std::string> args;
        uint32_t code;
        std::string out;
    };
    // The white list is no way round the limit, since both tables count towards one merged set.
    // For fw.module the stored 250 are replaced, so 6 of 255 are used.
    const Case cases[] = {
        {{"--module", "ips.module"}, 1, "the set: " + reason + "ips.module\n"},
        {{"--module", "ips.module", "--white-list"}, 1, "the set: " + reason + "ips.module\n"},
        {{"--module", "fw.module"}, 0, ""},
        {{}, 0, ""},  // no module: one driver set alone
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--library-dir", lib, "check", ipsFile};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = Tool(args);
        EXPECT_EQ(run.code, c.code) << Shown(run);
        // Compared whole: the problems go to standard output and the summary to standard error, so
        // a file that passes must leave this empty.
        EXPECT_EQ(run.out, c.out) << Shown(run);
    }
    const ToolRun set = Tool({"--library-dir", lib, "set", "ips.module", ipsFile, "--cache"});
    EXPECT_EQ(set.code, 1u) << Shown(set);
    EXPECT_TRUE(Has(set.out, reason + "ips.module")) << Shown(set);
    EXPECT_EQ(drvtest::DriverStatus()["rules"], "250") << "the refused set changed the driver";
    const ToolRun fits = Tool({"--library-dir", lib, "set", "fw.module", ipsFile, "--cache"});
    EXPECT_EQ(fits.code, 0u) << Shown(fits);
    EXPECT_EQ(drvtest::DriverStatus()["rules"], "6");
}

// show --json names each rule's module and table; set all puts each back.
TEST_F(DriverFixture, ShowJsonThenSetAllRestoresBothTables) {
    const std::string lib = LibraryCopy("round-trip");
    ASSERT_EQ(Tool({"--library-dir", lib, "set", "fw.module", Sample("fw.module.json"), "--cache"}).code, 0u);
    ASSERT_EQ(Tool({"--library-dir", lib, "set", "netoutmgr.module", Sample("netoutmgr.white-list.json"),
                    "--white-list", "--cache"})
                  .code,
              0u);
    const ToolRun saved = Tool({"--library-dir", lib, "show", "--json"});
    ASSERT_EQ(saved.code, 0u) << Shown(saved);
    const std::string order = drvtest::DriverStatus()["rule_order"];
    // The white list rules (module 5) stand before the normal ones (module 1), although they were
    // set second: the order follows the tables, not the time of the calls.
    ASSERT_EQ(order, "5:7001,5:7002,1:1001,1:1002,1:1003");
    const std::string file = WriteFileOf("saved.json", saved.out);

    // The tables change; the saved file puts them back as they were.
    ASSERT_EQ(Tool({"--library-dir", lib, "set", "fw.module", "--empty", "--cache"}).code, 0u);
    // This module's rules were put in the white list, so --white-list has to be given again to
    // empty that table.
    ASSERT_EQ(Tool({"--library-dir", lib, "set", "netoutmgr.module", "--empty", "--white-list", "--cache"}).code, 0u);
    const ToolRun check = Tool({"--library-dir", lib, "check", file, "--module", "all"});
    EXPECT_EQ(check.code, 0u) << Shown(check);
    const ToolRun restored = Tool({"--library-dir", lib, "set", "all", file, "--replace-all", "--cache"});
    ASSERT_EQ(restored.code, 0u) << Shown(restored);
    // The 0 stored rules prove that the emptying took effect; otherwise the restoring could
    // succeed without having done anything.
    EXPECT_TRUE(Has(restored.out, "set all replaces netoutmgr.module white list rules (0 rules stored) by 2"))
        << Shown(restored);
    EXPECT_EQ(drvtest::DriverStatus()["rule_order"], order);
    const ToolRun again = Tool({"--library-dir", lib, "show", "--json"});
    // The driver's order compares identifiers alone. Comparing the two outputs as text also
    // catches a changed field in any rule that show prints.
    EXPECT_EQ(again.out, saved.out) << "the restored tables differ from the saved ones";

    // A rule's fields that contradict where set sends it are refused.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // In the saved file rules 0 and 1 are white list rules of netoutmgr.module and the normal
    // rules of fw.module begin at 2. So the first case names rule 0 for its module, and the second
    // looks for rule 2, whose module agrees with fw.module but whose table does not. The match is
    // on a part of the output, as other rules may be reported as well.
    const Case cases[] = {
        {{"--module", "ips.module"}, "rule 0: module: netoutmgr.module, but set gives every rule to ips.module"},
        {{"--module", "fw.module", "--white-list"},
         "rule 2: table: normal, but --white-list sends every rule to the white list"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--library-dir", lib, "check", file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = Tool(args);
        EXPECT_EQ(run.code, 1u) << Shown(run);
        EXPECT_TRUE(Has(run.out, c.out)) << Shown(run);
    }
}

// The driver keeps 127 UTF-8 bytes of a domain: a longer one is a problem
// of its rule, so encode and decode give back the text byte for byte.
TEST(ToolDryRun, DomainsLongerThanTheDriverKeepsAreRefusedUnlessPartial) {
    // The name goes into the JSON text unescaped, so it must hold no quote or backslash.
    auto withDomain = [](const std::string& name) {
        return RuleText("\"DomainsList\":[]", "\"DomainsList\":[{\"Name\":\"" + name + "\"}]");
    };
    std::string cyrillic;
    // A count of characters would let this name through, 69 against 127; it takes a count of bytes
    // to refuse it.
    for (int i = 0; i < 23; ++i) cyrillic += "\xd0\xbf\xd1\x80\xd0\xb8";  // "при": 69 characters, 138 bytes
    // 124 letters and the four of ".tes" make 128, one byte too many. The next name has 123 + 4 =
    // 127 and is the longest that fits, so the two stand on either side of the limit.
    const std::string ascii128 = std::string(124, 'a') + ".tes";
    const std::string ascii127 = std::string(123, 'a') + ".tes";
    const std::string file =
        WriteFileOf("long-domains.json",
                    "[" + withDomain(ascii128) + "," + withDomain(cyrillic) + "," + withDomain(ascii127) + "]");
    const ToolRun check = Tool({"check", file});
    EXPECT_EQ(check.code, 1u) << Shown(check);
    // The whole output is compared, so the third rule, at exactly 127 bytes, must not be
    // mentioned.
    EXPECT_EQ(check.out, "rule 0: DomainsList[0].Name: domain \"" + ascii128 +
                             "\" is 128 UTF-8 bytes; the driver keeps 127\n"
                             "rule 1: DomainsList[0].Name: domain \"" + cyrillic +
                             "\" is 138 UTF-8 bytes; the driver keeps 127\n")
        << Shown(check);
    const ToolRun refused = Tool({"encode", file, "-o", InProduct("long-domains.bin")});
    EXPECT_EQ(refused.code, 1u) << Shown(refused);
    // The third rule alone would fit, but without --partial a problem in some rules refuses the
    // whole file, and no output is left behind.
    EXPECT_FALSE(plat::FileExists(plat::Utf8ToUtf16(InProduct("long-domains.bin"))));

    // 127 bytes go through whole.
    const std::string kept = WriteFileOf("kept-domain.json", "[" + withDomain(ascii127) + "]");
    ASSERT_EQ(Tool({"encode", kept, "-o", InProduct("kept-domain.bin")}).code, 0u);
    const ToolRun decoded = Tool({"decode", "--json", InProduct("kept-domain.bin")});
    ASSERT_EQ(decoded.code, 0u) << Shown(decoded);
    EXPECT_TRUE(Has(decoded.out, "\"Name\":\"" + ascii127 + "\"")) << decoded.out;
    // --partial writes what the driver would hold: the long ones cut, named,
    // and the exit code says that not every rule went in as written.
    const ToolRun partial = Tool({"encode", file, "-o", InProduct("long-partial.bin"), "--partial"});
    EXPECT_EQ(partial.code, 1u) << Shown(partial);
    // The count stays 3: --partial shortens the long names and does not drop their rules.
    EXPECT_TRUE(Has(partial.out, "3 rules")) << Shown(partial);
}

// More rules than the driver takes are refused by their count, in either
// form of the file, before a rule or a buffer is built.
TEST(ToolDryRun, AFileOfMoreRulesThanTheDriverTakesIsRefusedByItsCount) {
    const std::string bare = WriteFileOf("many.json", RulesOf(1, 1, 10000));
    // One rule over the limit in the wrapped form, while the bare list is far over it. With the
    // file of exactly 255 below, the boundary is checked from both sides.
    const std::string document =
        WriteFileOf("many-document.json", "{\"root\":{\"NetFilterCtrl\":{\"Version\":2,\"Call\":{\"Version\":2,"
                                          "\"Rules\":" + RulesOf(1, 1, 256) + "}}}}");
    const std::string most = WriteFileOf("most.json", RulesOf(1, 1, 255));
    struct Case {
        std::string file;
        uint32_t code;
        std::string out;
    };
    const Case cases[] = {
        {bare, 1, "the set: the file holds 10000 rules: more than the 255 the driver takes in all"},
        {document, 1, "the set: the file holds 256 rules: more than the 255 the driver takes in all"},
        {most, 0, ""},
    };
    for (const Case& c : cases) {
        const ToolRun run = Tool({"check", c.file});
        EXPECT_EQ(run.code, c.code) << Shown(run);
        // Just the start is compared, as the tool may add to its message. substr cuts at the end
        // of a shorter output, so a missing message fails the check and does not throw.
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << Shown(run);
        // A problem found in a rule is reported under its index, so the absence of "rule 0" is the
        // sign that the count alone decided.
        EXPECT_EQ(run.out.find("rule 0"), std::string::npos) << "rules were read one by one\n" << Shown(run);
    }
}

// What the library's reader would pass over is a problem of the rule.
TEST(ToolDryRun, UnknownAndRepeatedKeysAreProblemsOfTheirRule) {
    // Put first in each file, so the faulty rule has index 1: the messages must name the right
    // rule, and the good neighbour must still pass.
    const std::string good = RuleText("", "");
    struct Case {
        std::string rule;
        std::string out;
    };
    // A near miss brings a suggestion, be it a missing letter (Priorty) or a difference in case
    // alone (remoteportlow); Comment resembles no key and gets none. For the repeated ID the
    // reader would use 4242 and pass over 17. "table" is a known key, so there the value is at
    // fault: the name is "white list" in full, and "white" does not count as a short form.
    const Case cases[] = {
        {RuleText("\"ID\":4242", "\"ID\":4242,\"Priorty\":3"),
         "rule 1: Priorty: unknown key, which the reader would pass over (did you mean Priority?)\n"},
        {RuleText("\"ID\":4242", "\"ID\":4242,\"ID\":17"),
         "rule 1: ID: given twice (the reader would take the first)\n"},
        {RuleText("\"remotePortHigh\":22", "\"remotePortHigh\":22,\"remoteportlow\":22"),
         "rule 1: Ports[0].remoteportlow: unknown key, which the reader would pass over (did you mean "
         "remotePortLow?)\n"},
        {RuleText("\"ID\":4242", "\"ID\":4242,\"Comment\":\"ssh\""),
         "rule 1: Comment: unknown key, which the reader would pass over\n"},
        {RuleText("\"ID\":4242", "\"ID\":4242,\"table\":\"white\""),
         "rule 1: table: names no table (\"normal\" or \"white list\")\n"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Tool({"check", WriteFileOf("keys.json", "[" + good + "," + c.rule + "]")});
        EXPECT_EQ(run.code, 1u) << Shown(run);
        // Compared whole, so one mistake must give one message and no others that follow from it.
        EXPECT_EQ(run.out, c.out) << Shown(run);
        EXPECT_TRUE(Has(run.err, "1 of 2 rules pass")) << Shown(run);
    }
}

// Editors' files: a UTF-8 byte-order mark is passed over; UTF-16 and
// comments are named for what they are.
TEST(ToolDryRun, FilesEditorsWriteAreReadOrNamed) {
    const std::string rules = "[" + RuleText("", "") + "]";
    // Widens each character by a zero byte, which is right for ASCII text only: "[" becomes 5B 00
    // in little-endian and 00 5B in big-endian order.
    auto utf16 = [](const std::string& text, bool bigEndian, bool mark) {
        std::string out = mark ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
        // The zero byte is built with a length, since a "\0" literal added to a string would count
        // as empty and the text would stay UTF-8.
        for (char c : text) out += bigEndian ? std::string(1, '\0') + c : std::string(1, c) + '\0';
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        uint32_t code;
        std::string err;
    };
    const Case cases[] = {
        {"mark.json", "\xEF\xBB\xBF" + rules, 0, "its one rule passes"},
        {"utf16le.json", utf16(rules, false, true), 2, "UTF-16 text: save it as UTF-8"},
        {"utf16le-nomark.json", utf16(rules, false, false), 2, "UTF-16 text: save it as UTF-8"},
        {"utf16be.json", utf16(rules, true, true), 2, "UTF-16 text: save it as UTF-8"},
        {"comment.json", "// the ssh rule\n" + rules, 2,
         "not JSON: line 1, column 1: a comment, and JSON has no comments"},
        {"inner-comment.json", "[\n  /* ssh */ " + RuleText("", "") + "]", 2,
         "not JSON: line 2, column 3: a comment, and JSON has no comments"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Tool({"check", WriteFileOf(c.name, c.text)});
        // Text that cannot be read as JSON ends with 2, whereas rules that were read and found
        // wrong end with 1 in the tests above.
        EXPECT_EQ(run.code, c.code) << c.name << "\n" << Shown(run);
        EXPECT_TRUE(Has(run.err, c.err)) << c.name << "\n" << Shown(run);
    }
}

}  // namespace
