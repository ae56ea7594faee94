// What every benchmark program shares: figures (runs in the order taken,
// the first the cold one where a figure has one), their ratios to baselines
// measured in the same run against goals, the printed summary and its JSON
// twin, and the realistic rule data the figures are taken on.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "rules/filter_rule.h"

namespace vexbench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Warm runs of every figure: at least five, medians of an odd count.
constexpr int kWarmRuns = 15;

// One figure: values in a base unit (seconds, bytes, counts), printed in
// `unit` after dividing by `scale`.
struct Figure {
    std::string name;
    std::string unit;
    double scale = 1;
    bool hasCold = true;
    std::vector<double> runs;

    void Add(double value) { runs.push_back(value); }
    bool Ready() const { return runs.size() >= (hasCold ? 6u : 5u); }
    double Cold() const { return hasCold && !runs.empty() ? runs.front() : 0; }
    std::vector<double> Warm() const;  // sorted
    double Median() const;
    double Min() const;
    double Max() const;
    double Percentile(double p) const;  // of the warm runs, nearest rank
};

class Summary {
public:
    // The JSON summary goes to `jsonPath` (none: not written).
    Summary(std::string program, std::string jsonPath);

    // A new figure (names are unique in a program); the reference stays valid.
    Figure& Add(const std::string& name, const std::string& unit, double scale, bool hasCold = true);
    Figure* Find(const std::string& name);

    // The median of `figure` over the median of `baseline`, with the
    // figure's min and max over the same median beside it (and the cold
    // runs' ratio where both have one), against `goal` (ratio <= goal; 0:
    // printed without a goal).  `statistic` "p99" compares 99th percentiles.
    void Ratio(const std::string& label, const std::string& figure, const std::string& baseline, double goal,
               const std::string& statistic = "median");
    // A goal of another form, judged by the caller.
    void Check(const std::string& label, double value, const std::string& goal, bool met);
    // A goal whose figure was not taken (a filtered or failed run): NOT met.
    void Missing(const std::string& label, const std::string& goal);
    void Note(const std::string& text);
    // A run that failed (a call that failed, a figure not taken whole): the
    // summary prints "FAILED" with the reason, and no goal counts as met.
    void Fail(const std::string& reason);
    bool Failed() const { return !failures_.empty(); }

    // Prints the figures and the ratios, and writes the JSON summary.
    void Finish();

private:
    struct Result {
        std::string label, figure, baseline, statistic, goalText;
        double value = 0, cold = 0, goal = 0, lo = 0, hi = 0;  // lo, hi: the figure's min and max over the baseline
        bool hasCold = false, hasGoal = false, hasRange = false, met = true, missing = false;
    };
    std::string program_;
    std::string jsonPath_;
    std::deque<Figure> figures_;
    std::vector<Result> results_;
    std::vector<std::string> notes_;
    std::vector<std::string> failures_;
};

// A benchmark whose run failed: skipped with the reason, and the summary
// marks the program's run FAILED.
template <class State>
void Fail(State& state, Summary& summary, const std::string& reason) {
    state.SkipWithError(reason.c_str());
    summary.Fail(reason);
}

// Takes "--json=PATH" out of the arguments (before benchmark::Initialize).
std::string TakeJsonPath(int* argc, char** argv);

// --- Rule data ---------------------------------------------------------------
struct Random {
    uint32_t state;
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    uint32_t Below(uint32_t n) { return Next() % n; }
};

enum class Names { kMixed, kAscii };

// A rule as products send them, with `entries` entries in every list: even
// ids dense lists (neighbouring hosts and ports, full MAC and payload
// records), odd ids sparse ones (ranges scattered over the address and port
// space, short patterns).  Mixed names combine ASCII labels with IDN labels
// (Cyrillic, CJK, Greek, Arabic, Devanagari); every fifth name is long
// enough to be cut at 127 UTF-8 bytes.
vex::FilterRule* MakeRule(uint8_t mid, uint32_t id, Random& random, uint32_t entries, Names names);

// `count` such rules spread over the modules of the full module table in
// row order, as the merged set holds them.
void MakeRuleSet(vex::RuleArray* array, uint32_t count, uint32_t entries, Names names, uint32_t seed);

// The RuleBuffer of an array, in a vector of its exact size.
std::vector<uint8_t> Serialized(vex::RuleArray& rules);

}  // namespace vexbench
