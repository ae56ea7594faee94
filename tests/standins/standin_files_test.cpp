// The host base stand-in objects that work with the product's folders: the
// path service, the log sink and the common configuration.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "folders.h"
#include "platform/testplat.h"
#include "hostbase_standin.h"
#include "standin_test_util.h"
#include "support/test_env.h"

namespace standintest {
namespace {

using vex::hbstandin::kResultFileNotFound;
using vex::hbstandin::kResultNotFound;

std::u16string Wide(const std::string& text) { return plat::Utf8ToUtf16(text); }

// The empty check has to come first, because back() on an empty string is undefined.
bool EndsInSeparator(const std::u16string& path) {
    return !path.empty() && (path.back() == u'/' || path.back() == u'\\');
}

// ---- Path service ----------------------------------------------------------

TEST(PathService, GivesTheConfiguredFolders) {
    Ref paths = CreateFromComponent(u"module.base", hb::kPathService);
    ASSERT_TRUE(paths);
    const auto& slots = paths.slots<hb::PathServiceVtbl>();
    const std::u16string product = U(slots.GetPath(paths.get(), hb::kPathProductFolder, 0));
    const std::u16string config = U(slots.GetPath(paths.get(), hb::kPathConfigFolder, 0));
    // The product folder comes with one trailing separator and the config folder without. This
    // assertion stops the test before the next check cuts the last character off unseen.
    ASSERT_TRUE(EndsInSeparator(product)) << plat::Utf16ToUtf8(product);
    EXPECT_EQ(product.substr(0, product.size() - 1), Wide(vextest::ProductDir()));
    EXPECT_EQ(config, Wide(vextest::ConfigDir()));
}

TEST(PathService, RefusesOtherRequests) {
    Ref paths = CreateFromComponent(u"module.base", hb::kPathService);
    ASSERT_TRUE(paths);
    const auto& slots = paths.slots<hb::PathServiceVtbl>();
    // A refusal shows as a null pointer, since GetPath returns the text itself and has no separate
    // result code.
    for (uint32_t request : {0u, 0x200000u, 0x200001u, 0x200003u, 0x200008u, 7u})
        EXPECT_EQ(slots.GetPath(paths.get(), request, 0), nullptr) << request;
    // A folder id that is otherwise answered is refused as soon as the last argument is not 0.
    EXPECT_EQ(slots.GetPath(paths.get(), hb::kPathConfigFolder, 1), nullptr);
}

TEST(PathService, TextsStayValidUntilTheServiceIsReleased) {
    Ref first = CreateFromComponent(u"module.base", hb::kPathService);
    ASSERT_TRUE(first);
    // The service keeps ownership of the returned text. The test only holds the pointer and frees
    // nothing.
    const VEXWCHAR* text =
        first.slots<hb::PathServiceVtbl>().GetPath(first.get(), hb::kPathProductFolder, 0);
    // The content is copied before a second service exists, so the comparison at the end would
    // show it if another instance overwrote or freed the text behind the pointer.
    const std::u16string copy = U(text);
    {
        // The second service lives only inside this block, so both its own lookup and its end
        // happen while the first one is still held.
        Ref second = CreateFromComponent(u"module.base", hb::kPathService);
        ASSERT_TRUE(second);
        second.slots<hb::PathServiceVtbl>().GetPath(second.get(), hb::kPathProductFolder, 0);
    }
    EXPECT_EQ(U(text), copy);
}

// A given product folder wins, otherwise the library path up to and including its last separator
// is used. One separator is appended unless it is there already, in the style the path uses, and
// "/" when it has none: "C:\Prod" becomes "C:\Prod\", but "产品" becomes "产品/". An empty config
// becomes the finished product folder plus "config", while a given one is passed on unchanged.
TEST(Folders, ResolveFromSettingsOrTheLibraryFolder) {
    const struct {
        std::string product, config;
        std::u16string library;
        std::u16string wantProduct, wantConfig;
    } kCases[] = {
        {"/srv/prod", "/srv/conf", u"/x/VEXBase.so", u"/srv/prod/", u"/srv/conf"},
        {"/srv/prod/", "", u"/x/VEXBase.so", u"/srv/prod/", u"/srv/prod/config"},
        {"C:\\Prod", "", u"Z:\\x\\VEXBase.dll", u"C:\\Prod\\", u"C:\\Prod\\config"},
        {"C:/Prod/Sub", "", u"", u"C:/Prod/Sub/", u"C:/Prod/Sub/config"},
        {"", "", u"/opt/vex/lib/VEXBase.so", u"/opt/vex/lib/", u"/opt/vex/lib/config"},
        {"", "D:\\conf", u"C:\\Program Files\\VEX\\VEXBase.dll", u"C:\\Program Files\\VEX\\",
         u"D:\\conf"},
        {"产品", "", u"", u"产品/", u"产品/config"},
    };
    for (const auto& c : kCases) {
        // The function works on plain strings, so the Windows and the POSIX shapes are both
        // checked whichever platform runs the test.
        const vex::hbstandin::Folders folders =
            vex::hbstandin::ResolveFolders(c.product, c.config, c.library);
        EXPECT_EQ(folders.product, c.wantProduct) << c.product;
        EXPECT_EQ(folders.config, c.wantConfig) << c.product;
    }
}

// ---- Log sink --------------------------------------------------------------

class LogSink : public ::testing::Test {
protected:
    // Creates a sink and gives it its module name, which it needs before it can write. EXPECT is
    // used because the ASSERT macros need a function that returns void, so callers must check the
    // returned Ref themselves.
    static Ref NewSink(const char16_t* module) {
        Ref sink = CreateFromComponent(u"module.base", hb::kLogSink);
        EXPECT_TRUE(sink);
        if (sink) {
            EXPECT_EQ(Slots(sink).SetModule(sink.get(), W(module), 0), VEX_S_OK);
        }
        return sink;
    }
    static const hb::LogSinkVtbl& Slots(const Ref& sink) {
        return sink.slots<hb::LogSinkVtbl>();
    }
    // The module name is used unchanged as the file name, below a "log" folder inside the product
    // folder.
    static std::string LogFile(const std::string& module) {
        return vextest::ProductDir() + "/log/" + module + ".log";
    }
    // A final newline adds no empty entry: "a\nb\n" gives two lines. Tests can therefore compare
    // the size directly with the number of lines written.
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// The line without its leading "YYYY-MM-DD HH:MM:SS.mmm " stamp; empty when
// the line does not start with one.
std::string AfterStamp(const std::string& line) {
    // In this pattern a '0' stands for any digit and every other character for itself. Only the
    // form is checked, so a month of 99 would pass.
    const std::string shape = "0000-00-00 00:00:00.000 ";
    // This also keeps the loop below inside the line. A line holding nothing but a stamp counts as
    // having no text.
    if (line.size() <= shape.size()) return {};
    for (size_t i = 0; i < shape.size(); ++i) {
        // The cast is needed because isdigit is undefined for negative values, which bytes of
        // UTF-8 text are where char is signed.
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return {};
    }
    return line.substr(shape.size());
}

TEST_F(LogSink, WritesOneLinePerMessageIntoTheModuleFile) {
    // Only this module's file: other sinks of the process keep theirs open.
    std::filesystem::remove(std::filesystem::u8path(LogFile("module.sinktest")));
    Ref sink = NewSink(u"module.sinktest");
    ASSERT_TRUE(sink);
    const uint32_t options[4] = {0, 7, 0, 0};
    EXPECT_EQ(Slots(sink).SetLevel(sink.get(), 30), VEX_S_OK);
    EXPECT_EQ(Slots(sink).SetOptions(sink.get(), options), VEX_S_OK);

    const struct {
        const char16_t* message;
        int32_t level;
        std::string line;  // after the time stamp
    } kMessages[] = {
        {u"120 first message\n", 35, "35 120 first message"},
        {u"121 no newline", 30, "30 121 no newline"},
        {u"122 注册表项：控制台服务器地址列表[%s]\n", 25,
         "25 122 \xE6\xB3\xA8\xE5\x86\x8C\xE8\xA1\xA8\xE9\xA1\xB9\xEF\xBC\x9A\xE6\x8E\xA7\xE5\x88"
         "\xB6\xE5\x8F\xB0\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\xE5\x9C\xB0\xE5\x9D\x80\xE5\x88\x97"
         "\xE8\xA1\xA8[%s]"},
        {u"below the sink's level is still written\n", 10,
         "10 below the sink's level is still written"},
        {u"two\nlines\n", -1, "-1 two"},
    };
    for (const auto& m : kMessages)
        EXPECT_EQ(Slots(sink).Write(sink.get(), W(m.message), m.level), VEX_S_OK);

    const std::vector<std::string> lines = Lines(vextest::ReadFile(LogFile("module.sinktest")));
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(AfterStamp(lines[i]), kMessages[i].line) << lines[i];
    }
    EXPECT_EQ(lines[5], "lines");  // the message is written as it is

    const auto& inspect = sink.slots<vex::hbstandin::LogSinkInspectVtbl>();
    EXPECT_EQ(inspect.GetLevel(sink.get()), 30);
    uint32_t words[4] = {9, 9, 9, 9};
    inspect.GetOptions(sink.get(), words);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 4), std::vector<uint32_t>({0, 7, 0, 0}));
}

// Both sinks are open at the same time, so a file or name shared between instances would put one
// module's text into the other's file.
TEST_F(LogSink, EachModuleNameHasItsOwnFile) {
    Ref a = NewSink(u"module.sinkA");
    Ref b = NewSink(u"module.sinkB");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Slots(a).Write(a.get(), W(u"for A\n"), 35), VEX_S_OK);
    EXPECT_EQ(Slots(b).Write(b.get(), W(u"for B\n"), 35), VEX_S_OK);
    const std::string textA = vextest::ReadFile(LogFile("module.sinkA"));
    const std::string textB = vextest::ReadFile(LogFile("module.sinkB"));
    // The leading space and the final newline tie the match to the level field and to the end of
    // the line. Searching instead of counting lets earlier content stay in the file.
    EXPECT_NE(textA.find(" 35 for A\n"), std::string::npos);
    EXPECT_EQ(textA.find("for B"), std::string::npos);
    EXPECT_NE(textB.find(" 35 for B\n"), std::string::npos);
}

TEST_F(LogSink, RefusesWhatItCannotWrite) {
    // The sink is created directly, not with NewSink, because the first check needs one that has
    // no name yet.
    Ref sink = CreateFromComponent(u"module.base", hb::kLogSink);
    ASSERT_TRUE(sink);
    EXPECT_EQ(Slots(sink).Write(sink.get(), W(u"before any name\n"), 35), VEX_E_FAIL);
    // The name becomes part of a file path, so an empty name, either kind of separator, a drive
    // colon and ".." are all refused.
    for (const char16_t* bad : {u"", u"../escape", u"a/b", u"a\\b", u"C:x", u".."})
        EXPECT_EQ(Slots(sink).SetModule(sink.get(), W(bad), 0), VEX_E_INVALIDARG);
    EXPECT_EQ(Slots(sink).SetModule(sink.get(), nullptr, 0), VEX_E_INVALIDARG);
    // A refused name leaves the sink unnamed, so writing still fails as it did before the first
    // SetModule.
    EXPECT_EQ(Slots(sink).Write(sink.get(), W(u"still no name\n"), 35), VEX_E_FAIL);
    // Seen from the log folder, "../escape" would end up here, directly in the product folder.
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::u8path(vextest::ProductDir() + "/escape.log")));
    // Earlier refusals do not spoil the sink: a good name is still accepted. It has to be set
    // before the null checks, so that the result of Write is about the null message and not about
    // the missing name.
    ASSERT_EQ(Slots(sink).SetModule(sink.get(), W(u"module.sinkrefuse"), 0), VEX_S_OK);
    EXPECT_EQ(Slots(sink).Write(sink.get(), nullptr, 35), VEX_E_INVALIDARG);
    EXPECT_EQ(Slots(sink).SetOptions(sink.get(), nullptr), VEX_E_INVALIDARG);
}

#ifndef _WIN32
// A link planted in the log file's place (here at the cache file beside
// it) is not written through: the message is refused, the cache file keeps
// its content.  POSIX only: Wine 8 makes no reparse points.
TEST_F(LogSink, APlantedLinkIsNotWrittenThrough) {
    const std::string victim = vextest::ProductDir() + "/nf_rules_cache";
    vextest::WriteFile(victim, "cached rules");
    std::filesystem::create_directories(std::filesystem::u8path(vextest::ProductDir() + "/log"));
    const std::string file = LogFile("module.sinklink");
    // create_symlink fails when the path exists, so a log file left by an earlier run has to go
    // first.
    std::filesystem::remove(std::filesystem::u8path(file));
    std::filesystem::create_symlink(std::filesystem::u8path(victim), std::filesystem::u8path(file));
    // Naming the sink succeeds with the link already in place. The refusal comes only from Write.
    Ref sink = NewSink(u"module.sinklink");
    ASSERT_TRUE(sink);
    EXPECT_EQ(Slots(sink).Write(sink.get(), W(u"a line\n"), 35), VEX_E_FAIL);
    EXPECT_EQ(vextest::ReadFile(victim), "cached rules");
    // Removing the path deletes the link itself and leaves its target alone. The same sink then
    // writes normally, which shows that the refusal is not remembered.
    std::filesystem::remove(std::filesystem::u8path(file));
    EXPECT_EQ(Slots(sink).Write(sink.get(), W(u"a line\n"), 35), VEX_S_OK);
    EXPECT_NE(vextest::ReadFile(file).find(" 35 a line\n"), std::string::npos);
}
#endif

// The sink opens its file once and keeps it: a line after the file was
// renamed still goes into it, through the handle, and no new file is made.
TEST_F(LogSink, KeepsItsFileOpen) {
    Ref sink = NewSink(u"module.sinkkept");
    ASSERT_TRUE(sink);
    const std::string file = LogFile("module.sinkkept"), moved = file + ".moved";
    std::filesystem::remove(std::filesystem::u8path(moved));
    EXPECT_EQ(Slots(sink).Write(sink.get(), W(u"first\n"), 35), VEX_S_OK);
    std::filesystem::rename(std::filesystem::u8path(file), std::filesystem::u8path(moved));
    EXPECT_EQ(Slots(sink).Write(sink.get(), W(u"second\n"), 35), VEX_S_OK);
    const std::vector<std::string> lines = Lines(vextest::ReadFile(moved));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(AfterStamp(lines[1]), "35 second");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(file)));
}

// A log file that fails the trust check of the files the library reads (a
// second name of another file; POSIX: one others may write, another
// account's) is not written; its refusal is named once on the debugger
// output, not once per line.
TEST_F(LogSink, ARefusedLogFileIsNotWrittenAndNamedOnce) {
    struct Case {
        const char* module;
        std::string reason;
        void (*plant)(const std::string& file);
    };
    std::vector<Case> cases = {
        {"module.sinksecond", "has 2 hard links",
         [](const std::string& file) {
             vextest::WriteFile(file + ".other", "kept\n");
             std::filesystem::create_hard_link(std::filesystem::u8path(file + ".other"),
                                               std::filesystem::u8path(file));
         }},
#ifndef _WIN32
        {"module.sinkopen", "may be written by others (mode 0666)",
         [](const std::string& file) {
             vextest::WriteFile(file, "kept\n");
             ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
         }},
#endif
    };
#ifndef _WIN32
    if (::geteuid() == 0)
        cases.push_back({"module.sinkforeign", "is owned by uid 65534", [](const std::string& file) {
                             vextest::WriteFile(file, "kept\n");
                             ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
                             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
                         }});
#endif
    std::filesystem::create_directories(std::filesystem::u8path(vextest::ProductDir() + "/log"));
    const std::string debug = vextest::ProductDir() + "/sink-debug.txt";
    const std::string saved = plat::GetEnv("VEX_DEBUG_OUTPUT");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        const std::string file = LogFile(c.module);
        c.plant(file);
        std::filesystem::remove(std::filesystem::u8path(debug));
        plat::SetEnv("VEX_DEBUG_OUTPUT", debug);
        Ref sink = NewSink(plat::Utf8ToUtf16(c.module).c_str());
        ASSERT_TRUE(sink);
        EXPECT_EQ(Slots(sink).Write(sink.get(), W(u"one\n"), 35), VEX_E_FAIL);
        EXPECT_EQ(Slots(sink).Write(sink.get(), W(u"two\n"), 35), VEX_E_FAIL);
        plat::SetEnv("VEX_DEBUG_OUTPUT", saved);
        EXPECT_EQ(vextest::ReadFile(file), "kept\n");
        // One line, naming the file (as the sink joins its path) and why.
        const std::string told = vextest::ReadFile(debug);
        const std::string tail = std::string(c.module) + ".log refused: " + c.reason + " (error 1307)\n";
        EXPECT_EQ(told.rfind("log file ", 0), 0u) << told;
        ASSERT_GE(told.size(), tail.size()) << told;
        EXPECT_EQ(told.substr(told.size() - tail.size()), tail) << told;
        EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    }
}

TEST_F(LogSink, LinesOfConcurrentWritersNeverMix) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    Ref shared = NewSink(u"module.sinkthreads");
    ASSERT_TRUE(shared);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while threads run.
        // Everything else is captured by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            // Half the threads share one sink, the others have a sink each.
            Ref own = t % 2 ? NewSink(u"module.sinkthreads") : Ref();
            // Threads 1 and 3 use their own sink, 0 and 2 the shared one. This covers locking
            // within one object as well as between objects that write to the same file.
            const Ref& sink = own ? own : shared;
            // The filler letter follows from the thread number, so thread 2 writes "thread 2 " and
            // a hundred times "c". A piece of another thread's line would stand out.
            const std::u16string message =
                u"thread " + std::u16string(1, char16_t(u'0' + t)) + u" " +
                std::u16string(100, char16_t(u'a' + t)) + u"\n";
            // Results are not checked here. A lost message shows up in the line counts after the
            // join.
            for (int i = 0; i < kPerThread; ++i)
                Slots(sink).Write(sink.get(), W(message.c_str()), 25);
        });
    }
    // All writers must have finished before the file is read.
    for (std::thread& thread : threads) thread.join();

    const std::vector<std::string> lines = Lines(vextest::ReadFile(LogFile("module.sinkthreads")));
    ASSERT_EQ(lines.size(), size_t(kThreads * kPerThread));
    int perThread[kThreads] = {};
    for (const std::string& line : lines) {
        const std::string text = AfterStamp(line);
        // The prefix "25 thread 0 " has 12 characters, so a whole line is 112 long after its
        // stamp. Two merged lines or a torn one fail here.
        ASSERT_EQ(text.size(), std::string("25 thread 0 ").size() + 100) << line;
        ASSERT_EQ(text.compare(0, 10, "25 thread "), 0) << line;
        // The thread digit is at offset 10, a space at 11, and the filler starts at 12.
        const int t = text[10] - '0';
        // This has to be an assertion, because t is used as an index into perThread below.
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(text.substr(12), std::string(100, char('a' + t))) << line;
        ++perThread[t];
    }
    for (int count : perThread) EXPECT_EQ(count, kPerThread);
}

// ---- Common configuration --------------------------------------------------

class CommonConfig : public ::testing::Test {
protected:
    static std::string FilePath() {
        return vextest::ConfigDir() + "/" + plat::Utf16ToUtf8(vex::hbstandin::kCommonConfigFile);
    }
    void SetUp() override {
        // Creating the configuration object needs no file. Each test writes its own file
        // afterwards, and the file is read when a section is asked for.
        config_ = CreateFromComponent(u"module.commonconfig", hb::kCommonConfig);
        ASSERT_TRUE(config_);
    }
    void TearDown() override {
        // The next test must start without a file, which MissingFileOrSectionGivesNoSection relies
        // on. Removing a file that does not exist is no error.
        std::filesystem::remove(std::filesystem::u8path(FilePath()));
    }

    Ref Section(const char16_t* name, VEXRESULT* result = nullptr) {
        // The pointer starts with an impossible value, so the check below proves that a failing
        // call sets it to null and does not merely leave it alone.
        hb::Object* section = reinterpret_cast<hb::Object*>(0x1);
        const VEXRESULT answer =
            config_.slots<hb::CommonConfigVtbl>().GetSection(config_.get(), W(name), &section);
        if (result) *result = answer;
        if (answer < 0) {
            EXPECT_EQ(section, nullptr);
        }
        // On failure an empty Ref is returned whatever the pointer holds, so the marker value is
        // never wrapped or called through.
        return Ref(answer < 0 ? nullptr : section);
    }
    // Works like Section, one level down. It passes 0 and 3 as the last two arguments, a pair the
    // lookup accepts. ValueLookupChecksItsArguments covers pairs that it refuses.
    static Ref Value(const Ref& section, const char16_t* key, VEXRESULT* result = nullptr) {
        hb::Object* value = reinterpret_cast<hb::Object*>(0x1);
        const VEXRESULT answer = section.slots<hb::ConfigSectionVtbl>().GetValue(
            section.get(), W(key), &value, 0, 3);
        if (result) *result = answer;
        if (answer < 0) {
            EXPECT_EQ(value, nullptr);
        }
        return Ref(answer < 0 ? nullptr : value);
    }
    // The text, read with the size probe the library uses.
    static std::string Text(const Ref& value) {
        const auto& slots = value.slots<hb::ConfigValueVtbl>();
        uint32_t length = 0;
        // With a null buffer the call only reports the size, which includes the terminating zero.
        // An empty value therefore gives 1.
        EXPECT_EQ(slots.GetText(value.get(), nullptr, &length), VEX_S_OK);
        // The buffer is filled with a character other than zero, so the zero found at its end must
        // have been written by GetText.
        std::u16string buffer(length, u'\x7F');
        EXPECT_EQ(slots.GetText(value.get(), reinterpret_cast<VEXWCHAR*>(&buffer[0]), &length), VEX_S_OK);
        EXPECT_EQ(length, buffer.size());
        EXPECT_EQ(buffer.back(), u'\0');
        // The terminating zero is counted in the buffer and has to be cut off, or it would become
        // part of the returned string.
        return plat::Utf16ToUtf8(buffer.substr(0, buffer.size() - 1));
    }

    Ref config_;
};

// Each line exercises one parsing rule: a byte order mark, mixed CRLF and LF endings, a key before
// any section, blanks around keys and section names, repeated keys, comments, a line without "=",
// and a section that is opened twice.
const char kConfigText[] =
    "\xEF\xBB\xBF# common configuration of the tests\r\n"
    "orphan=before any section\r\n"
    "[base]\r\n"
    "edge_service.edge_list=[{\"edge\":{\"value\":\"10.0.0.1\"},\"port\":{\"value\":\"443\"}}]\r\n"
    "  white_list_setting.network_access_white_list  =  [ ] ;kept\n"
    "empty=\n"
    "equals=a=b=c\n"
    "twice=first\n"
    "twice=second\n"
    "chinese=\xE7\x99\xBD\xE5\x90\x8D\xE5\x8D\x95\n"
    "; a comment\n"
    "no equals sign here\n"
    "\n"
    "[ other ]\n"
    "edge_service.edge_list=other section\n"
    "[base]\n"
    "reopened=yes\n";

TEST_F(CommonConfig, LooksUpKeysOfASection) {
    vextest::WriteFile(FilePath(), kConfigText);
    Ref base = Section(u"base");
    ASSERT_TRUE(base);
    // Keys lose their surrounding blanks, but values keep theirs, as well as a ";" inside them.
    // The first "=" splits the line, so "equals=a=b=c" gives "a=b=c". The later of two equal keys
    // wins, and the second [base] block adds to the first. Key names are case sensitive, so
    // "Empty" does not find "empty".
    const struct {
        const char16_t* key;
        const char* text;  // null: not present
    } kCases[] = {
        {u"edge_service.edge_list",
         "[{\"edge\":{\"value\":\"10.0.0.1\"},\"port\":{\"value\":\"443\"}}]"},
        {u"white_list_setting.network_access_white_list", "  [ ] ;kept"},
        {u"empty", ""},
        {u"equals", "a=b=c"},
        {u"twice", "second"},
        {u"chinese", "\xE7\x99\xBD\xE5\x90\x8D\xE5\x8D\x95"},
        {u"reopened", "yes"},
        {u"orphan", nullptr},
        {u"missing", nullptr},
        {u"Empty", nullptr},
        {u"no equals sign here", nullptr},
    };
    for (const auto& c : kCases) {
        VEXRESULT result = 0;
        Ref value = Value(base, c.key, &result);
        if (c.text) {
            // This has to be an assertion, because Text calls through the returned object, which
            // is empty after a failed lookup.
            ASSERT_EQ(result, VEX_S_OK) << plat::Utf16ToUtf8(c.key);
            EXPECT_EQ(Text(value), c.text) << plat::Utf16ToUtf8(c.key);
        } else {
            EXPECT_EQ(result, kResultNotFound) << plat::Utf16ToUtf8(c.key);
        }
    }
    Ref other = Section(u"other");
    ASSERT_TRUE(other);
    // The same key also exists in [base] with another value, so this shows that lookups stay
    // within their section.
    EXPECT_EQ(Text(Value(other, u"edge_service.edge_list")), "other section");
}

TEST_F(CommonConfig, ValueSizeProtocol) {
    vextest::WriteFile(FilePath(), "[base]\nkey=0123456789\n");
    Ref base = Section(u"base");
    ASSERT_TRUE(base);
    Ref value = Value(base, u"key");
    ASSERT_TRUE(value);
    const auto& slots = value.slots<hb::ConfigValueVtbl>();

    // The 3 is deliberately too small: with a null buffer the incoming length is ignored and no
    // error is given.
    uint32_t length = 3;
    EXPECT_EQ(slots.GetText(value.get(), nullptr, &length), VEX_S_OK);
    EXPECT_EQ(length, 11u) << "characters with the terminating zero";

    // The value 10 is the edge case: the ten digits would fit, but not the terminating zero. The
    // needed size is still reported, so the caller can try again with a larger buffer.
    for (uint32_t small : {0u, 1u, 10u}) {
        std::u16string buffer(16, u'\x7F');
        length = small;
        EXPECT_EQ(slots.GetText(value.get(), reinterpret_cast<VEXWCHAR*>(&buffer[0]), &length), VEX_E_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 11u);
        EXPECT_EQ(buffer, std::u16string(16, u'\x7F')) << "nothing written";
    }
    // Exactly enough room and more than enough are both accepted. The length then tells what was
    // used, not how much room there was.
    for (uint32_t enough : {11u, 16u}) {
        std::u16string buffer(16, u'\x7F');
        length = enough;
        EXPECT_EQ(slots.GetText(value.get(), reinterpret_cast<VEXWCHAR*>(&buffer[0]), &length), VEX_S_OK);
        EXPECT_EQ(length, 11u);
        // The explicit count of 16 is needed because the literal contains a zero: ten digits, the
        // zero, and five untouched fill characters.
        EXPECT_EQ(buffer, std::u16string(u"0123456789\0\x7F\x7F\x7F\x7F\x7F", 16));
    }
    EXPECT_EQ(slots.GetText(value.get(), nullptr, nullptr), VEX_E_INVALIDARG);
}

// The host answers in wide characters and counts them: a text of Chinese
// characters (three bytes each in the file) is as long as it has characters.
TEST_F(CommonConfig, ValuesAreWideTextCountedInCharacters) {
    vextest::WriteFile(FilePath(), "[base]\nkey=\xE6\x8E\xA7\xE5\x88\xB6\xE5\x8F\xB0 a\n");
    Ref base = Section(u"base");
    ASSERT_TRUE(base);
    Ref value = Value(base, u"key");
    ASSERT_TRUE(value);
    uint32_t length = 0;
    EXPECT_EQ(value.slots<hb::ConfigValueVtbl>().GetText(value.get(), nullptr, &length), VEX_S_OK);
    // Three Chinese characters, a blank and "a" take 11 bytes in the file, but count as 5 here.
    EXPECT_EQ(length, 6u) << "five characters and the zero";
    EXPECT_EQ(Text(value), "\xE6\x8E\xA7\xE5\x88\xB6\xE5\x8F\xB0 a");
}

TEST_F(CommonConfig, MissingFileOrSectionGivesNoSection) {
    VEXRESULT result = 0;
    // No file has been written yet. A missing file has its own result code, different from that of
    // a missing section below.
    EXPECT_FALSE(Section(u"base", &result));
    EXPECT_EQ(result, kResultFileNotFound);

    vextest::WriteFile(FilePath(), "[other]\nkey=value\n");
    // Section names are case sensitive and are given without brackets. An empty name is simply not
    // found, whereas a null one is an invalid argument.
    for (const char16_t* name : {u"base", u"Other", u"", u"[other]"}) {
        EXPECT_FALSE(Section(name, &result));
        EXPECT_EQ(result, kResultNotFound);
    }
    hb::Object* section = reinterpret_cast<hb::Object*>(0x1);
    const auto& slots = config_.slots<hb::CommonConfigVtbl>();
    // Even when the name is refused, the output pointer is cleared.
    EXPECT_EQ(slots.GetSection(config_.get(), nullptr, &section), VEX_E_INVALIDARG);
    EXPECT_EQ(section, nullptr);
    // The section "other" exists, so this refusal can only be about the null output pointer.
    EXPECT_EQ(slots.GetSection(config_.get(), W(u"other"), nullptr), VEX_E_INVALIDARG);
}

#ifndef _WIN32
// The common configuration file passes the trust check of every file the
// library reads: a link, or a file others may write, reads as missing, and
// the debugger output names the file and the reason.  POSIX only: Wine 8
// makes no reparse points, and modes are POSIX's.
TEST_F(CommonConfig, AFileThatCannotBeTrustedReadsAsMissing) {
    const std::string debugFile = vextest::ProductDir() + "/commonconfig-debug.txt";
    // The variable belongs to the whole process, so its old value is kept and put back at the end
    // for the tests that follow.
    const std::string saved = plat::GetEnv("VEX_DEBUG_OUTPUT");
    plat::SetEnv("VEX_DEBUG_OUTPUT", debugFile);
    // Each case prepares the file in its own way. The lambdas capture nothing, which is what lets
    // them convert to plain function pointers.
    struct Case {
        const char* tag;
        void (*plant)(const std::string& path);
        const char* reason;
    } cases[] = {
        {"writable",
         [](const std::string& path) {
             vextest::WriteFile(path, "[base]\nkey=value\n");
             std::filesystem::permissions(std::filesystem::u8path(path), std::filesystem::perms::all);
         },
         "may be written by others (mode 0777)"},
        {"link",
         [](const std::string& path) {
             // The target is an ordinary file with valid content, so the link alone is the reason
             // for the refusal.
             vextest::WriteFile(path + ".target", "[base]\nkey=value\n");
             std::filesystem::create_symlink(std::filesystem::u8path(path + ".target"), std::filesystem::u8path(path));
         },
         "is a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        // The file of the previous case must go first, because create_symlink fails on an existing
        // path.
        std::filesystem::remove(std::filesystem::u8path(FilePath()));
        c.plant(FilePath());
        VEXRESULT result = 0;
        EXPECT_FALSE(Section(u"base", &result));
        EXPECT_EQ(result, kResultFileNotFound);
        // The debugger output is searched for the path together with this case's own reason, so a
        // message from the other case cannot satisfy the check.
        EXPECT_NE(vextest::ReadFile(debugFile).find("common configuration " + FilePath() + " refused: " + c.reason),
                  std::string::npos)
            << vextest::ReadFile(debugFile);
    }
    plat::SetEnv("VEX_DEBUG_OUTPUT", saved);
    // TearDown removes only the configuration path itself, so the link's target is deleted here.
    std::filesystem::remove(std::filesystem::u8path(FilePath() + ".target"));
}
#endif

TEST_F(CommonConfig, ValueLookupChecksItsArguments) {
    vextest::WriteFile(FilePath(), "[base]\nkey=value\n");
    Ref base = Section(u"base");
    ASSERT_TRUE(base);
    const auto& slots = base.slots<hb::ConfigSectionVtbl>();
    // Each pair differs from the accepted 0 and 3 in just one place, so both arguments are seen to
    // be checked separately.
    const struct {
        uint32_t zero, three;
    } kWrong[] = {{1, 3}, {0, 0}, {0, 2}};
    for (const auto& w : kWrong) {
        // The key exists, so only the wrong pair can cause the refusal, and the marker shows that
        // the output is cleared then too.
        hb::Object* value = reinterpret_cast<hb::Object*>(0x1);
        EXPECT_EQ(slots.GetValue(base.get(), W(u"key"), &value, w.zero, w.three),
                  VEX_E_INVALIDARG);
        EXPECT_EQ(value, nullptr);
    }
    hb::Object* value = nullptr;
    EXPECT_EQ(slots.GetValue(base.get(), nullptr, &value, 0, 3), VEX_E_INVALIDARG);
    EXPECT_EQ(slots.GetValue(base.get(), W(u"key"), nullptr, 0, 3), VEX_E_INVALIDARG);
}

TEST_F(CommonConfig, EachSectionLookupReadsTheFileAfresh) {
    vextest::WriteFile(FilePath(), "[base]\nkey=old\n");
    Ref before = Section(u"base");
    ASSERT_TRUE(before);
    // The file is replaced while the first section is still held, and the same configuration
    // object is then asked again.
    vextest::WriteFile(FilePath(), "[base]\nkey=new\n");
    Ref after = Section(u"base");
    ASSERT_TRUE(after);
    EXPECT_EQ(Text(Value(after, u"key")), "new");
    // This lookup happens after the file was rewritten and still finds the old value, so a section
    // answers from its own copy and does not go back to the file.
    EXPECT_EQ(Text(Value(before, u"key")), "old") << "a section keeps what it read";
}

}  // namespace
}  // namespace standintest
