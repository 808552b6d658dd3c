// Listing a large folder over the loopback link: the tool's "ls" command
// (output to /dev/null) and the client's list() alone. Ten times the entries
// should cost about ten times the time, not more.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "cli/tool.h"
#include "client/file_client.h"
#include "emu/loopback_link.h"

namespace {

using namespace bench;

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
    Clock::time_point start = Clock::now();
    uint64_t n = 0;
    {
        Quiet quiet;
        for (auto _ : state) {
            if (runTool(3, argv, link) != 0) {
                state.SkipWithError("ls failed");
                break;
            }
            ++n;
        }
    }
    if (n == 0) return;
    const double ms = secondsSince(start) / double(n) * 1e3;
    state.counters["entries_per_s"] = benchmark::Counter(double(entries) * double(n), benchmark::Counter::kIsRate);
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
    Clock::time_point start = Clock::now();
    uint64_t n = 0;
    for (auto _ : state) {
        if (!client.list("/" + name, listing) || listing.size() != size_t(entries)) {
            state.SkipWithError("list failed");
            break;
        }
        ++n;
    }
    if (n == 0) return;
    state.counters["entries_per_s"] = benchmark::Counter(double(entries) * double(n), benchmark::Counter::kIsRate);
    record("loop-list-" + shortCount(entries), secondsSince(start) / double(n) * 1e3, "ms");
}

BENCHMARK(BM_LsCommand)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

[[maybe_unused]] const bool kDerived = [] {
    deriveRatio("loop-ls-100k", "loop-ls-10k");
    deriveRatio("loop-list-100k", "loop-list-10k");
    return true;
}();

}  // namespace
