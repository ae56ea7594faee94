// Rule change notification round trip: from the announcement of a change
// (AnnounceRuleChanges: the rule-state lock, the change bits, the pulse of
// the rule-change event) to a watcher in another process waking from its
// wait on the event (RuleWatcher) and its answer (a word it writes in a
// page both share) seen by the announcing process; against the same round
// trip with the wake-up through a bare futex (FUTEX_WAKE on a shared word)
// and through a pipe (one byte written to a reader blocked in read).
// Goal: median at most 1.5 x the futex's (the 99th percentile printed).
//
// The three kinds take turns, round by round, with one waiting process, so
// that each is measured with the same two processes where the scheduler put
// them and under the same load: how fast one process wakes another depends
// much on that (3 us or 20 us on a virtual machine, from one pair of
// processes to the next), so figures of kinds measured one after the other
// do not compare.  kPairs such pairs run one after the other, each with
// kPulses rounds of every kind; the medians of each pair are printed too.
//
// Rounds are counted by generation, each a new set of change bits: a second
// wake for one announcement is no round.  A run whose pulses did not all
// come through prints FAILED, and no goal is met.
//
// Every pulse starts only once the waiter sleeps in its wait (its system
// call, seen in /proc, is the one it waits in): a pulse meets no waiter
// still on its way, and the time is that of waking a sleeper.  The
// announcing process takes both ends of the time (the monotonic clock).
// The watcher takes the change bits (clearing them) before it answers, as
// the product's watchers read them after every wake: that is in the figure
// of the announcement.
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

constexpr int kPulses = 1000;  // per kind and pair
constexpr int kPairs = 5;
constexpr double kUs = 1e-6;

std::unique_ptr<vexbench::Summary> g_summary;

// The page both processes share.
struct Shared {
    std::atomic<uint32_t> ready;  // the round the waiter is about to wait for
    std::atomic<int64_t> woke;    // its answer: non-zero once it woke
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
constexpr int kKinds = 3;
constexpr uint32_t kRounds = kPulses * kKinds;

// The kind of round `round` (from 1), known to both processes: every three
// rounds hold each kind once, in an order that turns with each three, so
// that no kind always follows the same one.
Wake KindOf(uint32_t round) {
    const uint32_t index = round - 1;
    return static_cast<Wake>((index % kKinds + index / kKinds) % kKinds);
}

// The waiting process: one round after the other, it says which round it
// waits for, waits, and answers.
[[noreturn]] void Waiter(Shared* shared, int pipeRead) {
    vex::RuleWatcher watcher;
    if (watcher.Open(true) != 0) {
        shared->failed = 1;
        _exit(1);
    }
    for (uint32_t round = 1; round <= kRounds; ++round) {
        const Wake kind = KindOf(round);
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
            at = NowNs();
        } else {
            char byte;
            woke = ::read(pipeRead, &byte, 1) == 1;
            at = NowNs();
        }
        if (!woke) {
            shared->failed = 1;
            _exit(1);
        }
        shared->woke.store(at);
    }
    _exit(0);
}

// One pair of processes: kPulses wake-ups of each kind, taking turns; the
// round trip of each goes to its kind's figures (all pairs, and this pair's).
bool Pair(vexbench::Figure* all[kKinds], vexbench::Figure* mine[kKinds], vex::RuleChangeNotifier* notifier) {
    void* page = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    Shared* shared = new (page) Shared{};
    int pipes[2];
    if (::pipe(pipes) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipes[1]);
        Waiter(shared, pipes[0]);
    }
    ::close(pipes[0]);
    bool ok = child > 0;
    for (uint32_t round = 1; ok && round <= kRounds; ++round) {
        const Wake kind = KindOf(round);
        while (shared->ready.load() != round && !shared->failed) {
        }
        shared->woke.store(0);
        ok = !shared->failed && SleepsIn(child, kind == Wake::kPipe ? SYS_read : SYS_futex);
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
        const int64_t answered = NowNs();
        ok = ok && !shared->failed;
        if (!ok) break;
        const double seconds = static_cast<double>(answered - start) * 1e-9;
        all[static_cast<int>(kind)]->Add(seconds);
        mine[static_cast<int>(kind)]->Add(seconds);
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

const char* const kNames[kKinds] = {
    "announcement to a watcher and its answer back (other process)",
    "  bare futex wake of another process and its answer back",
    "  pipe write to a reader in another process and its answer back",
};
std::string PairName(int pair, int kind) {
    return "pair " + std::to_string(pair + 1) + ": " + (kind == 0 ? "announcement" : kind == 1 ? "futex" : "pipe");
}

void BM_Interleaved(benchmark::State& state) {
    vexbench::Figure* all[kKinds];
    // Cold: the first pulse of each kind, to a waiter that just started.
    for (int kind = 0; kind < kKinds; ++kind) all[kind] = &g_summary->Add(kNames[kind], "us", kUs, true);
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int pair = 0; pair < kPairs; ++pair) {
            vexbench::Figure* mine[kKinds];
            for (int kind = 0; kind < kKinds; ++kind)
                mine[kind] = &g_summary->Add(PairName(pair, kind), "us", kUs, false);
            if (!Pair(all, mine, g_notifier)) {
                vexbench::Fail(state, *g_summary, "pair " + std::to_string(pair + 1) + ": a wake-up failed");
                break;
            }
        }
        state.SetIterationTime(vexbench::Seconds(start));
    }
}

BENCHMARK(BM_Interleaved)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
    s.Note("pulses: " + std::to_string(kPulses) + " per kind in each of " + std::to_string(kPairs) +
           " pairs of processes, the kinds taking turns, each to a waiter already asleep");
    for (int kind = 0; kind < kKinds; ++kind) {
        const vexbench::Figure* figure = s.Find(kNames[kind]);
        const size_t kept = figure ? figure->runs.size() : 0;
        const size_t wanted = static_cast<size_t>(kPulses) * kPairs;
        if (kept != wanted)
            s.Fail(std::string(kNames[kind]) + ": " + std::to_string(kept) + " of " + std::to_string(wanted) +
                   " pulses kept");
    }
    s.Ratio("notification / bare futex, median", kNames[0], kNames[1], 1.5);
    s.Ratio("notification / bare futex, 99th percentile", kNames[0], kNames[1], 0, "p99");
    s.Ratio("notification / pipe, median (reference)", kNames[0], kNames[2], 0);
    for (int pair = 0; pair < kPairs; ++pair)
        s.Ratio("pair " + std::to_string(pair + 1) + ": notification / bare futex, median", PairName(pair, 0),
                PairName(pair, 1), 0);
    s.Finish();
    notifier.TearDown();
    plat::RemoveTree(plat::Utf8ToUtf16(folder));
    return 0;
}
