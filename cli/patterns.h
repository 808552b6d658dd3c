// Remote patterns on the command line ("/switch/*.nro"): what they stand
// for, from one listing of their folder. Matching a name is paths.h's.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "client/file_client.h"

namespace tovira {

// A remote entry a pattern stands for.
struct Match {
    std::string path;
    FtEntry entry;
};

// The entries a remote pattern stands for, from one listing of its folder,
// in name order, added to matches. A listing that fails, or one without a
// match, is reported.
bool expandPattern(FileClient& client, const std::string& pattern, std::vector<Match>& matches);

// The remote paths that words stand for: each word normalised, each pattern
// expanded. Returns how many patterns came to nothing (each reported); the
// rest are still there.
size_t remotePaths(FileClient& client, const std::vector<std::string>& words, std::vector<std::string>& paths);

// Whether any of the words is a remote pattern.
bool anyPattern(const std::vector<std::string>& words);

}  // namespace tovira
