// JSON form of a rule and of a whole rule set (the nf sdk command document).
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "json/json_parse.h"
#include "rules/filter_rule.h"
#include "support/ipv4_text.h"

namespace vex {

// Why a rule object was not read whole: the field (its place in the
// object, such as "IPs[0].ipv4AddrHigh"; empty for the object itself) and
// what is wrong with it, in the operator's terms.
struct JsonRuleProblem {
    std::string field;
    std::string reason;
    std::string Text() const;  // "field: reason"
};

// A rule of a "Rules" array that was dropped, by its index in the array.
struct JsonRuleDrop {
    size_t index;
    JsonRuleProblem problem;
};

// Reads a rule object whole: 0, or 0x80070057 (and `problem`, when given)
// for the first value of the wrong kind or beyond its field's range, or a
// missing key whose absence would widen the rule; the rule is then to be
// dropped, it holds what was read before.
int32_t FilterRuleFromJson(const json::Value& object, FilterRule* rule, JsonRuleProblem* problem = nullptr);
// The keys the reader takes: those of a rule object (`list` null), or those
// of an entry of the rule's list named `list` ("Macs", "IPs", "Ports",
// "Payloads", "DomainsList", "Logs"); empty for any other name.  Every
// other key is passed over by the reader.
std::vector<std::string> JsonRuleKeys(const char* list);
// The rule object's compact text, the bytes RulesToJsonText writes for it:
// 0, 0x80070057 without a text, or 0x80004005 after an exception.
int32_t FilterRuleToJson(const FilterRule& rule, std::string* text);

// The rule set's document, compact: 0, 0x80070057 for a missing array (the
// text is then empty), or the failure of a rule's writing (the text is then
// incomplete).
int32_t RulesToJsonText(const RuleArray* array, std::string* text);

// The rules of a rule document (json_parse.h: ParseRuleDocument); with
// `cuts`, what the bounded parse of the text left out.
int32_t RulesFromJsonText(const char* text, RuleArray* out, json::RuleDocumentCuts* cuts = nullptr);
// The same, parsed in place in `text`, which is left changed: a file's text
// is read without a copy of it.
int32_t RulesFromJsonTextInPlace(std::string* text, RuleArray* out, json::RuleDocumentCuts* cuts = nullptr);
int32_t ParseNfSdkCommand(const char* text, json::Document& document);
int32_t CheckNfSdkCommand(const json::Document& document);
int32_t RulesFromNfSdkCommand(const json::Document& document, RuleArray* out);
// Appends the rules of "Rules" that read whole; a rule that does not is
// dropped with its message (and listed in `dropped`, when given), and the
// result is then 1.
int32_t RulesFromCall(const json::Value& call, RuleArray* out, std::vector<JsonRuleDrop>* dropped = nullptr);

// Dotted text to IPv4 number (0xFFFFFFFF when malformed; one plain number
// is taken as the address itself).
uint32_t DottedTextToIpv4(const char* text);
// IPv4 number to dotted text: Ipv4ToDottedText, support/ipv4_text.h.
// Strict dotted text (four parts of at most 255) or one plain number of 32
// bits, as DottedTextToIpv4 reads it; false for any other text.
bool Ipv4FromText(const char* text, uint32_t* address);

}  // namespace vex
