// Remote patterns on the command line ("/switch/*.nro"): what they stand
// for, from one listing of their folder. Matching a name is paths.h's.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/walk.h"
#include "client/file_client.h"

namespace tovira {

// A remote entry a pattern stands for.
struct Match {
    std::string path;
    FtEntry entry;
};

// The entries a remote pattern stands for, from one listing of its folder,
// in name order, added to matches. A listing that fails, or one without a
// match, is reported: Step::Failed, or Step::Stop where the listing's
// exchange failed (endsCommand), after which the command tries nothing more.
Step expandPattern(FileClient& client, const std::string& pattern, std::vector<Match>& matches);

// The remote paths that words stand for: each word normalised, each pattern
// expanded. Returns how many patterns came to nothing (each reported); the
// rest are still there. stopped is set, and the words after it are left,
// where a pattern's listing ended as Step::Stop.
size_t remotePaths(FileClient& client, const std::vector<std::string>& words, std::vector<std::string>& paths,
                   bool& stopped);

// Whether any of the words is a remote pattern.
bool anyPattern(const std::vector<std::string>& words);

}  // namespace tovira
