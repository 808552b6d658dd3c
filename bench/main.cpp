// tovira-bench [--scratch=<dir>] [Google Benchmark flags]
// Runs the benchmarks over the loopback link, then prints the summary lines
// that scripts/bench collects. Without --scratch the fixtures go to a fresh
// folder in /dev/shm (or TMPDIR, or /tmp).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"

int main(int argc, char** argv) {
    if (bench::isMeasureMode(argc, argv)) return bench::runMeasured(argv);
    bench::setProgramPath(argv[0]);
    const char kScratch[] = "--scratch=";
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], kScratch, sizeof kScratch - 1) == 0) {
            bench::setScratch(argv[i] + sizeof kScratch - 1);
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::printSummary();
    return 0;
}
