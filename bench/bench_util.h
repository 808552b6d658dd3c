// Helpers of the benchmarks: a scratch folder in RAM, file and tree fixtures,
// the plain copies that serve as each transfer's limit, and the summary lines
// that scripts/bench reads. Folders, trees, child programs and captured output
// are the tests' own helpers (tests/support, the tovira_test_base library).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/terminal.h"
#include "support/capture.h"
#include "support/files.h"

namespace bench {

// Bytes per read and write of the plain copies: one frame's payload, the
// chunk the client moves per exchange.
constexpr size_t kChunk = 0x80000;

// The run's scratch folder on a RAM-backed file system (/dev/shm when there
// is one, else TMPDIR or /tmp), made on first use and removed at exit.
const std::string& scratch();
// Uses dir (an existing folder) as the scratch folder instead; what the run
// puts there is removed at exit, the folder itself stays.
void setScratch(const std::string& dir);
// A folder below scratch(), made (with its parents) if missing.
std::string scratchDir(const std::string& name);

// The card folder the emulated console serves, and the host side's folder.
std::string cardDir();
std::string localDir();

// The tests' own: removeTree takes a missing path too.
using testutil::exists;
using testutil::removeTree;

// A file of size pseudo-random bytes (the same bytes for the same seed).
bool makeFile(const std::string& path, uint64_t size, uint32_t seed);
// files files of fileSize bytes spread evenly over folders folders below root
// (a new folder), each file's bytes those of makeFile with seed + its number.
bool makeTree(const std::string& root, int files, size_t fileSize, int folders, uint32_t seed);
// count empty files in one folder.
bool makeFlatFolder(const std::string& dir, int count);

// The limit of a transfer: the same bytes copied on the same file system,
// kChunk bytes per read and write, no protocol in between.
bool plainCopyFile(const std::string& from, const std::string& to);
bool plainCopyTree(const std::string& from, const std::string& to);

// True when both paths hold the same bytes (files) or the same tree of
// files with the same bytes (directories).
bool sameContent(const std::string& a, const std::string& b);

// Sends standard output and standard error to /dev/null for its lifetime,
// so that progress lines and listings cost what writing them costs, without
// a terminal in the measurement.
class Quiet {
public:
    Quiet();
    ~Quiet();
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    int null;
    testutil::Capture capture;
    // As in a run of the tool: whether the streams are terminals is asked once.
    tovira::TerminalsKnown terminals;
};

using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The measuring mode of tovira-bench (tovira-bench --measure-child <program>
// [args]): runs the program with its output sent to /dev/null and prints
// "<peak resident KiB> <exit status> <seconds>".
bool isMeasureMode(int argc, char** argv);
int runMeasured(char** argv);
// argv[0] of this run, for the systems without /proc/self/exe.
void setProgramPath(const std::string& path);
const std::string& programPath();

// Figures for the summary printed after the run, as lines
// "<name>: <value> <unit>" and "ratio <a>/<b> <value>". A later record of
// the same name replaces an earlier one, so the figures are those of each
// benchmark's final (reported) run.
void record(const std::string& name, double value, const std::string& unit);
void recordRatio(const std::string& a, const std::string& b, double value);
// A ratio of two recorded figures, computed when the summary is printed
// (only if both were recorded in this run).
void deriveRatio(const std::string& a, const std::string& b);
void printSummary();

}  // namespace bench
