/*
 * Builds the benchmarks' fixtures, makes the plain copies they are set against, compares results
 * byte by byte and gathers the summary. Fixtures live below one scratch path, which scratch()
 * settles on first use and an exit handler clears, so setScratch has to run before anything asks
 * for a folder. File contents come from a seeded stream, so equal seeds give equal files. Figures
 * pile up in file-level containers during the run, and printSummary turns them into text at the
 * end.
 */
#include "bench_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "support/tree.h"

namespace bench {
namespace {

std::string gScratch;
std::string gProgram;
// True only when scratch() made the folder itself; it decides whether the exit handler removes the
// folder or just its contents.
bool gOwnScratch = false;

void removeScratch() {
    if (gOwnScratch) {
        removeTree(gScratch);
    } else if (!gScratch.empty()) {
        // A folder handed in by the caller stays; only what the run put there goes.
        for (const auto& n : testutil::namesIn(gScratch)) removeTree(gScratch + "/" + n);
    }
}

bool isWritableDir(const char* path) {
    struct stat st;
    // The pointer test comes first because getenv may hand in null. Creating entries in a folder
    // takes both write and search permission, hence the two access bits.
    return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK | X_OK) == 0;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        // An interrupted call wrote nothing, so it is simply repeated; this test has to precede
        // the next one, which treats a negative result as failure.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

ssize_t readSome(int fd, uint8_t* p, size_t n) {
    for (;;) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// One buffer for every plain copy of the run, as a copy tool keeps one.
uint8_t* copyBuffer() {
    // Allocated on the first copy and reused after that, so later copies do not pay for the
    // allocation. Being shared, it allows only one plain copy at a time.
    static std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
    return buf.get();
}

// The bytes of makeFile: a xorshift stream from the seed, eight bytes a step;
// x carries it from one call to the next.
void fillPseudoRandom(uint8_t* p, size_t n, uint64_t& x) {
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The last step may be partial: with n = 12 it stores 8 bytes, then 4, and the rest of
        // that x is lost. A stream split over several calls therefore needs a multiple of eight in
        // every call but the last.
        std::memcpy(p + i, &x, std::min<size_t>(8, n - i));
    }
}

// A xorshift state of zero would stay zero for good. The seed reaches only the low 32 bits and the
// constant has high bits set, so the start is nonzero for every seed.
uint64_t pseudoRandomStart(uint32_t seed) { return 0x9E3779B97F4A7C15ull ^ seed; }

std::vector<std::string> gOrder;
std::map<std::string, std::string> gLines;
std::map<std::string, std::pair<double, std::string>> gValues;
std::vector<std::pair<std::string, std::string>> gDerived;

// A key enters gOrder only once, so a repeated record changes the text but keeps its first place
// in the summary.
void putLine(const std::string& key, const std::string& line) {
    if (gLines.find(key) == gLines.end()) gOrder.push_back(key);
    gLines[key] = line;
}

std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

}  // namespace

void setProgramPath(const std::string& path) { gProgram = path; }

const std::string& programPath() { return gProgram; }

void setScratch(const std::string& dir) {
    // An empty dir counts as not set: scratch() then makes its own folder.
    gScratch = dir;
    gOwnScratch = false;
    std::atexit(removeScratch);
}

const std::string& scratch() {
    if (!gScratch.empty()) return gScratch;
    const char* base = isWritableDir("/dev/shm") ? "/dev/shm" : nullptr;
    if (!base) base = isWritableDir(std::getenv("TMPDIR")) ? std::getenv("TMPDIR") : "/tmp";
    gScratch = testutil::makeTempDir(base, "tovira-bench");
    if (gScratch.empty()) {
        const std::string templ = std::string(base) + "/tovira-bench-XXXXXX";
        std::fprintf(stderr, "无法创建临时目录 %s: %s\n", templ.c_str(), std::strerror(errno));
        // Ending the run here means callers never see an empty path and need no check of their
        // own.
        std::exit(1);
    }
    gOwnScratch = true;
    std::atexit(removeScratch);
    return gScratch;
}

std::string scratchDir(const std::string& name) {
    std::string path = scratch();
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        // Empty parts are skipped, so doubled or trailing slashes do no harm. For "a/b" the loop
        // makes "a" (i = 0, j = 1), then "a/b" (i = 2, j = 3).
        if (j > i) {
            path += "/" + name.substr(i, j - i);
            // The result is ignored because the folder often exists already; any other failure
            // shows when the caller uses the path.
            mkdir(path.c_str(), 0755);
        }
        i = j + 1;
    }
    return path;
}

std::string cardDir() { return scratchDir("card"); }

std::string localDir() { return scratchDir("local"); }

bool makeFile(const std::string& path, uint64_t size, uint32_t seed) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Written a MiB at a time (a multiple of eight: the stream runs on unbroken).
    std::vector<uint8_t> buf(size_t(std::min<uint64_t>(size, 1 << 20)));
    uint64_t x = pseudoRandomStart(seed);
    bool ok = true;
    for (uint64_t left = size; ok && left > 0;) {
        size_t n = size_t(std::min<uint64_t>(left, buf.size()));
        fillPseudoRandom(buf.data(), n, x);
        ok = writeAll(fd, buf.data(), n);
        left -= n;
    }
    // close comes first in the expression so that the descriptor is released even after a failed
    // write, and an error reported only at close still fails the call.
    return close(fd) == 0 && ok;
}

// Made as the tests make their trees (testutil::makeTree), below a folder
// made here.
bool makeTreeIn(const std::string& root, const testutil::Tree& tree) {
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return false;
    try {
        testutil::makeTree(root, tree);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool makeTree(const std::string& root, int files, size_t fileSize, int folders, uint32_t seed) {
    testutil::Tree tree;
    for (int f = 0; f < folders; ++f) tree["dir" + std::to_string(f)] = testutil::dirEntry();
    std::string bytes(fileSize, '\0');
    for (int i = 0; i < files; ++i) {
        uint64_t x = pseudoRandomStart(seed + uint32_t(i));
        fillPseudoRandom(reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size(), x);
        // Files go round the folders in turn: 5 files over 2 folders put 0, 2 and 4 in dir0, 1 and
        // 3 in dir1. folders must be at least 1 when there are files, as it is the divisor.
        tree["dir" + std::to_string(i % folders) + "/file" + std::to_string(i) + ".bin"] = testutil::fileEntry(bytes);
    }
    return makeTreeIn(root, tree);
}

bool makeFlatFolder(const std::string& dir, int count) {
    testutil::Tree tree;
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "entry-%06d.dat", i);
        tree[name] = testutil::fileEntry("");
    }
    return makeTreeIn(dir, tree);
}

bool plainCopyFile(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    uint8_t* buf = copyBuffer();
    bool ok = true;
    for (;;) {
        ssize_t r = readSome(in, buf, kChunk);
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        if (!writeAll(out, buf, size_t(r))) {
            ok = false;
            break;
        }
    }
    close(in);
    return close(out) == 0 && ok;
}

bool plainCopyTree(const std::string& from, const std::string& to) {
    if (mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) return false;
    DIR* d = opendir(from.c_str());
    if (!d) return false;
    bool ok = true;
    while (ok) {
        dirent* e = readdir(d);
        if (!e) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string src = from + "/" + e->d_name;
        std::string dst = to + "/" + e->d_name;
        struct stat st;
        // stat follows symbolic links, so a link is copied as what it points to, and a dangling
        // one fails the copy.
        if (stat(src.c_str(), &st) != 0) {
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            ok = plainCopyTree(src, dst);
        } else {
            ok = plainCopyFile(src, dst);
        }
    }
    closedir(d);
    return ok;
}

bool sameContent(const std::string& a, const std::string& b) {
    using testutil::isDir;
    if (isDir(a) || isDir(b)) {
        if (!isDir(a) || !isDir(b)) return false;
        std::vector<std::string> na = testutil::namesIn(a), nb = testutil::namesIn(b);
        // With equal counts, finding each name of a in b is enough to prove the name sets equal. A
        // name absent from b fails in the recursive call, where it is neither a folder nor a file
        // that opens.
        if (na.size() != nb.size()) return false;
        for (const auto& n : na) {
            if (!sameContent(a + "/" + n, b + "/" + n)) return false;
        }
        return true;
    }
    int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = fa >= 0 && fb >= 0;
    static std::vector<uint8_t> ba(kChunk), bb(kChunk);
    while (same) {
        ssize_t ra = readSome(fa, ba.data(), kChunk);
        // b is asked for no more than a just gave, so the counts can be compared directly. Once a
        // has ended, one byte is still requested to catch a longer b: for 10 against 12 bytes, the
        // second round reads 0 and 1 and reports a difference.
        ssize_t rb = ra > 0 ? readSome(fb, bb.data(), size_t(ra)) : readSome(fb, bb.data(), 1);
        if (ra < 0 || rb < 0 || ra != rb) {
            same = false;
        } else if (ra == 0) {
            break;
        } else {
            same = std::memcmp(ba.data(), bb.data(), size_t(ra)) == 0;
        }
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

// The tests' Capture, onto /dev/null rather than into files.
Quiet::Quiet() : null(open("/dev/null", O_WRONLY | O_CLOEXEC)), capture(null, null) {}

Quiet::~Quiet() {
    // Called explicitly because the capture member is destroyed only after this body, when the
    // descriptor it was given would already be closed.
    capture.finish();
    if (null >= 0) close(null);
}

void record(const std::string& name, double value, const std::string& unit) {
    // The unrounded value is kept beside the text, so derived ratios do not inherit the rounding
    // of the printed line.
    gValues[name] = {value, unit};
    // Four significant digits: 1234.56 prints as 1235, but 123456 as 1.235e+05, so whatever reads
    // the line must accept exponents.
    putLine(name, name + ": " + format("%.4g", value) + " " + unit);
}

void recordRatio(const std::string& a, const std::string& b, double value) {
    putLine("ratio " + a + "/" + b, "ratio " + a + "/" + b + " " + format("%.3f", value));
}

void deriveRatio(const std::string& a, const std::string& b) { gDerived.emplace_back(a, b); }

void printSummary() {
    for (const auto& d : gDerived) {
        auto ia = gValues.find(d.first), ib = gValues.find(d.second);
        // A filtered run may lack either figure, and a zero divisor gives no ratio; such pairs are
        // left out. With 52 and 5 recorded, the line ends in 10.400.
        if (ia != gValues.end() && ib != gValues.end() && ib->second.first > 0)
            recordRatio(d.first, d.second, ia->second.first / ib->second.first);
    }
    if (gOrder.empty()) return;
    std::fflush(stdout);
    std::printf("\nsummary:\n");
    for (const auto& key : gOrder) std::printf("%s\n", gLines[key].c_str());
    std::fflush(stdout);
}

}  // namespace bench
