// tovira-cli rm [--dir|-r] <remote>...: entries off the card.
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/messages.h"
#include "cli/paths.h"
#include "cli/patterns.h"
#include "cli/streams.h"
#include "cli/walk.h"
#include "client/file_client.h"

namespace tovira {

bool cmdRm(const CommandArgs& args, FileClient& client) {
    if (!enoughNames(args, 1)) return false;
    // A typo or an empty shell variable must not wipe the card. A pattern
    // never stands for the root: it matches names inside a folder.
    for (const std::string& w : args.names) {
        if (isRemoteRoot(normRemote(w))) {
            printError(msg::kRmRootRefused);
            return false;
        }
    }
    std::vector<std::string> paths;
    bool stopped = false;
    bool ok = remotePaths(client, args.names, paths, stopped) == 0;
    if (stopped) return false;
    const bool several = paths.size() > 1 || anyPattern(args.names);
    for (const std::string& path : paths) {
        // Said once, for the first path left; a failed exchange would fail
        // every further one the same way.
        if (client.cancelled()) {
            if (several) {
                printError(msg::kRemoveFailedHinted, path.c_str(), msg::kCancelled, "");
            } else {
                printError(msg::kRemoveFailedOneHinted, msg::kCancelled, "");
            }
            return false;
        }
        const Result removed = client.remove(path, args.recursive);
        if (removed) continue;
        ok = false;
        // A folder with entries goes only with --dir: say so. Whether it
        // holds any, one listing tells.
        Result looked;
        bool full = false;
        if (!args.recursive && removed.wasRefusal()) {
            std::vector<FtEntry> entries;
            looked = client.list(path, entries);
            full = looked && !entries.empty();
        }
        const char* hint = full ? msg::kFullFolderHint : "";
        if (several) {
            printError(msg::kRemoveFailedHinted, path.c_str(), removed.text().c_str(), hint);
        } else {
            printError(msg::kRemoveFailedOneHinted, removed.text().c_str(), hint);
        }
        if (endsCommand(removed) || endsCommand(looked)) return false;
    }
    return ok;
}

}  // namespace tovira
