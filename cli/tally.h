// What one command's transfers did, for its closing lines: the walks fill
// it as they go, the summary (cli/summary.cpp) reads it at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tovira {

struct Tally {
    uint64_t files = 0;     // copied whole
    uint64_t bytes = 0;     // in those files
    uint64_t failures = 0;  // entries that could not be copied, each reported
    uint64_t skipped = 0;   // Finder metadata files left out of an upload
    // Entries a stopped walk never came to (Ctrl-C, a broken link): those
    // of the listings it had read, and the sources after it. A folder among
    // them counts as one; what it holds was never read.
    uint64_t untried = 0;
    uint64_t continued = 0;       // of the files copied, those that went on from a kept part
    uint64_t continuedBytes = 0;  // the bytes those found already there, not moved now
    std::string firstSource;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    void copied(const std::string& source, uint64_t size) {
        if (files == 0) firstSource = source;
        ++files;
        bytes += size;
    }
    void failed() { ++failures; }
    void notTried(uint64_t n) { untried += n; }
    // A copied file that went on from offset from (0: from its start).
    void continuedFrom(uint64_t from) {
        if (from == 0) return;
        ++continued;
        continuedBytes += from;
    }
};

}  // namespace tovira
