// tovira-cli mkdir [-p] <remote>...: folders on the card.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/messages.h"
#include "cli/paths.h"
#include "cli/streams.h"
#include "client/file_client.h"

namespace tovira {

namespace {

// mkdir -p of one path: a Stat of each folder from the root down to the
// first one missing, then one Mkdir each from there; an existing folder is
// no failure.
bool makeRemoteDirs(FileClient& client, const std::string& path) {
    // Each folder on the way, the one below the root first.
    std::vector<std::string> folders;
    for (size_t pos = 1; pos <= path.size();) {
        const size_t next = std::min(path.find('/', pos), path.size());
        if (next > pos) folders.push_back((folders.empty() ? "" : folders.back()) + "/" + path.substr(pos, next - pos));
        pos = next + 1;
    }
    bool making = false;
    for (const std::string& folder : folders) {
        if (!making) {
            uint8_t type = 0;
            uint64_t size = 0;
            if (client.stat(folder, type, size)) {
                if (type == kFtTypeDir) continue;
                printError(msg::kMkdirNotAFolder, path.c_str(), folder.c_str());
                return false;
            }
            if (!client.lastFailureWasRefusal()) {
                printError(msg::kMkdirFailed, folder.c_str(), client.lastError().c_str());
                return false;
            }
            // Missing: from here down every folder is made.
            making = true;
        }
        if (!client.mkdir(folder)) {
            printError(msg::kMkdirFailed, folder.c_str(), client.lastError().c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

bool cmdMkdir(const CommandArgs& args, FileClient& client) {
    if (!enoughNames(args, 1)) return false;
    const bool several = args.names.size() > 1;
    bool ok = true;
    for (const std::string& p : args.names) {
        if (client.cancelled()) return false;
        const std::string path = normRemote(p);
        if (args.parents) {
            if (!makeRemoteDirs(client, path)) ok = false;
            continue;
        }
        if (client.mkdir(path)) continue;
        ok = false;
        if (several) {
            printError(msg::kMkdirFailed, path.c_str(), client.lastError().c_str());
        } else {
            printError(msg::kMkdirFailedOne, client.lastError().c_str());
        }
    }
    return ok;
}

}  // namespace tovira
