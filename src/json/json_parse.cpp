#include "json/json_parse.h"

#include <rapidjson/reader.h>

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
    bool Open() { return ++depth_ <= kMaxNestingDepth; }

    rapidjson::Document& next_;
    unsigned depth_ = 0;
};

}  // namespace

bool ParseBounded(const char* text, rapidjson::Document* document) {
    document->SetNull();
    if (!text) return false;
    bool parsed = false;
    auto generate = [&](rapidjson::Document& target) {
        rapidjson::Reader reader;
        rapidjson::StringStream stream(text);
        DepthLimit limit(target);
        parsed = !reader.Parse<rapidjson::kParseIterativeFlag>(stream, limit).IsError();
        return parsed;
    };
    document->Populate(generate);
    if (!parsed) document->SetNull();
    return parsed;
}

}  // namespace vex::json
