// The text converter of the host base stand-in, called through its slot as
// the library calls it.
#include <cstring>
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

    Ref converter_;
};

// Pairs of equal texts in both encodings. The Chinese text has 15 characters and 45 bytes. The
// boundary text holds the code points where the UTF-8 length changes, 7F/80, 7FF/800 and
// FFFF/10000, plus the highest one. The text with a zero inside is built with an explicit length,
// because a constructor without one would stop at the zero.
const struct {
    const char* name;
    std::u16string wide;
    std::string utf8;
} kTexts[] = {
    {"ascii", u"module.vexnfdrvctrlIO_log_level=25", "module.vexnfdrvctrlIO_log_level=25"},
    {"chinese", u"注册表项：控制台服务器地址列表",
     "\xE6\xB3\xA8\xE5\x86\x8C\xE8\xA1\xA8\xE9\xA1\xB9\xEF\xBC\x9A\xE6\x8E\xA7\xE5\x88\xB6\xE5"
     "\x8F\xB0\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\xE5\x9C\xB0\xE5\x9D\x80\xE5\x88\x97\xE8\xA1"
     "\xA8"},
    {"surrogate pairs", u"a\U0001F600b\U00020BB7", "a\xF0\x9F\x98\x80" "b\xF0\xA0\xAE\xB7"},
    {"boundaries", u"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF",
     "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"embedded zero", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
};

TEST_F(TextConverter, ConvertsBothWaysWithTerminator) {
    for (const auto& t : kTexts) {
        std::vector<char> narrow;
        uint32_t produced = 0;
        // One unit more than the text leaves room for the terminator.
        ASSERT_EQ(Run(hb::kConvertToUtf8, t.wide, t.utf8.size() + 1, narrow, produced), VEX_S_OK)
            << t.name;
        // The count leaves out the terminator, although it was written.
        EXPECT_EQ(produced, t.utf8.size()) << t.name;
        EXPECT_EQ(std::string(narrow.data(), produced), t.utf8) << t.name;
        EXPECT_EQ(narrow[produced], '\0') << t.name;
        // The unit after the terminator keeps its poison, so the converter does not clear the rest
        // of the buffer.
        EXPECT_EQ(static_cast<unsigned char>(narrow[produced + 1]), kPoison) << t.name;

        std::vector<char16_t> wide;
        ASSERT_EQ(Run(hb::kConvertToUtf16, t.utf8, t.wide.size() + 1, wide, produced), VEX_S_OK)
            << t.name;
        EXPECT_EQ(produced, t.wide.size()) << t.name;
        EXPECT_EQ(std::u16string(wide.data(), produced), t.wide) << t.name;
        EXPECT_EQ(wide[produced], u'\0') << t.name;
        // The same guard check for 16-bit units, where the poison reads 0xCCCC.
        EXPECT_EQ(wide[produced + 1], 0xCCCC) << t.name;
    }
}

TEST_F(TextConverter, CapacityTooSmallReportsUnitsNeededAndWritesNothing) {
    const auto& t = kTexts[1];  // Chinese: 3 bytes per character
    std::vector<char> narrow;
    uint32_t produced = 0;
    // Covers the pure size query, a capacity that cuts the first character, one that holds exactly
    // one character, and one byte short of the 45 needed.
    for (uint32_t capacity : {0u, 1u, 3u, static_cast<uint32_t>(t.utf8.size() - 1)}) {
        EXPECT_EQ(Run(hb::kConvertToUtf8, t.wide, capacity, narrow, produced),
                  VEX_E_BUFFER_TOO_SMALL)
            << capacity;
        EXPECT_EQ(produced, t.utf8.size()) << capacity;
        // Looks at the whole buffer, so text that would have fitted in part must not be left
        // behind either.
        for (char c : narrow) ASSERT_EQ(static_cast<unsigned char>(c), kPoison) << capacity;
    }
    std::vector<char16_t> wide;
    // The same rule in the other direction: 14 units for a text of 15.
    EXPECT_EQ(Run(hb::kConvertToUtf16, t.utf8, t.wide.size() - 1, wide, produced),
              VEX_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(produced, t.wide.size());
    for (char16_t c : wide) ASSERT_EQ(c, 0xCCCC);
}

// The terminator is optional: this text needs 10 bytes, and with a capacity of 10 the call
// succeeds and leaves the following byte alone. Callers that need a terminated string must pass
// one unit more than the count.
TEST_F(TextConverter, ExactCapacitySucceedsWithoutTerminator) {
    const auto& t = kTexts[2];
    std::vector<char> narrow;
    uint32_t produced = 0;
    ASSERT_EQ(Run(hb::kConvertToUtf8, t.wide, t.utf8.size(), narrow, produced), VEX_S_OK);
    EXPECT_EQ(std::string(narrow.data(), produced), t.utf8);
    EXPECT_EQ(static_cast<unsigned char>(narrow[produced]), kPoison);
}

TEST_F(TextConverter, EmptySourceGivesEmptyText) {
    std::vector<char> narrow;
    uint32_t produced = 1;
    // With room available, an empty text still gets its terminator.
    EXPECT_EQ(Run(hb::kConvertToUtf8, std::u16string(), 4, narrow, produced), VEX_S_OK);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(narrow[0], '\0');
    std::vector<char16_t> wide;
    // Zero units fit into zero capacity, so this succeeds even with a null destination and is not
    // reported as too small.
    EXPECT_EQ(Run(hb::kConvertToUtf16, std::string(), 0, wide, produced), VEX_S_OK);
    EXPECT_EQ(produced, 0u);
}

TEST_F(TextConverter, IllFormedUtf16IsRefused) {
    // Each case breaks the pairing rule at a different place: the end of the text, a low unit
    // alone, a high unit before an ordinary one, and a reversed pair.
    const std::u16string kCases[] = {
        std::u16string(u"ab") + char16_t(0xD800),                // high surrogate at the end
        std::u16string(u"a") + char16_t(0xDC00) + u"b",          // lone low surrogate
        std::u16string(u"a") + char16_t(0xD83D) + u"x",          // high followed by no low
        std::u16string(1, char16_t(0xDE00)) + char16_t(0xD83D),  // pair in the wrong order
    };
    for (const std::u16string& source : kCases) {
        std::vector<char> narrow;
        uint32_t produced = 7;
        EXPECT_EQ(Run(hb::kConvertToUtf8, source, 64, narrow, produced),
                  vex::hbstandin::kResultNoTranslation);
        // A refusal sets the count to 0 rather than leaving the start value or the length of the
        // valid part.
        EXPECT_EQ(produced, 0u);
        // The first two cases begin with valid letters, and even those must not reach the
        // destination.
        EXPECT_EQ(static_cast<unsigned char>(narrow[0]), kPoison);
    }
}

TEST_F(TextConverter, IllFormedUtf8IsRefused) {
    // Some literals are split because a hex escape takes every hex digit that follows: "\x80b"
    // would be read as one escape, not as a byte and the letter b.
    const std::string kCases[] = {
        "a\x80" "b",          // stray continuation byte
        "\xE6\xB3",           // truncated three-byte sequence
        "\xE6\xB3" "a",       // sequence cut by an ASCII byte
        "\xC0\xAF",           // overlong "/"
        "\xE0\x80\xAF",       // overlong, three bytes
        "\xED\xA0\x80",       // encoded surrogate
        "\xF4\x90\x80\x80",   // above U+10FFFF
        "\xFF",               // never valid
    };
    for (const std::string& source : kCases) {
        std::vector<char16_t> wide;
        uint32_t produced = 7;
        EXPECT_EQ(Run(hb::kConvertToUtf16, source, 64, wide, produced),
                  vex::hbstandin::kResultNoTranslation)
            << testing::PrintToString(source);
        EXPECT_EQ(produced, 0u);
        // Checks the first unit, which would already hold the letter a in the first case if output
        // were written before the error is found.
        EXPECT_EQ(wide[0], 0xCCCC);
    }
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

// Text of `length` units drawn from runs of one kind (ASCII, two-byte,
// three-byte, pairs beyond the BMP, zero units, lone surrogates when
// `lone`), so that the vector paths meet blocks of each kind and blocks
// that mix them.
std::u16string RandomUnits(std::mt19937& random, size_t length, bool lone) {
    static const char16_t kAscii[] = u"abcxyz-.09";
    static const char16_t kTwo[] = u"\u0080\u00e9\u043f\u03b4\u0645\u07ff";
    // The last two units, 0xD7FF and 0xE000, lie directly on either side of the surrogate range
    // and must be handled as ordinary three-byte characters.
    static const char16_t kThree[] = u"\u0800\u4f8b\u0909\u30c6\uffff\ud7ff\ue000";
    std::u16string text;
    while (text.size() < length) {
        // Kind 5, the lone surrogate, can be drawn only when `lone` is set; without it the text is
        // well formed.
        const unsigned kind = random() % (lone ? 6 : 5);
        // Runs of 1 to 12 units give blocks of one kind as well as blocks in which the kind
        // changes.
        size_t run = 1 + random() % 12;
        for (; run > 0 && text.size() < length; --run) {
            switch (kind) {
                case 0: text += kAscii[random() % 10]; break;
                case 1: text += kTwo[random() % 6]; break;
                case 2: text += kThree[random() % 7]; break;
                case 3:
                    // A pair needs two units. When one place is left, a plain letter fills it, so
                    // the text has exactly the requested length and no pair is cut in half.
                    if (text.size() + 2 > length) {
                        text += u'q';
                        break;
                    }
                    text += static_cast<char16_t>(0xD800 + random() % 0x400);
                    text += static_cast<char16_t>(0xDC00 + random() % 0x400);
                    break;
                case 4: text += random() % 4 == 0 ? u'\0' : u'.'; break;
                // Any surrogate, high or low; two in a row may form a valid pair by chance, so
                // `lone` does not guarantee a refusal.
                default: text += static_cast<char16_t>(0xD800 + random() % 0x800); break;
            }
        }
    }
    return text;
}

// Every way of writing UTF-8 this processor has against the one that
// writes a byte at a time: same result, same count, and the same bytes in
// the whole destination and past it, on lengths around the vector widths
// and exact, short and ample capacities.
TEST(TextConverterPaths, EveryPathWritesWhatTheBytewiseOneWrites) {
    using vex::hbstandin::Conversion;
    using vex::hbstandin::Utf8Path;
    std::vector<Utf8Path> paths;
    // Paths that this processor lacks are left out, so what is compared depends on the machine.
    for (Utf8Path path : {Utf8Path::kWords, Utf8Path::kSse2, Utf8Path::kShuffles, Utf8Path::kCompress})
        if (vex::hbstandin::HasUtf8Path(path)) paths.push_back(path);
    // Without a single path the loops below would compare nothing and pass.
    ASSERT_FALSE(paths.empty());
    std::mt19937 random(20261226);
    int compared = 0, refused = 0;
    for (int round = 0; round < 4000; ++round) {
        // Mostly name lengths; now and then a text long enough to overflow
        // 16-bit counters.
        const size_t length = round < 200          ? static_cast<size_t>(round % 50)
                              : round % 1000 == 999 ? 140000 + static_cast<size_t>(round % 7)
                                                    : static_cast<size_t>(random() % 140);
        // Every third round may contain lone surrogates, so refusals are compared along with
        // conversions.
        std::u16string text = RandomUnits(random, length, round % 3 == 0);
        if (length > 1000)  // long texts, mostly ASCII (two off each unit's count) and without surrogates
            for (char16_t& unit : text)
                if (unit >= 0x800 || random() % 8 != 0) unit = u'x';
        size_t units = 0;
        std::vector<char> probe(1);
        // With capacity 0 this call only measures: `units` receives the byte count that the
        // capacities below are built from. The one-byte probe supplies a pointer that is not null.
        const Conversion sized = vex::hbstandin::Utf16ToUtf8Along(Utf8Path::kEach, text.data(), text.size(),
                                                                  probe.data(), 0, &units);
        // Exact, with room for a terminator, one byte short, and two ample sizes. One unit needs
        // at most three bytes, and a pair needs four for its two units, so 3 * length is enough
        // for any text.
        for (size_t capacity : {units, units + 1, units ? units - 1 : 0, 3 * length + 1, 3 * length + 40}) {
            // The guard area is 32 bytes here, wider than in the fixture, so that a block store
            // running past the capacity lands in memory the test compares.
            std::vector<char> expected(capacity + 32, static_cast<char>(kPoison));
            size_t neededExpected = 7;
            const Conversion reference = vex::hbstandin::Utf16ToUtf8Along(
                Utf8Path::kEach, text.data(), text.size(), expected.data(), capacity, &neededExpected);
            for (Utf8Path path : paths) {
                SCOPED_TRACE(testing::Message() << "round " << round << ", length " << length << ", capacity "
                                                << capacity << ", path " << static_cast<int>(path));
                std::vector<char> got(capacity + 32, static_cast<char>(kPoison));
                // Starts from 9 where the reference starts from 7, so a path that leaves the count
                // unset cannot match by accident.
                size_t neededGot = 9;
                ASSERT_EQ(vex::hbstandin::Utf16ToUtf8Along(path, text.data(), text.size(), got.data(), capacity,
                                                           &neededGot),
                          reference);
                ASSERT_EQ(neededGot, neededExpected);
                // Compares the whole buffer, so a path may not leave stray bytes behind the text
                // even where the capacity would allow it.
                ASSERT_EQ(got, expected);
                ++compared;
            }
            // Counts once for each of the five capacities, so one ill-formed text adds 5.
            refused += reference == Conversion::kIllFormed;
        }
        // The paths above are compared with the bytewise writer, so that writer needs a check of
        // its own against an independent conversion.
        if (sized != Conversion::kIllFormed) {
            // The bytewise writer itself against the platform's conversion.
            std::vector<char> whole(units + 1);
            ASSERT_EQ(vex::hbstandin::Utf16ToUtf8Along(Utf8Path::kEach, text.data(), text.size(), whole.data(),
                                                       whole.size(), &units),
                      Conversion::kDone);
            ASSERT_EQ(std::string(whole.data(), units), plat::Utf16ToUtf8(text)) << "round " << round;
        }
    }
    EXPECT_GT(refused, 500) << "lone surrogates were compared too";
    // The 4000 rounds with five capacities give 20000 comparisons for each path, so a single
    // available path is enough to pass this.
    EXPECT_GT(compared, 10000);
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
