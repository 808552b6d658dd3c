/*
 * Turns command-line words into remote paths, expanding '*' or '?' in the last component.
 * remotePaths passes plain words through without asking the device and hands patterns to
 * expandPattern, whose Step decides whether the next word is tried. Paths keep the order of the
 * words, sorted only within one pattern, and duplicates stay.
 */
#include "cli/patterns.h"

#include <algorithm>
#include <utility>

#include "cli/messages.h"
#include "cli/paths.h"
#include "cli/streams.h"

namespace tovira {

Step expandPattern(FileClient& client, const std::string& pattern, std::vector<Match>& matches) {
    const std::string folder = parentDir(pattern);
    const std::string want = baseName(pattern);
    std::vector<FtEntry> entries;
    if (Result r = client.list(folder, entries); !r) {
        printError(msg::kListFailed, folder.c_str(), r.text().c_str());
        return endsCommand(r) ? Step::Stop : Step::Failed;
    }
    std::vector<Match> found;
    for (FtEntry& e : entries) {
        // Joined to folder, such a name would denote something other than a direct entry of it,
        // which cmdRm could then remove.
        if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos) continue;
        if (!matchesPattern(want, e.name)) continue;
        std::string path = joinRemote(folder, e.name);
        found.push_back({std::move(path), std::move(e)});
    }
    if (found.empty()) {
        printError(msg::kNoMatch, pattern.c_str());
        return Step::Failed;
    }
    std::sort(found.begin(), found.end(), [](const Match& a, const Match& b) { return a.entry.name < b.entry.name; });
    for (Match& m : found) matches.push_back(std::move(m));
    return Step::Done;
}

size_t remotePaths(FileClient& client, const std::vector<std::string>& words, std::vector<std::string>& paths,
                   bool& stopped) {
    size_t failed = 0;
    stopped = false;
    for (const std::string& w : words) {
        const std::string path = normRemote(w);
        if (!hasRemotePattern(path)) {
            paths.push_back(path);
            continue;
        }
        std::vector<Match> matches;
        const Step step = expandPattern(client, path, matches);
        // Step::Stop counts as well, so a stopped run never returns 0.
        if (step != Step::Done) ++failed;
        if (step == Step::Stop) {
            stopped = true;
            break;
        }
        if (step != Step::Done) continue;
        for (const Match& m : matches) paths.push_back(m.path);
    }
    return failed;
}

bool anyPattern(const std::vector<std::string>& words) {
    for (const std::string& w : words) {
        // Normalised as in remotePaths, so both judge a word alike.
        if (hasRemotePattern(normRemote(w))) return true;
    }
    return false;
}

}  // namespace tovira
