// Downloads and uploads over the loopback link through the tool's own walk
// (downloadPath / uploadPath), each beside its limit: a plain copy of the
// same bytes on the same file system with the same chunk size, measured in
// the same iterations.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "cli/transfer.h"
#include "client/file_client.h"
#include "emu/loopback_link.h"
#include "support/capture.h"

using namespace tovira;

namespace {

using namespace bench;

// Measures transfers over a loopback link for one big file and for trees of small files, in both
// directions. Each benchmark makes or reuses its source, opens a link on the card directory, and
// hands cleaning, plain copy and tool transfer as callbacks to a shared timing loop that sums
// seconds. The copies of the last iteration are then compared with the source, removed, and the
// sums turned into counters and recorded figures. The growth benchmarks have a loop of their own,
// which times a small and a large tree and makes no plain copy.
constexpr uint64_t kBigFile = 256ull << 20;
constexpr size_t kTreeFileSize = 4096;
constexpr int kFilesPerFolder = 40;  // 2,000 files in 50 folders

uint64_t fileSize(const std::string& path) {
    struct stat st;
    // A failed stat gives the largest uint64_t, which matches no size asked for here, so
    // ensureFile goes on to make the file.
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~uint64_t(0);
}

// Fixtures are made once per run and kept for the benchmarks that follow.
bool ensureFile(const std::string& path, uint64_t size, uint32_t seed) {
    // Size alone decides whether a file is reused. After a change of seed, a file of the right
    // size left from before stays as it is until it is removed.
    return fileSize(path) == size || makeFile(path, size, seed);
}

// Rounds to the nearest number of folders: 500 files give 520 / 40 = 13, 2,000 give 2,020 / 40 =
// 50. Below 20 files the division gives 0, which max raises to 1.
int foldersFor(int files) { return std::max(1, (files + kFilesPerFolder / 2) / kFilesPerFolder); }

bool ensureTree(const std::string& root, int files, uint32_t seed) {
    // An existing root is taken as it stands, without a look at its file count or seed. Callers
    // therefore put the count in the tree's name.
    return exists(root) || makeTree(root, files, kTreeFileSize, foldersFor(files), seed);
}

struct Totals {
    double tool = 0;   // seconds spent in the tool
    double limit = 0;  // seconds spent in the plain copy
    double cpR = 0;    // seconds spent in cp -R, where it runs
    uint64_t iterations = 0;
};

// The cp on PATH, or "" where there is none.
std::string cpOnPath() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string cp = (end > at ? dirs.substr(at, end - at) : std::string(".")) + "/cp";
        if (::access(cp.c_str(), X_OK) == 0) return cp;
        at = end + 1;
    }
    return "";
}

// cp -R from to, a process of its own (its start included), as a user
// would copy the tree.
bool cpTree(const std::string& from, const std::string& to) {
    static const std::string cp = cpOnPath();
    return !cp.empty() && testutil::runProgram({cp, "-R", from, to}).status == 0;
}

// Each iteration: clean, then the plain copy and the tool's transfer, in
// alternating order so that neither always finds the caches the other left.
// Only the tool's time is the iteration's time.
// With cpR, cp -R of the same runs third in each iteration.
bool measure(benchmark::State& state, Totals& t, const std::function<void()>& clean,
             const std::function<bool()>& limit, const std::function<bool()>& tool,
             const std::function<bool()>& cpR = nullptr) {
    for (auto _ : state) {
        clean();
        double limitSec = 0;
        double toolSec = 0;
        auto runLimit = [&] {
            Clock::time_point start = Clock::now();
            bool ok = limit();
            limitSec = secondsSince(start);
            return ok;
        };
        auto runTool = [&] {
            Clock::time_point start = Clock::now();
            bool ok = tool();
            toolSec = secondsSince(start);
            return ok;
        };
        bool ok = t.iterations % 2 == 0 ? runLimit() && runTool() : runTool() && runLimit();
        if (!ok) {
            state.SkipWithError(!limitSec ? "plain copy failed" : "transfer failed");
            return false;
        }
        if (cpR) {
            Clock::time_point start = Clock::now();
            if (!cpR()) {
                state.SkipWithError("cp -R failed");
                return false;
            }
            t.cpR += secondsSince(start);
        }
        state.SetIterationTime(toolSec);
        t.tool += toolSec;
        t.limit += limitSec;
        ++t.iterations;
    }
    return true;
}

// The plain copy's figure is name + limit ("-copy" unless told).
void report(benchmark::State& state, const std::string& name, uint64_t bytesPerIteration, const Totals& t,
            const std::string& limit = "-copy") {
    if (t.iterations == 0 || t.tool <= 0 || t.limit <= 0) return;
    const double bytes = double(bytesPerIteration) * double(t.iterations);
    state.SetBytesProcessed(int64_t(bytes));
    const double toolMBps = bytes / t.tool / 1e6;
    const double limitMBps = bytes / t.limit / 1e6;
    state.counters["MBps"] = toolMBps;
    state.counters["limit_MBps"] = limitMBps;
    state.counters["ratio"] = t.limit / t.tool;
    record(name, toolMBps, "MB/s");
    record(name + limit, limitMBps, "MB/s");
    recordRatio(name, name + limit, t.limit / t.tool);
    if (t.cpR > 0) {
        record(name + "-cp-R", bytes / t.cpR / 1e6, "MB/s");
        recordRatio(name, name + "-cp-R", t.cpR / t.tool);
    }
}

void verify(benchmark::State& state, const std::string& source, const std::string& toolCopy,
            const std::string& plainCopy) {
    // Needs the copies of the last iteration still in place, so callers verify before their final
    // clean.
    if (!sameContent(source, toolCopy)) state.SkipWithError("the transferred data differ from the source");
    if (!sameContent(source, plainCopy)) state.SkipWithError("the plain copy differs from the source");
}

void BM_GetFile(benchmark::State& state) {
    const std::string card = cardDir();
    const std::string src = card + "/big.bin";
    const std::string got = localDir() + "/big-got.bin";
    const std::string copy = localDir() + "/big-copy.bin";
    if (!ensureFile(src, kBigFile, 1)) return state.SkipWithError("cannot make the source file");
    LoopbackLink link(card);
    link.open();
    // The client gets a pointer to the link, so the link is declared first and is destroyed after
    // it.
    FileClient client(&link);
    Totals t;
    Quiet quiet;  // the progress line
    auto clean = [&] {
        ::unlink(got.c_str());
        ::unlink(copy.c_str());
    };
    bool ok = measure(
        state, t, clean, [&] { return plainCopyFile(src, copy); },
        [&] { return downloadPath(client, "/big.bin", got); });
    if (ok) verify(state, src, got, copy);
    clean();
    report(state, "loop-get-256MiB", kBigFile, t);
}

void BM_PutFile(benchmark::State& state) {
    const std::string card = cardDir();
    const std::string src = localDir() + "/big.bin";
    // Both destinations lie in the card directory, so that the plain copy writes where the tool's
    // upload ends up.
    const std::string put = card + "/big-put.bin";
    const std::string copy = card + "/big-copy.bin";
    if (!ensureFile(src, kBigFile, 2)) return state.SkipWithError("cannot make the source file");
    LoopbackLink link(card);
    link.open();
    FileClient client(&link);
    Totals t;
    Quiet quiet;
    auto clean = [&] {
        ::unlink(put.c_str());
        ::unlink(copy.c_str());
    };
    bool ok = measure(
        state, t, clean, [&] { return plainCopyFile(src, copy); },
        [&] { return uploadPath(client, src, "/big-put.bin"); });
    if (ok) verify(state, src, put, copy);
    clean();
    report(state, "loop-put-256MiB", kBigFile, t);
}

// Beside the time per file, the exchanges per file as the console counted
// them (the plain copies make none). A tree's yardstick is a bare copy:
// opendir, stat, open, read and write, nothing else (about a tenth faster
// than cp -R, which stands beside it).
void reportTree(benchmark::State& state, const std::string& name, int files, const Totals& t,
                const LoopbackLink& link) {
    report(state, name, uint64_t(files) * kTreeFileSize, t, "-bare-copy");
    if (t.iterations == 0) return;
    const double usPerFile = t.tool / double(t.iterations) / files * 1e6;
    state.counters["us_per_file"] = usPerFile;
    record(name + "-per-file", usPerFile, "us");
    const double exchangesPerFile = double(link.exchanges()) / double(t.iterations) / files;
    state.counters["exchanges_per_file"] = exchangesPerFile;
    record(name + "-exchanges-per-file", exchangesPerFile, "exchanges");
}

void BM_GetTree(benchmark::State& state) {
    const int files = int(state.range(0));
    const std::string card = cardDir();
    const std::string name = "tree-" + std::to_string(files);
    const std::string src = card + "/" + name;
    const std::string got = localDir() + "/" + name + "-got";
    const std::string copy = localDir() + "/" + name + "-copy";
    const std::string cpCopy = localDir() + "/" + name + "-cp";
    if (!ensureTree(src, files, 10)) return state.SkipWithError("cannot make the source tree");
    LoopbackLink link(card);
    link.open();
    FileClient client(&link);
    Totals t;
    Quiet quiet;
    auto clean = [&] {
        removeTree(got);
        removeTree(copy);
        removeTree(cpCopy);
    };
    bool ok = measure(
        state, t, clean, [&] { return plainCopyTree(src, copy); },
        [&] { return downloadPath(client, "/" + name, got); }, [&] { return cpTree(src, cpCopy); });
    if (ok) verify(state, src, got, copy);
    if (ok && !sameContent(src, cpCopy)) state.SkipWithError("cp -R's copy differs from the source");
    clean();
    reportTree(state, "loop-get-" + name, files, t, link);
}

void BM_PutTree(benchmark::State& state) {
    const int files = int(state.range(0));
    const std::string card = cardDir();
    const std::string name = "tree-" + std::to_string(files);
    const std::string src = localDir() + "/" + name;
    const std::string put = card + "/" + name + "-put";
    const std::string copy = card + "/" + name + "-copy";
    const std::string cpCopy = card + "/" + name + "-cp";
    if (!ensureTree(src, files, 20)) return state.SkipWithError("cannot make the source tree");
    LoopbackLink link(card);
    link.open();
    FileClient client(&link);
    Totals t;
    Quiet quiet;
    auto clean = [&] {
        removeTree(put);
        removeTree(copy);
        removeTree(cpCopy);
    };
    bool ok = measure(
        state, t, clean, [&] { return plainCopyTree(src, copy); },
        [&] { return uploadPath(client, src, "/" + name + "-put"); }, [&] { return cpTree(src, cpCopy); });
    if (ok) verify(state, src, put, copy);
    if (ok && !sameContent(src, cpCopy)) state.SkipWithError("cp -R's copy differs from the source");
    clean();
    reportTree(state, "loop-put-" + name, files, t, link);
}

// Time per file against the number of files: both trees copied in every
// iteration (alternating which goes first), so that a change in the machine's
// load during the run moves both alike.
void treeGrowth(benchmark::State& state, const std::string& name, const std::function<void()>& clean,
                const std::function<bool(int files)>& copy) {
    // The callers prepare and clean trees of exactly these two sizes, so a change here must be
    // made there too.
    const int small = 500, large = 2000;
    double smallSec = 0, largeSec = 0;
    uint64_t n = 0;
    for (auto _ : state) {
        clean();
        double s = 0, l = 0;
        auto run = [&](int files, double& sec) {
            Clock::time_point start = Clock::now();
            bool ok = copy(files);
            sec = secondsSince(start);
            return ok;
        };
        bool ok = n % 2 == 0 ? run(small, s) && run(large, l) : run(large, l) && run(small, s);
        if (!ok) return state.SkipWithError("transfer failed");
        // Both trees count as the iteration's time; the split between them is kept only in the two
        // sums.
        state.SetIterationTime(s + l);
        smallSec += s;
        largeSec += l;
        ++n;
    }
    clean();
    if (n == 0 || smallSec <= 0) return;
    // Both sums cover the same n iterations, so n cancels out. With 1 s for the small trees and 5
    // s for the large, 0.0025 / 0.002 = 1.25: a file costs a quarter more in the large tree. A
    // value of 1 means the time grows in step with the number of files.
    const double growth = (largeSec / large) / (smallSec / small);
    state.counters["per_file_growth"] = growth;
    recordRatio(name + "-" + std::to_string(large) + "-per-file", name + "-" + std::to_string(small) + "-per-file",
                growth);
}

void BM_GetTreeGrowth(benchmark::State& state) {
    const std::string card = cardDir();
    for (int files : {500, 2000}) {
        // Same path and seed as in BM_GetTree, so whichever runs first makes the tree for both.
        if (!ensureTree(card + "/tree-" + std::to_string(files), files, 10))
            return state.SkipWithError("cannot make the source tree");
    }
    LoopbackLink link(card);
    link.open();
    FileClient client(&link);
    Quiet quiet;
    auto got = [](int files) { return localDir() + "/growth-" + std::to_string(files); };
    treeGrowth(
        state, "loop-get-tree",
        [&] {
            removeTree(got(500));
            removeTree(got(2000));
        },
        [&](int files) { return downloadPath(client, "/tree-" + std::to_string(files), got(files)); });
}

void BM_PutTreeGrowth(benchmark::State& state) {
    for (int files : {500, 2000}) {
        if (!ensureTree(localDir() + "/tree-" + std::to_string(files), files, 20))
            return state.SkipWithError("cannot make the source tree");
    }
    LoopbackLink link(cardDir());
    link.open();
    FileClient client(&link);
    Quiet quiet;
    // The path as the client names it; the cleaning puts cardDir() before it to reach the same
    // tree directly.
    auto remote = [](int files) { return "/growth-" + std::to_string(files); };
    treeGrowth(
        state, "loop-put-tree",
        [&] {
            removeTree(cardDir() + remote(500));
            removeTree(cardDir() + remote(2000));
        },
        [&](int files) { return uploadPath(client, localDir() + "/tree-" + std::to_string(files), remote(files)); });
}

BENCHMARK(BM_GetFile)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PutFile)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetTree)->Arg(500)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PutTree)->Arg(500)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
// Takes no Arg, since treeGrowth runs both sizes within each iteration.
BENCHMARK(BM_GetTreeGrowth)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PutTreeGrowth)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The lambda runs during static initialization, before main. The names must match those reportTree
// records, here "loop-get-" or "loop-put-" followed by "tree-2000", so they depend on the
// Arg(2000) above.
[[maybe_unused]] const bool kDerived = [] {
    // Downloads against uploads of the same tree.
    deriveRatio("loop-get-tree-2000", "loop-put-tree-2000");
    return true;
}();

}  // namespace
