// Cache files nested far beyond the 64 levels a document may hold, read at
// the creation of the control object: 64 MiB of "[" (the largest file the
// trust check lets through), 10 MiB of "[", and 64 MiB of objects nested in
// one another ({"a":{"a":...).  The file is "nf_rules_cache" beside the
// object's library file; no driver is reached (the installer is told to
// fail), so a creation without cache files is printed as the fixed cost.
//   time: the creation, against reading the same file's bytes whole
//     (plat::ReadWholeTextFile), the cost any reader of the file has.
//     Goal: at most 0.2 s.
//   memory: the peak heap of the creation (heap_count.h), against that of
//     reading the bytes, in runs of their own.  Goal: at most twice the
//     file's size.  Natively the resident set's high-water mark of the
//     whole process over one creation is printed too.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "component/control.h"
#include "heap_count.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/testplat.h"

namespace {


constexpr double kMiBScale = 1024.0 * 1024.0;
constexpr size_t kMiB = size_t{1} << 20;
constexpr double kMostSeconds = 0.2;
constexpr double kMostSizes = 2.0;

std::unique_ptr<vexbench::Summary> g_summary;

// `unit` repeated to `bytes` bytes.
std::string Repeated(const std::string& unit, size_t bytes) {
    std::string text;
    text.reserve(bytes);
    while (text.size() + unit.size() <= bytes) text += unit;
    return text;
}

struct Shape {
    std::string name;
    size_t bytes = 0;
    std::string folder;  // holds the library file's place and its cache file
};

struct Fixture {
    std::vector<Shape> shapes;
    bool written = true;

    explicit Fixture(const std::string& product) {
        const std::pair<std::string, std::string> made[] = {
            {"no cache file (the fixed cost)", ""},
            {"\"[\" x 64 MiB", Repeated("[", 64 * kMiB)},
            {"\"[\" x 10 MiB", Repeated("[", 10 * kMiB)},
            {"{\"a\": x 64 MiB", Repeated("{\"a\":", 64 * kMiB)},
        };
        int index = 0;
        for (const auto& [name, text] : made) {
            Shape shape{name, text.size(), product + "/shape" + std::to_string(index++)};
            plat::CreateFolders(plat::Utf8ToUtf16(shape.folder));
            if (!text.empty()) written &= plat::OverwriteTextFile(CacheFile(shape), text) == 0;
            shapes.push_back(std::move(shape));
        }
    }

    static std::u16string CacheFile(const Shape& shape) { return plat::Utf8ToUtf16(shape.folder + "/nf_rules_cache"); }
};

Fixture* g_fixture = nullptr;

void Create(const Shape& shape) {
    const std::u16string library = plat::Utf8ToUtf16(shape.folder + "/VEXNfDrvCtrlIO.dll");
    vex::BwCtrlImp object([library] { return library; });
    object.Arm();  // what the factory does with a new object: the cache files are read

}

bool ReadBytes(const Shape& shape) {
    if (shape.bytes == 0) return true;
    std::string text;
    const bool ok =
        plat::ReadWholeTextFile(Fixture::CacheFile(shape), std::numeric_limits<size_t>::max(), &text) == 0 &&
        text.size() == shape.bytes;
    benchmark::DoNotOptimize(text.data());
    return ok;
}

std::vector<vexbench::AgainstReading> Cases() {
    std::vector<vexbench::AgainstReading> cases;
    for (const Shape& shape : g_fixture->shapes)
        cases.push_back({shape.name, [&shape] { return Create(shape), true; }, [&shape] { return ReadBytes(shape); }});
    return cases;
}

void BM_Time(benchmark::State& state) {
    if (!vexbench::TimeAgainstReading(state, *g_summary, "create", Cases()) || !g_fixture->written)
        vexbench::Fail(state, *g_summary, "a cache file was not written or did not read whole");
}

void BM_Heap(benchmark::State& state) {
    if (!vexbench::PeakHeapAgainstReading(state, *g_summary, "create", "MiB", kMiBScale, Cases()) ||
        !g_fixture->written)
        vexbench::Fail(state, *g_summary, "a cache file was not written or did not read whole");
}

BENCHMARK(BM_Time)->Iterations(1 + vexbench::kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Heap)->Iterations(1 + vexbench::kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

// The resident set's high-water mark of the process (VmHWM, bytes), after
// resetting it to the resident set now; -1 where there is none.
int64_t HighWaterMark(bool reset) {
    if (reset) {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        if (!clear) return -1;
    }
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

int64_t ResidentNow() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string product = plat::MakeTempFolder("vexnf-bench-");
    plat::SetEnv("VEX_PRODUCT_DIR", product);
    plat::SetEnv("VEXNFCTRL_RESULT", "0x80004005");  // no driver is installed
    g_summary = std::make_unique<vexbench::Summary>("nesting_bench", vexbench::TakeJsonPath(&argc, argv));
    benchmark::Initialize(&argc, argv);
    g_fixture = new Fixture(product);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vexbench::Summary& s = *g_summary;
    for (const Shape& shape : g_fixture->shapes) {
        const vexbench::Figure* time = s.Find(vexbench::TimeFigure("create", shape.name));
        const vexbench::Figure* heap = s.Find(vexbench::HeapFigure("create", shape.name));
        if (!time || !heap || !time->Ready() || !heap->Ready()) {
            s.Missing("create: " + shape.name, "at most " + std::to_string(kMostSeconds) + " s and " +
                                                  std::to_string(kMostSizes) + " x the file size");
            continue;
        }
        std::ostringstream seconds;
        seconds << "median " << time->Median() << " s, worst " << time->Max() << " s";
        s.Check("create, time: " + shape.name + " (" + seconds.str() + ")", time->Max(),
                "at most " + std::to_string(kMostSeconds) + " s", time->Max() <= kMostSeconds);
        if (shape.bytes == 0) continue;
        s.Ratio("create / read its bytes, time: " + shape.name, vexbench::TimeFigure("create", shape.name),
                vexbench::TimeFigure(vexbench::kRead, shape.name), 0);
        const double sizes = heap->Max() / static_cast<double>(shape.bytes);
        s.Check("create, peak heap / file size: " + shape.name + " (" + std::to_string(sizes) + ")", sizes,
                "at most " + std::to_string(kMostSizes), sizes <= kMostSizes);
        // The whole process, natively: one more creation, its resident
        // high-water mark above the resident set before it.
        const int64_t before = ResidentNow();
        if (HighWaterMark(true) >= 0 && before >= 0) {
            Create(shape);
            const double grown = static_cast<double>(HighWaterMark(false) - before) / static_cast<double>(shape.bytes);
            s.Check("create, resident high-water mark above the start / file size: " + shape.name + " (" +
                        std::to_string(grown) + ")",
                    grown, "at most " + std::to_string(kMostSizes), grown <= kMostSizes);
        }
    }
    s.Finish();
    delete g_fixture;
    plat::RemoveTree(plat::Utf8ToUtf16(product));
    return 0;
}
