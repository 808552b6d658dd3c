// Listing a large folder over the loopback link: the tool's "ls" command
// (output to /dev/null) and the client's list() alone. Ten times the entries
// should cost about ten times the time, not more. The figure is the median
// of the iterations: what other work on the machine adds falls outside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "cli/tool.h"
#include "client/file_client.h"
#include "emu/loopback_link.h"

using namespace tovira;

namespace {

using namespace bench;

double medianMs(std::vector<double> seconds) {
    if (seconds.empty()) return 0;
    std::sort(seconds.begin(), seconds.end());
    size_t n = seconds.size();
    return (n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2) * 1e3;
}

std::string shortCount(int n) { return n % 1000 == 0 ? std::to_string(n / 1000) + "k" : std::to_string(n); }

bool ensureFolder(const std::string& name, int entries) {
    const std::string dir = cardDir() + "/" + name;
    return exists(dir) || makeFlatFolder(dir, entries);
}

void BM_LsCommand(benchmark::State& state) {
    const int entries = int(state.range(0));
    const std::string name = "flat-" + std::to_string(entries);
    if (!ensureFolder(name, entries)) return state.SkipWithError("cannot make the folder");
    LoopbackLink link(cardDir());
    std::string prog = "tovira-cli", cmd = "ls", path = "/" + name;
    char* argv[] = {&prog[0], &cmd[0], &path[0], nullptr};
    std::vector<double> times;
    {
        Quiet quiet;
        for (auto _ : state) {
            Clock::time_point start = Clock::now();
            if (runTool(3, argv, link) != 0) {
                state.SkipWithError("ls failed");
                break;
            }
            times.push_back(secondsSince(start));
        }
    }
    if (times.empty()) return;
    const double ms = medianMs(times);
    state.counters["median_ms"] = ms;
    state.counters["entries_per_s"] = benchmark::Counter(double(entries) * double(times.size()), benchmark::Counter::kIsRate);
    record("loop-ls-" + shortCount(entries), ms, "ms");
}

void BM_List(benchmark::State& state) {
    const int entries = int(state.range(0));
    const std::string name = "flat-" + std::to_string(entries);
    if (!ensureFolder(name, entries)) return state.SkipWithError("cannot make the folder");
    LoopbackLink link(cardDir());
    link.open();
    FileClient client(&link);
    std::vector<FtEntry> listing;
    std::vector<double> times;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (!client.list("/" + name, listing) || listing.size() != size_t(entries)) {
            state.SkipWithError("list failed");
            break;
        }
        times.push_back(secondsSince(start));
    }
    if (times.empty()) return;
    const double ms = medianMs(times);
    state.counters["median_ms"] = ms;
    state.counters["entries_per_s"] = benchmark::Counter(double(entries) * double(times.size()), benchmark::Counter::kIsRate);
    record("loop-list-" + shortCount(entries), ms, "ms");
}

// Longer runs than the default: the growth ratio is read from two of them.
BENCHMARK(BM_LsCommand)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_List)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

[[maybe_unused]] const bool kDerived = [] {
    deriveRatio("loop-ls-100k", "loop-ls-10k");
    deriveRatio("loop-list-100k", "loop-list-10k");
    return true;
}();

}  // namespace
