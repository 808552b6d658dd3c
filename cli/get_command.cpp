// tovira-cli get <remote>... [local]: files and trees down to the host.
#include <string>
#include <vector>

#include "cli/destinations.h"
#include "cli/download.h"
#include "cli/handlers.h"
#include "cli/paths.h"
#include "cli/patterns.h"
#include "cli/summary.h"
#include "cli/tally.h"
#include "client/file_client.h"

namespace tovira {

bool cmdGet(const CommandArgs& args, FileClient& client) {
    if (!enoughNames(args, 1)) return false;
    std::vector<std::string> words = args.names;
    // Without a destination, the copies land in the working folder.
    const bool hasDest = words.size() > 1;
    const std::string local = hasDest ? words.back() : ".";
    if (hasDest) words.pop_back();
    Tally tally;
    if (words.size() == 1 && !anyPattern(words)) {
        const std::string remote = normRemote(words[0]);
        // A destination written as a folder takes the source inside, under
        // its own name, as no destination takes it into "."; any other is
        // the copy itself, so that running the command again updates it.
        const bool into = !hasDest || namesLocalFolder(local);
        std::string target = local;
        if (into) {
            std::string name;
            if (!downloadName(remote, name)) return false;
            if (hasDest && !makeLocalFolder(local)) return false;
            target = hasDest ? joinLocal(local, name) : name;
        }
        bool ok = downloadSource(client, remote, target, tally, into) == Step::Done;
        printTallySummary(tally, remote);
        return ok;
    }
    // Several sources, or a pattern: each lands inside the folder under its
    // own name.
    std::vector<std::string> sources;
    bool stopped = false;
    const size_t unmatched = remotePaths(client, words, sources, stopped);
    if (stopped) return false;
    for (size_t i = 0; i < unmatched; ++i) tally.failed();
    bool ok = unmatched == 0;
    if (sources.empty()) return false;
    std::vector<std::string> names;
    for (const std::string& remote : sources) names.push_back(baseName(remote));
    if (sources.size() > 1 && namesClash(names, local)) return false;
    if (hasDest && !makeLocalFolder(local)) return false;
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string& remote = sources[i];
        // The walk counts its own failures, and says so at Ctrl-C or a
        // failed exchange, after which no further source is tried.
        std::string name;
        if (!downloadName(remote, name)) {
            ok = false;
            tally.failed();
            continue;
        }
        const Step step = downloadSource(client, remote, hasDest ? joinLocal(local, name) : name, tally, true);
        if (step != Step::Done) ok = false;
        if (step == Step::Stop) {
            tally.notTried(sources.size() - i - 1);
            break;
        }
    }
    printTallySummary(tally, std::string());
    return ok;
}

}  // namespace tovira
