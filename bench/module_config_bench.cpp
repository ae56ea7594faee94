// The module configuration file (slot 16) on files shaped to take a host
// down: arrays of zeros, empty arrays, short strings or large numbers, with
// or without the built-in modules first, of 64 MiB (beyond the size bound)
// and of 1 MiB (within it, far more entries than a module table holds), and
// a file of 255 modules for reference.
//   time: LoadModuleConfig of the file against reading the same file's
//     bytes whole (plat::ReadWholeTextFile without a bound), the cost any
//     reader of the file has.  Goal: at most 1.5 x (the full table printed
//     without a goal).
//   memory: the peak heap of the load against that of reading the bytes,
//     in runs of their own (heap_count.h).  Goal: at most 1.5 x.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "bench_support.h"
#include "component/module_config.h"
#include "heap_count.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/testplat.h"
#include "rules/module_table.h"

namespace {


constexpr double kKiB = 1024.0;
constexpr size_t kMiB = size_t{1} << 20;

std::unique_ptr<vexbench::Summary> g_summary;

const char kBuiltIns[] =
    R"({"module_name":"super.module","module_id":5},{"module_name":"netoutmgr.module","module_id":7},)"
    R"({"module_name":"edr.module","module_id":6},{"module_name":"fw.module","module_id":1},)"
    R"({"module_name":"arp.module","module_id":2},{"module_name":"nd.module","module_id":3},)"
    R"({"module_name":"ips.module","module_id":4})";

// An array of `bytes` bytes: `head`, then `entry` as often as it fits.
std::string Array(const std::string& head, const std::string& entry, size_t bytes) {
    std::string text = "[" + head;
    const size_t count = (bytes - text.size() - 1) / (entry.size() + 1);
    text.reserve(bytes);
    for (size_t i = 0; i < count; ++i) text += (i == 0 && head.empty() ? "" : ",") + entry;
    text.resize(bytes - 1, ' ');
    return text + "]";
}

std::string FullTable() {
    std::string text = std::string("[") + kBuiltIns;
    for (uint32_t id = 8; id <= vex::kLastModuleId; ++id)
        text += R"(,{"module_name":")" + std::to_string(id) + R"(.module","module_id":)" + std::to_string(id) + "}";
    return text + "]";
}

struct Shape {
    std::string name;
    std::string text;
    int32_t result;  // of the load
    std::u16string path;
};

struct Fixture {
    std::vector<Shape> shapes;
    vex::ModuleTable saved = vex::FullModuleTable();

    explicit Fixture(const std::string& folder) {
        shapes = {
            {"zeros, 64 MiB", Array("", "0", 64 * kMiB), VEX_E_INVALIDARG, {}},
            {"the built-in modules, then zeros, 64 MiB", Array(kBuiltIns, "0", 64 * kMiB), VEX_E_INVALIDARG, {}},
            {"zeros, 1 MiB", Array("", "0", kMiB), VEX_E_INVALIDARG, {}},
            {"the built-in modules, then zeros, 1 MiB", Array(kBuiltIns, "0", kMiB), VEX_E_INVALIDARG, {}},
            {"empty arrays, 1 MiB", Array("", "[]", kMiB), VEX_E_INVALIDARG, {}},
            {"short strings, 1 MiB", Array("", "\"a\"", kMiB), VEX_E_INVALIDARG, {}},
            {"1e308s, 1 MiB", Array("", "1e308", kMiB), VEX_E_INVALIDARG, {}},
            {"255 modules (a full table, for reference)", FullTable(), VEX_S_OK, {}},
        };
        int index = 0;
        for (Shape& shape : shapes) {
            shape.path = plat::Utf8ToUtf16(folder + "/shape" + std::to_string(index++) + ".json");
            std::FILE* file = plat::OpenFile(shape.path, "wb");
            if (!file || std::fwrite(shape.text.data(), 1, shape.text.size(), file) != shape.text.size())
                shape.result = 1;  // never a result of the load: the run fails
            if (file) std::fclose(file);
            shape.text.clear();
            shape.text.shrink_to_fit();
        }
    }
};

Fixture* g_fixture = nullptr;

bool Load(const Shape& shape) {
    const bool ok = vex::LoadModuleConfig(shape.path.c_str()) == shape.result;
    vex::ReplaceFullModuleTable(g_fixture->saved);
    return ok;
}

bool ReadBytes(const Shape& shape) {
    std::string text;
    const bool ok = plat::ReadWholeTextFile(shape.path, std::numeric_limits<size_t>::max(), &text) == 0;
    benchmark::DoNotOptimize(text.data());
    return ok;
}

std::vector<vexbench::AgainstReading> Cases() {
    std::vector<vexbench::AgainstReading> cases;
    for (const Shape& shape : g_fixture->shapes)
        cases.push_back({shape.name, [&shape] { return Load(shape); }, [&shape] { return ReadBytes(shape); }});
    return cases;
}

void BM_Time(benchmark::State& state) {
    if (!vexbench::TimeAgainstReading(state, *g_summary, "load", Cases()))
        vexbench::Fail(state, *g_summary, "a load gave another result, or a file did not read");
}

void BM_Heap(benchmark::State& state) {
    if (!vexbench::PeakHeapAgainstReading(state, *g_summary, "load", "KiB", kKiB, Cases()))
        vexbench::Fail(state, *g_summary, "a load gave another result, or a file did not read");
}

BENCHMARK(BM_Time)->Iterations(1 + vexbench::kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Heap)->Iterations(1 + vexbench::kWarmRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const std::string product = plat::MakeTempFolder("vexnf-bench-");
    plat::SetEnv("VEX_PRODUCT_DIR", product);
    g_summary = std::make_unique<vexbench::Summary>("module_config_bench", vexbench::TakeJsonPath(&argc, argv));
    benchmark::Initialize(&argc, argv);
    g_fixture = new Fixture(product);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vexbench::Summary& s = *g_summary;
    for (const Shape& shape : g_fixture->shapes) {
        // The full table is a file the load takes: the work of building the
        // table is printed, not judged.
        const double goal = shape.result == VEX_S_OK ? 0 : 1.5;
        s.Ratio("load / read its bytes, time: " + shape.name, vexbench::TimeFigure("load", shape.name),
                vexbench::TimeFigure(vexbench::kRead, shape.name), goal);
        s.Ratio("load / read its bytes, peak heap: " + shape.name, vexbench::HeapFigure("load", shape.name),
                vexbench::HeapFigure(vexbench::kRead, shape.name), goal);
    }
    s.Finish();
    delete g_fixture;
    plat::RemoveTree(plat::Utf8ToUtf16(product));
    return 0;
}
