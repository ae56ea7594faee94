// Building JSON object texts member by member for the reader tests, and
// reading or writing one rule object.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "json/json_rules.h"

namespace vextest {

// An object text as an ordered list of (key, JSON value text).
class ObjectText {
public:
    ObjectText() = default;
    ObjectText(std::initializer_list<std::pair<std::string, std::string>> members)
        : members_(members) {}

    // Replaces the value of the first member with this key, keeping its place, or appends a new
    // member at the end. The value goes into the text unchanged, so a JSON string must bring its
    // own quotes: Set("MID", "\"3\"") gives "MID":"3", while Set("MID", "3") gives a number.
    ObjectText& Set(const std::string& key, const std::string& value) {
        for (auto& member : members_) {
            if (member.first == key) {
                member.second = value;
                return *this;
            }
        }
        members_.emplace_back(key, value);
        return *this;
    }
    // Drops only the first member with this key; an absent key changes nothing.
    ObjectText& Remove(const std::string& key) {
        for (auto it = members_.begin(); it != members_.end(); ++it) {
            if (it->first == key) {
                members_.erase(it);
                // Leaving the loop here is required, since erase invalidates the iterator.
                break;
            }
        }
        return *this;
    }
    std::string Text() const {
        std::string text = "{";
        for (const auto& member : members_) {
            // The opening brace alone has size 1, so the first member gets no comma.
            if (text.size() > 1) text += ",";
            text += "\"" + member.first + "\":" + member.second;
        }
        return text + "}";
    }

private:
    // A vector keeps the order given and lets the constructor hold the same key twice, which a map
    // would not.
    std::vector<std::pair<std::string, std::string>> members_;
};

// A rule object with every scalar key and six empty lists.
inline ObjectText BaseRuleObject() {
    return ObjectText{{"Action", "1"},     {"Direction", "2"},  {"Ethernet", "2048"},
                      {"Protocol", "6"},   {"liFlow", "11"},    {"MID", "1"},
                      {"ID", "7"},         {"Priority", "9"},   {"PerSeconds", "3"},
                      {"CntInTime", "4"},  {"DnsPort", "53"},   {"Macs", "[]"},
                      {"IPs", "[]"},       {"Ports", "[]"},     {"Payloads", "[]"},
                      {"DomainsList", "[]"}, {"Logs", "[]"}};
}

inline int32_t ReadRuleText(const std::string& text, vex::FilterRule* rule) {
    vex::json::Document document;
    document.Parse(text.c_str());
    EXPECT_FALSE(document.HasParseError()) << text;
    return vex::FilterRuleFromJson(document, rule);
}

inline std::string WriteRuleText(const vex::FilterRule& rule) {
    std::string text;
    EXPECT_EQ(0, vex::FilterRuleToJson(rule, &text));
    return text;
}

}  // namespace vextest
