// Rule change notification latency: from the announcement of a change
// (AnnounceRuleChanges: the rule-state lock, the change bits, the pulse of
// the rule-change event) to a watcher in another process waking from its
// wait on the event (RuleWatcher), over 1000 pulses; against the same
// wake-up of another process through a bare futex (FUTEX_WAKE on a shared
// word) and through a pipe (one byte written to a reader blocked in read).
// Goal: median at most 1.5 x the futex's (the 99th percentile printed).
// Rounds are counted by generation, each a new set of change bits: a second
// wake for one announcement is no round.  A run whose pulses did not all
// come through prints FAILED, and no goal is met.
//
// Every pulse starts only once the watcher sleeps in its wait (its system
// call, seen in /proc, is the one it waits in): a pulse meets no watcher
// still on its way, and the time is that of waking a sleeper.  Both
// processes take their times from the monotonic clock, which they share.
// The watcher, after taking its time, takes the change bits (clearing
// them), as the product's watchers do; that is not in the figure.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.h"
#include "persist/rule_notify.h"
#include "persist/rule_watch.h"
#include "platform/platform.h"
#include "platform/testplat.h"

namespace {

using vexbench::Clock;

constexpr int kPulses = 1000;
constexpr double kUs = 1e-6;

std::unique_ptr<vexbench::Summary> g_summary;

// The page both processes share.
struct Shared {
    std::atomic<uint32_t> ready;  // the round the waiter is about to wait for
    std::atomic<int64_t> woke;    // its wake time, ns
    uint32_t word;                // the bare futex
    std::atomic<uint32_t> failed;
};

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

long Futex(uint32_t* word, int operation, uint32_t value) {
    return syscall(SYS_futex, word, operation, value, nullptr, nullptr, 0);
}

// True once the process sleeps in system call `call`.
bool SleepsIn(pid_t pid, long call) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (int i = 0; i < 2000000; ++i) {
        std::ifstream file(path);
        std::string text;
        std::getline(file, text);
        if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) &&
            std::strtol(text.c_str(), nullptr, 10) == call)
            return true;
    }
    return false;
}

enum class Wake { kNotify, kFutex, kPipe };

// The waiting process: one round after the other, it says which round it
// waits for, waits, and writes down when it woke.
[[noreturn]] void Waiter(Wake kind, Shared* shared, int pipeRead) {
    vex::RuleWatcher watcher;
    if (kind == Wake::kNotify && watcher.Open(true) != 0) {
        shared->failed = 1;
        _exit(1);
    }
    for (uint32_t round = 1; round <= kPulses; ++round) {
        const uint32_t word = __atomic_load_n(&shared->word, __ATOMIC_SEQ_CST);
        shared->ready.store(round);
        bool woke = false;
        int64_t at = 0;
        if (kind == Wake::kNotify) {
            // A round is a generation: a new set of change bits.  An
            // announcement sets the event and resets it in two steps, so a
            // watcher that waits again in between wakes twice for one
            // announcement; the second wake finds no bits and waits on.
            for (;;) {
                woke = watcher.Wait(10000) == plat::kWaitObject0;
                at = NowNs();
                vex::RuleWatcher::Changes changes{};
                if (!woke || !watcher.Take(&changes)) {
                    woke = false;
                    break;
                }
                if (changes.Bits != 0) break;
            }
        } else if (kind == Wake::kFutex) {
            while (__atomic_load_n(&shared->word, __ATOMIC_SEQ_CST) == word) Futex(&shared->word, FUTEX_WAIT, word);
            woke = true;
        } else {
            char byte;
            woke = ::read(pipeRead, &byte, 1) == 1;
        }
        if (kind != Wake::kNotify) at = NowNs();
        if (!woke) {
            shared->failed = 1;
            _exit(1);
        }
        shared->woke.store(at);
    }
    _exit(0);
}

// Runs kPulses wake-ups of a waiter of the given kind; the latency of each.
bool Pulses(Wake kind, vexbench::Figure& figure, vex::RuleChangeNotifier* notifier) {
    void* page = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    Shared* shared = new (page) Shared{};
    int pipes[2];
    if (::pipe(pipes) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipes[1]);
        Waiter(kind, shared, pipes[0]);
    }
    ::close(pipes[0]);
    const long call = kind == Wake::kPipe ? SYS_read : SYS_futex;
    bool ok = child > 0;
    for (uint32_t round = 1; ok && round <= kPulses; ++round) {
        while (shared->ready.load() != round && !shared->failed) {
        }
        shared->woke.store(0);
        ok = !shared->failed && SleepsIn(child, call);
        if (!ok) break;
        const int64_t start = NowNs();
        if (kind == Wake::kNotify) {
            ok = notifier->AnnounceRuleChanges({1}, false) == 0;
        } else if (kind == Wake::kFutex) {
            __atomic_add_fetch(&shared->word, 1u, __ATOMIC_SEQ_CST);
            Futex(&shared->word, FUTEX_WAKE, INT_MAX);
        } else {
            ok = ::write(pipes[1], "x", 1) == 1;
        }
        while (ok && shared->woke.load() == 0 && !shared->failed) {
        }
        ok = ok && !shared->failed;
        if (ok) figure.Add(static_cast<double>(shared->woke.load() - start) * 1e-9);
    }
    ::close(pipes[1]);
    if (child > 0) {
        if (!ok) ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ::munmap(page, sizeof(Shared));
    return ok;
}

vex::RuleChangeNotifier* g_notifier = nullptr;

const char kNotify[] = "announcement to a watcher waking (other process)";
const char kFutex[] = "  bare futex wake of another process";
const char kPipe[] = "  pipe write to a reader in another process";

void Measure(benchmark::State& state, Wake kind, const char* name) {
    vexbench::Figure& figure = g_summary->Add(name, "us", kUs, false);
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!Pulses(kind, figure, g_notifier)) vexbench::Fail(state, *g_summary, std::string(name) + ": a wake-up failed");
        state.SetIterationTime(vexbench::Seconds(start));
    }
}

void BM_Notify(benchmark::State& state) { Measure(state, Wake::kNotify, kNotify); }
void BM_Futex(benchmark::State& state) { Measure(state, Wake::kFutex, kFutex); }
void BM_Pipe(benchmark::State& state) { Measure(state, Wake::kPipe, kPipe); }

BENCHMARK(BM_Futex)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Notify)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pipe)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Named objects and logs in folders of this run.
    const std::string folder = plat::MakeTempFolder("vexnf-bench-");
    plat::SetEnv("VEX_PRODUCT_DIR", folder);
    const std::string names = folder + "/ns";
    plat::CreateFolders(plat::Utf8ToUtf16(names));
    plat::SetEnv("VEX_NAMESPACE_DIR", names);
    g_summary = std::make_unique<vexbench::Summary>("notify_bench", vexbench::TakeJsonPath(&argc, argv));
    vex::RuleChangeNotifier notifier;
    if (notifier.CreateRuleStateObjects() != 0) {
        std::fprintf(stderr, "notify_bench: the rule-state objects cannot be made\n");
        plat::RemoveTree(plat::Utf8ToUtf16(folder));
        return 1;
    }
    g_notifier = &notifier;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vexbench::Summary& s = *g_summary;
    s.Note("pulses: " + std::to_string(kPulses) + " per figure, each to a waiter already asleep");
    for (const char* name : {kNotify, kFutex, kPipe}) {
        const vexbench::Figure* figure = s.Find(name);
        const size_t kept = figure ? figure->runs.size() : 0;
        if (kept != kPulses) s.Fail(std::string(name) + ": " + std::to_string(kept) + " of " + std::to_string(kPulses) + " pulses kept");
    }
    s.Ratio("notification / bare futex, median", kNotify, kFutex, 1.5);
    s.Ratio("notification / bare futex, 99th percentile", kNotify, kFutex, 0, "p99");
    s.Ratio("notification / pipe, median (reference)", kNotify, kPipe, 0);
    s.Finish();
    notifier.TearDown();
    plat::RemoveTree(plat::Utf8ToUtf16(folder));
    return 0;
}
