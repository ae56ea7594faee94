// Heap figures of a benchmark program: heap_count.cpp, linked into it,
// replaces operator new and delete.  While PeakHeap runs a call, every
// block they allocate or free adds to or takes from the bytes in use, and
// the most in use is kept; otherwise they are malloc and free, so that
// timed runs carry no counting.  Memory taken from malloc itself is not
// counted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"

namespace vexbench {

// The most bytes in use at once while `fn` ran, above what was in use before.
int64_t PeakHeap(const std::function<void()>& fn);

// A call measured against reading the bytes of the same file, the cost any
// reader of it has: each false result fails the run.
struct AgainstReading {
    std::string name;
    std::function<bool()> call, read;
};

// The figure names: TimeFigure(what, name) for the call, TimeFigure(kRead,
// name) for the read; HeapFigure likewise.
constexpr const char* kRead = "  read its bytes";
inline std::string TimeFigure(const std::string& what, const std::string& name) { return what + ": " + name; }
inline std::string HeapFigure(const std::string& what, const std::string& name) {
    return what + ", peak heap: " + name;
}

// Per run, each case's read and then its call, timed (ms); the run's time
// is that of the calls.  False when a call or read failed.
template <class State>
bool TimeAgainstReading(State& state, Summary& summary, const std::string& what,
                        const std::vector<AgainstReading>& cases) {
    std::vector<Figure*> call, read;
    for (const AgainstReading& c : cases) {
        call.push_back(&summary.Add(TimeFigure(what, c.name), "ms", 1e-3));
        read.push_back(&summary.Add(TimeFigure(kRead, c.name), "ms", 1e-3));
    }
    bool ok = true;
    for (auto _ : state) {
        double total = 0;
        for (size_t i = 0; i < cases.size(); ++i) {
            auto start = Clock::now();
            ok &= cases[i].read();
            read[i]->Add(Seconds(start));
            start = Clock::now();
            ok &= cases[i].call();
            call[i]->Add(Seconds(start));
            total += call[i]->runs.back();
        }
        state.SetIterationTime(total);
    }
    return ok;
}

// The same for the peak heap, in `unit` of `scale` bytes.
template <class State>
bool PeakHeapAgainstReading(State& state, Summary& summary, const std::string& what, const std::string& unit,
                            double scale, const std::vector<AgainstReading>& cases) {
    std::vector<Figure*> call, read;
    for (const AgainstReading& c : cases) {
        call.push_back(&summary.Add(HeapFigure(what, c.name), unit, scale));
        read.push_back(&summary.Add(HeapFigure(kRead, c.name), unit, scale));
    }
    bool ok = true;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (size_t i = 0; i < cases.size(); ++i) {
            read[i]->Add(static_cast<double>(PeakHeap([&] { ok &= cases[i].read(); })));
            call[i]->Add(static_cast<double>(PeakHeap([&] { ok &= cases[i].call(); })));
        }
        state.SetIterationTime(Seconds(start));
    }
    return ok;
}

}  // namespace vexbench
