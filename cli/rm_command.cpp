// tovira-cli rm [--dir|-r] <remote>...: entries off the card.
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/messages.h"
#include "cli/paths.h"
#include "cli/patterns.h"
#include "cli/streams.h"
#include "client/file_client.h"

namespace tovira {

namespace {

// Whether a folder's removal was refused only because it holds entries.
bool isFullFolder(FileClient& client, const std::string& path) {
    std::vector<FtEntry> entries;
    return client.list(path, entries) && !entries.empty();
}

}  // namespace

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
    bool ok = remotePaths(client, args.names, paths) == 0;
    const bool several = paths.size() > 1 || anyPattern(args.names);
    for (const std::string& path : paths) {
        if (client.cancelled()) return false;
        if (client.remove(path, args.recursive)) continue;
        ok = false;
        const std::string reason = client.lastError();
        // A folder with entries goes only with --dir: say so.
        const char* hint = !args.recursive && client.lastFailureWasRefusal() && isFullFolder(client, path)
                               ? msg::kFullFolderHint
                               : "";
        if (several) {
            printError(msg::kRemoveFailedHinted, path.c_str(), reason.c_str(), hint);
        } else {
            printError(msg::kRemoveFailedOneHinted, reason.c_str(), hint);
        }
    }
    return ok;
}

}  // namespace tovira
