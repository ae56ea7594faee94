// JSON form of a rule and of a whole rule set (the nf sdk command document).
#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "rules/filter_rule.h"
#include "support/ipv4_text.h"

namespace vex {

namespace json {
struct RuleDocumentCuts;  // json_parse.h
}  // namespace json

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

int32_t FilterRuleFromJson(const rapidjson::Value& object, FilterRule* rule);
int32_t FilterRuleToJson(JsonWriter& writer, const FilterRule& rule);

int32_t RulesToJsonText(const RuleArray* array, std::string* text);
int32_t WriteNfSdkCommand(const RuleArray* array, JsonWriter& writer);
int32_t WriteRules(const RuleArray* array, JsonWriter& writer);

// With `cuts`, what the bounded parse of the text left out (json_parse.h).
int32_t RulesFromJsonText(const char* text, RuleArray* out, json::RuleDocumentCuts* cuts = nullptr);
int32_t ParseNfSdkCommand(const char* text, rapidjson::Document& document);
int32_t CheckNfSdkCommand(const rapidjson::Document& document);
int32_t RulesFromNfSdkCommand(const rapidjson::Document& document, RuleArray* out);
int32_t RulesFromCall(const rapidjson::Value& call, RuleArray* out);

// Dotted text to IPv4 number (0xFFFFFFFF when malformed; one plain number
// is taken as the address itself).
uint32_t DottedTextToIpv4(const char* text);
// IPv4 number to dotted text: Ipv4ToDottedText, support/ipv4_text.h.

}  // namespace vex
