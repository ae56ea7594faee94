// The text converter of the host base stand-in, called through its slot as
// the library calls it.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "hostbase_standin.h"
#include "platform/platform.h"
#include "standin_test_util.h"
#include "utf.h"

namespace standintest {
namespace {

// Fills destinations before a call so that untouched bytes can be told from written ones. A plain
// zero would look like a terminator.
constexpr unsigned char kPoison = 0xCC;

// One conversion and all it may touch: the result, the count in Produced,
// and the destination with its guard area, which holds `written` first and
// keeps its poison everywhere after.
template <class In, class Out>
struct Case {
    const char* name;
    std::basic_string<In> source;
    uint32_t capacity;
    VEXRESULT result;
    uint32_t produced;
    std::basic_string<Out> written;
};

class TextConverter : public ::testing::Test {
protected:
    void SetUp() override {
        converter_ = CreateFromModule(u"VEXBase.dll", hb::kTextConverter);
        // A fatal failure in SetUp keeps the test body from running, so no test calls a slot
        // through an empty reference.
        ASSERT_TRUE(converter_);
    }

    // Goes through the function table with the object passed explicitly, so the tests depend on
    // the slot's position and signature just as a real caller does.
    VEXRESULT Convert(uint32_t flags, hb::ConvertRequest& request) {
        return converter_.slots<hb::TextConverterVtbl>().Convert(converter_.get(), flags,
                                                                 &request);
    }

    // Converts into a poisoned buffer of `capacity` units plus a guard area.
    template <class Out, class In>
    VEXRESULT Run(uint32_t flags, const std::basic_string<In>& source, uint32_t capacity,
                  std::vector<Out>& buffer, uint32_t& produced) {
        // The value is 0xCCCC for 16-bit units and is cut to 0xCC for bytes. The four extra units
        // let the tests look past the capacity without leaving the vector.
        buffer.assign(capacity + 4, static_cast<Out>(kPoison | (kPoison << 8)));
        // Produced starts with a recognisable value, so a converter that forgets to set it is
        // noticed. With capacity 0 the destination is null, the form used to ask for the size.
        hb::ConvertRequest request{hb::kCodePageUtf8, static_cast<uint32_t>(source.size()),
                                   capacity, 0xDEADBEEF, source.data(),
                                   capacity ? buffer.data() : nullptr};
        const VEXRESULT result = Convert(flags, request);
        produced = request.Produced;
        return result;
    }

    template <class In, class Out>
    void ExpectEach(uint32_t flags, const std::vector<Case<In, Out>>& cases) {
        for (const Case<In, Out>& c : cases) {
            std::vector<Out> buffer;
            uint32_t produced = 7;
            EXPECT_EQ(Run(flags, c.source, c.capacity, buffer, produced), c.result) << c.name;
            EXPECT_EQ(produced, c.produced) << c.name;
            std::vector<Out> expected(c.capacity + 4, static_cast<Out>(kPoison | (kPoison << 8)));
            std::copy(c.written.begin(), c.written.end(), expected.begin());
            EXPECT_EQ(buffer, expected) << c.name;
        }
    }

    Ref converter_;
};

std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

const VEXRESULT kOk = VEX_S_OK;
const VEXRESULT kTooSmall = VEX_E_BUFFER_TOO_SMALL;
const VEXRESULT kRefused = vex::hbstandin::kResultNoTranslation;

// The Chinese of the log's registry message: three bytes per character.
const char16_t kChinese16[] = u"注册表项：控制台服务器地址列表";
const char kChinese8[] =
    "\xE6\xB3\xA8\xE5\x86\x8C\xE8\xA1\xA8\xE9\xA1\xB9\xEF\xBC\x9A\xE6\x8E\xA7\xE5\x88\xB6\xE5"
    "\x8F\xB0\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\xE5\x9C\xB0\xE5\x9D\x80\xE5\x88\x97\xE8\xA1\xA8";

TEST_F(TextConverter, WritesTheseBytesOfUtf16) {
    using namespace std::string_literals;
    const std::vector<Case<char16_t, char>> cases = {
        {"ascii", u"module.vexnfdrvctrlIO_log_level=25", 40, kOk, 34, "module.vexnfdrvctrlIO_log_level=25\0"s},
        {"two bytes", u"\u0080\u00e9\u07ff", 7, kOk, 6, "\xC2\x80\xC3\xA9\xDF\xBF\0"s},
        {"three bytes", u"\u0800\u4f8b\ud7ff\ue000\uffff", 16, kOk, 15,
         "\xE0\xA0\x80\xE4\xBE\x8B\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\0"s},
        {"chinese", kChinese16, 46, kOk, 45, kChinese8 + "\0"s},
        {"surrogate pairs", u"a\U0001F600b\U00020BB7", 11, kOk, 10, "a\xF0\x9F\x98\x80" "b\xF0\xA0\xAE\xB7\0"s},
        {"first and last pair", u"\U00010000\U0010FFFF", 9, kOk, 8, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\0"s},
        {"boundaries", u"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF", 20, kOk, 19,
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\0"s},
        {"embedded zero", u"a\0b"s, 4, kOk, 3, "a\0b\0"s},
        {"zero first", u"\0\u00e9"s, 8, kOk, 3, "\0\xC3\xA9\0"s},
        {"only zeros", u"\0\0"s, 2, kOk, 2, "\0\0"s},
        {"empty", u"", 4, kOk, 0, "\0"s},
        {"empty, no room", u"", 0, kOk, 0, ""},
        {"exact capacity: no terminator", u"a\U0001F600", 5, kOk, 5, "a\xF0\x9F\x98\x80"},
        {"exact capacity of three bytes", u"\u4f8b", 3, kOk, 3, "\xE4\xBE\x8B"},
        {"one byte short", u"a\U0001F600", 4, kTooSmall, 5, ""},
        {"chinese, no room", kChinese16, 0, kTooSmall, 45, ""},
        {"chinese, one byte", kChinese16, 1, kTooSmall, 45, ""},
        {"chinese, one character", kChinese16, 3, kTooSmall, 45, ""},
        {"chinese, one byte short", kChinese16, 44, kTooSmall, 45, ""},
        {"ascii, one byte short", u"abcd", 3, kTooSmall, 4, ""},
        {"high surrogate at the end", u"ab" + Units({0xD800}), 64, kRefused, 0, ""},
        {"lone low surrogate", u"a" + Units({0xDC00}) + u"b", 64, kRefused, 0, ""},
        {"high followed by no low", u"a" + Units({0xD83D}) + u"x", 64, kRefused, 0, ""},
        {"high followed by a zero", Units({0xD83D, 0, 0xDE00}), 64, kRefused, 0, ""},
        {"pair in the wrong order", Units({0xDE00, 0xD83D}), 64, kRefused, 0, ""},
        {"two highs, then a low", Units({0xD800, 0xD800, 0xDC00}), 64, kRefused, 0, ""},
        {"a pair, then a lone low", Units({0xD83D, 0xDE00, 0xDE00}), 64, kRefused, 0, ""},
        {"only a high", Units({0xDBFF}), 64, kRefused, 0, ""},
        {"only a low", Units({0xDFFF}), 64, kRefused, 0, ""},
        {"refused whatever the capacity", u"abcdef" + Units({0xDC00}), 2, kRefused, 0, ""},
    };
    ExpectEach(hb::kConvertToUtf8, cases);
}

TEST_F(TextConverter, WritesTheseUnitsOfUtf8) {
    using namespace std::string_literals;
    const std::vector<Case<char, char16_t>> cases = {
        {"ascii", "module.vexnfdrvctrlIO_log_level=25", 40, kOk, 34, u"module.vexnfdrvctrlIO_log_level=25\0"s},
        {"two bytes", "\xC2\x80\xC3\xA9\xDF\xBF", 4, kOk, 3, u"\u0080\u00e9\u07ff\0"s},
        {"three bytes", "\xE0\xA0\x80\xE4\xBE\x8B\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", 6, kOk, 5,
         u"\u0800\u4f8b\ud7ff\ue000\uffff\0"s},
        {"chinese", kChinese8, 16, kOk, 15, kChinese16 + u"\0"s},
        {"four bytes: pairs", "a\xF0\x9F\x98\x80" "b\xF0\xA0\xAE\xB7", 7, kOk, 6, u"a\U0001F600b\U00020BB7\0"s},
        {"boundaries", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 10, kOk, 9,
         u"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF\0"s},
        {"embedded zero", "a\0b"s, 4, kOk, 3, u"a\0b\0"s},
        {"only a zero", "\0"s, 1, kOk, 1, u"\0"s},
        {"empty", "", 4, kOk, 0, u"\0"s},
        {"empty, no room", "", 0, kOk, 0, u""},
        {"exact capacity: no terminator", "a\xF0\x9F\x98\x80", 3, kOk, 3, u"a\U0001F600"},
        {"one unit short", "a\xF0\x9F\x98\x80", 2, kTooSmall, 3, u""},
        {"chinese, one unit short", kChinese8, 14, kTooSmall, 15, u""},
        {"no room", "abc", 0, kTooSmall, 3, u""},
        {"stray continuation byte", "a\x80" "b", 64, kRefused, 0, u""},
        {"truncated three-byte sequence", "\xE6\xB3", 64, kRefused, 0, u""},
        {"sequence cut by an ASCII byte", "\xE6\xB3" "a", 64, kRefused, 0, u""},
        {"truncated four-byte sequence", "ab\xF0\x9F\x98", 64, kRefused, 0, u""},
        {"overlong slash", "\xC0\xAF", 64, kRefused, 0, u""},
        {"overlong, C1", "\xC1\xBF", 64, kRefused, 0, u""},
        {"overlong, three bytes", "\xE0\x80\xAF", 64, kRefused, 0, u""},
        {"overlong, four bytes", "\xF0\x8F\xBF\xBF", 64, kRefused, 0, u""},
        {"encoded high surrogate", "\xED\xA0\x80", 64, kRefused, 0, u""},
        {"encoded low surrogate", "\xED\xBF\xBF", 64, kRefused, 0, u""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 64, kRefused, 0, u""},
        {"lead F5", "\xF5\x80\x80\x80", 64, kRefused, 0, u""},
        {"never valid", "\xFF", 64, kRefused, 0, u""},
        {"refused whatever the capacity", "abcdef\xFE", 2, kRefused, 0, u""},
    };
    ExpectEach(hb::kConvertToUtf16, cases);
}

// What the converter gave before it converted straight into the
// destination: the well-formedness check, the platform's conversion into a
// string, then that string copied in when it fits.  The reference of the
// differential test below.
template <class Out, class In>
VEXRESULT ReferenceConvert(const std::basic_string<In>& source, uint32_t capacity, std::vector<Out>& buffer,
                           uint32_t& produced) {
    // Set first, so a refusal reports 0; the real length replaces it once the text is known to be
    // well formed.
    produced = 0;
    std::basic_string<Out> text;
    // The direction follows from the unit size of the source: two bytes mean UTF-16 to UTF-8,
    // otherwise the reverse.
    if constexpr (sizeof(In) == 2) {
        if (!vex::hbstandin::IsWellFormedUtf16(source.data(), source.size())) return vex::hbstandin::kResultNoTranslation;
        text = plat::Utf16ToUtf8(source);
    } else {
        if (!vex::hbstandin::IsWellFormedUtf8(source.data(), source.size())) return vex::hbstandin::kResultNoTranslation;
        text = plat::Utf8ToUtf16(source);
    }
    produced = static_cast<uint32_t>(text.size());
    // The length has already been stored, so the caller learns the size it needs, and the return
    // comes before anything is copied.
    if (capacity < text.size()) return VEX_E_BUFFER_TOO_SMALL;
    if (!text.empty()) std::memcpy(buffer.data(), text.data(), text.size() * sizeof(Out));
    // The terminator is written only if a unit is left over; at exact capacity the text stands
    // without one.
    if (capacity > text.size()) buffer[text.size()] = 0;
    return VEX_S_OK;
}

// Names as rules and configuration carry them: host and domain names,
// IDN labels (Cyrillic, CJK, Greek, Arabic, Devanagari), characters beyond
// the BMP, zero units, and now and then a surrogate out of its pair.
std::u16string RandomName(std::mt19937& random) {
    // The last entry is built from a count and a character, since the literal u"\0" would convert
    // to an empty string and add no zero unit.
    static const std::u16string kPieces[] = {
        u"www.", u"example", u".com", u"-", u"mail", u"0", u"9", u"\u043f\u0440\u0438\u043c\u0435\u0440",
        u"\u4f8b\u5b50", u"\u03b4\u03bf\u03ba\u03b9\u03bc\u03ae", u"\u0645\u062b\u0627\u0644",
        u"\u0909\u0926\u093e\u0939\u0930\u0923", u"\u00e9", u"\u007f\u0080", u"\u07ff\u0800",
        u"\uffff", u"\U0001F600", u"\U00020BB7", u"\U0010FFFF", std::u16string(1, u'\0'),
    };
    std::u16string name;
    // Joins 0 to 11 pieces, so empty names occur too.
    const int parts = static_cast<int>(random() % 12);
    for (int i = 0; i < parts; ++i) {
        if (random() % 40 == 0) {
            // Picks from the whole surrogate range, 0xD800 to 0xDFFF, for about one part in forty.
            name += static_cast<char16_t>(0xD800 + random() % 0x800);  // a lone surrogate, or one that pairs by chance
        } else {
            name += kPieces[random() % (sizeof kPieces / sizeof kPieces[0])];
        }
    }
    return name;
}

// UTF-8 of the same names, and now and then a byte spoilt.
std::string RandomUtf8(std::mt19937& random) {
    std::u16string wide;
    // Draws again until the name is well formed, so the only damage in the result comes from the
    // byte changed below.
    do {
        wide = RandomName(random);
    } while (!vex::hbstandin::IsWellFormedUtf16(wide.data(), wide.size()));
    std::string text = plat::Utf16ToUtf8(wide);
    // About one text in eight gets a random byte at a random place. The result may still be valid,
    // for example when one ASCII letter replaces another; the comparison holds in either case.
    if (!text.empty() && random() % 8 == 0) text[random() % text.size()] = static_cast<char>(random() % 256);
    return text;
}

// Differential test in both directions: the slot and ReferenceConvert get the same source and
// capacity, and must agree on the result, the count and each unit of the buffer.
TEST_F(TextConverter, GivesWhatTheStringConversionGaveOnRandomNames) {
    std::mt19937 random(20261225);
    int illFormed = 0, tooSmall = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::u16string wide = RandomName(random);
        const std::string narrow = RandomUtf8(random);
        // Serves to choose capacities near the real length. For an ill-formed name the call is
        // refused anyway, so the exact number does not matter there.
        const uint32_t units8 = static_cast<uint32_t>(plat::Utf16ToUtf8(wide).size());
        const uint32_t units16 = static_cast<uint32_t>(plat::Utf8ToUtf16(narrow).size());
        for (uint32_t slack : {0u, 1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", slack " << slack);
            {
                // Capacities run from two below the needed size to one above it: a text of 10
                // bytes is tried with 8, 9, 10 and 11. The condition keeps the unsigned
                // subtraction from wrapping for texts shorter than two bytes.
                const uint32_t capacity = units8 + slack >= 2 ? units8 + slack - 2 : 0;
                // Has the same size and the same poison as the buffer that Run prepares, so the
                // two vectors can be compared as a whole.
                std::vector<char> got, expected(capacity + 4, static_cast<char>(kPoison));
                uint32_t producedGot = 0, producedExpected = 0;
                const VEXRESULT result = Run(hb::kConvertToUtf8, wide, capacity, got, producedGot);
                const VEXRESULT reference = ReferenceConvert(wide, capacity, expected, producedExpected);
                ASSERT_EQ(result, reference);
                ASSERT_EQ(producedGot, producedExpected);
                ASSERT_EQ(got, expected) << "every byte of the destination, the guard area too";
                // A true comparison adds 1, so this counts the refusals.
                illFormed += result == vex::hbstandin::kResultNoTranslation;
                tooSmall += result == VEX_E_BUFFER_TOO_SMALL;
            }
            {
                const uint32_t capacity = units16 + slack >= 2 ? units16 + slack - 2 : 0;
                std::vector<char16_t> got, expected(capacity + 4, static_cast<char16_t>(kPoison | (kPoison << 8)));
                uint32_t producedGot = 0, producedExpected = 0;
                const VEXRESULT result = Run(hb::kConvertToUtf16, narrow, capacity, got, producedGot);
                const VEXRESULT reference = ReferenceConvert(narrow, capacity, expected, producedExpected);
                ASSERT_EQ(result, reference);
                ASSERT_EQ(producedGot, producedExpected);
                ASSERT_EQ(got, expected);
                illFormed += result == vex::hbstandin::kResultNoTranslation;
            }
        }
    }
    // Keeps the test meaningful: if the generators stopped producing bad or oversized texts, the
    // comparisons would still pass but would cover much less.
    EXPECT_GT(illFormed, 100) << "the refusals were compared too";
    EXPECT_GT(tooSmall, 100);
}

// One thing is wrong at a time, and each is put right before the next, so a refusal can be traced
// to the field named in the message.
TEST_F(TextConverter, RefusesWrongRequests) {
    const std::u16string source = u"abc";
    char out[8];
    // All fields are valid except the code page, which is not the UTF-8 one.
    hb::ConvertRequest request{1252, 3, sizeof out, 0, source.data(), out};
    EXPECT_EQ(Convert(hb::kConvertToUtf8, request), VEX_E_INVALIDARG) << "code page";
    request.CodePage = hb::kCodePageUtf8;
    EXPECT_EQ(Convert(0x10102, request), VEX_E_INVALIDARG) << "flags";
    request.Source = nullptr;
    EXPECT_EQ(Convert(hb::kConvertToUtf8, request), VEX_E_INVALIDARG) << "no source";
    // Restored before the destination is cleared; otherwise the missing source could still be the
    // cause of the refusal.
    request.Source = source.data();
    // The capacity is still 8, so a null destination is an error here, unlike the size query with
    // capacity 0.
    request.Destination = nullptr;
    EXPECT_EQ(Convert(hb::kConvertToUtf8, request), VEX_E_INVALIDARG) << "no destination";
    // Calls the slot directly, because the helper takes a reference and cannot pass a null
    // request.
    EXPECT_EQ(converter_.slots<hb::TextConverterVtbl>().Convert(converter_.get(),
                                                                hb::kConvertToUtf8, nullptr),
              VEX_E_INVALIDARG);
}

}  // namespace
}  // namespace standintest
