// Peak resident size of the tool copying a 1 GiB file. tovira-emu runs the
// tool's own command frame with the emulated console in the same process, so
// the figure covers both; "df" in the same program gives the part that does
// not depend on the transfer (code, libraries, the frame itself).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using namespace bench;

constexpr uint64_t kFile = 1ull << 30;
constexpr char kMeasureFlag[] = "--measure-child";

std::string selfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : programPath();
}

struct ChildRun {
    bool exitedOk = false;
    double seconds = 0;
    double peakMiB = 0;
};

// Runs tovira-emu <card> args... through this program's measuring mode (see
// runMeasured), which reports the child's peak resident size and time. The
// measuring process is started as the tests start a program (runProgram):
// what it costs is not in the figures, which it takes of its own child.
ChildRun runEmu(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {selfPath(), kMeasureFlag, TOVIRA_EMU_PATH, cardDir()};
    argv.insert(argv.end(), args.begin(), args.end());

    ChildRun run;
    testutil::RunResult measured;
    try {
        measured = testutil::runProgram(argv);
    } catch (const std::exception&) {
        return run;
    }
    if (measured.status != 0) return run;
    long long kib = 0;
    int childStatus = -1;
    double seconds = 0;
    if (std::sscanf(measured.out.c_str(), "%lld %d %lf", &kib, &childStatus, &seconds) != 3) return run;
    run.exitedOk = childStatus == 0;
    run.seconds = seconds;
    run.peakMiB = double(kib) / 1024;
    return run;
}

void reportRun(benchmark::State& state, const std::string& name, const ChildRun& run, uint64_t bytes) {
    state.SetIterationTime(run.seconds);
    state.counters["peak_rss_MiB"] = run.peakMiB;
    record("rss-" + name, run.peakMiB, "MiB");
    if (bytes > 0) {
        state.SetBytesProcessed(int64_t(bytes));
        record("emu-" + name, double(bytes) / run.seconds / 1e6, "MB/s");
    }
}

void BM_PeakRssDf(benchmark::State& state) {
    for (auto _ : state) {
        ChildRun run = runEmu({"df"});
        if (!run.exitedOk) return state.SkipWithError("tovira-emu df failed");
        reportRun(state, "df", run, 0);
    }
}

void BM_PeakRssGet(benchmark::State& state) {
    const std::string src = cardDir() + "/rss.bin";
    const std::string got = localDir() + "/rss-got.bin";
    if (!makeFile(src, kFile, 4)) return state.SkipWithError("cannot make the source file");
    for (auto _ : state) {
        ChildRun run = runEmu({"get", "/rss.bin", got});
        if (!run.exitedOk) {
            state.SkipWithError("tovira-emu get failed");
            break;
        }
        if (!sameContent(src, got)) {
            state.SkipWithError("the downloaded file differs from the source");
            break;
        }
        reportRun(state, "get-1GiB", run, kFile);
    }
    ::unlink(src.c_str());
    ::unlink(got.c_str());
}

void BM_PeakRssPut(benchmark::State& state) {
    const std::string src = localDir() + "/rss.bin";
    const std::string put = cardDir() + "/rss-put.bin";
    if (!makeFile(src, kFile, 5)) return state.SkipWithError("cannot make the source file");
    for (auto _ : state) {
        ChildRun run = runEmu({"put", src, "/rss-put.bin"});
        if (!run.exitedOk) {
            state.SkipWithError("tovira-emu put failed");
            break;
        }
        if (!sameContent(src, put)) {
            state.SkipWithError("the uploaded file differs from the source");
            break;
        }
        reportRun(state, "put-1GiB", run, kFile);
    }
    ::unlink(src.c_str());
    ::unlink(put.c_str());
}

BENCHMARK(BM_PeakRssDf)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakRssGet)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakRssPut)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace bench {

// The child is started from this small, freshly started process rather than
// from the benchmark process: a child's peak resident size counts what its
// address space held before exec, and the benchmark's own would be counted.
bool isMeasureMode(int argc, char** argv) { return argc >= 3 && std::string(argv[1]) == kMeasureFlag; }

int runMeasured(char** argv) {
    Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) return 1;
    const double seconds = secondsSince(start);
#ifdef __APPLE__
    const long long kib = (long long)usage.ru_maxrss / 1024;  // bytes there
#else
    const long long kib = (long long)usage.ru_maxrss;
#endif
    std::printf("%lld %d %.6f\n", kib, WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds);
    return 0;
}

}  // namespace bench
