// tovira-cli mkdir [-p] <remote>...: folders on the card.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/hints.h"
#include "cli/messages.h"
#include "cli/paths.h"
#include "cli/streams.h"
#include "cli/walk.h"
#include "client/file_client.h"

namespace tovira {

namespace {

// mkdir -p of one path: a Stat of each folder from the root down to the
// first one missing, then one Mkdir each from there; an existing folder is
// no failure.
Step makeRemoteDirs(FileClient& client, const std::string& path) {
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
            const Result looked = client.stat(folder, type, size);
            if (looked) {
                if (type == kFtTypeDir) continue;
                printError(msg::kMkdirNotAFolder, path.c_str(), folder.c_str());
                return Step::Failed;
            }
            if (!looked.wasRefusal()) {
                printError(msg::kMkdirFailed, folder.c_str(), looked.text().c_str());
                return endsCommand(looked) ? Step::Stop : Step::Failed;
            }
            // Missing: from here down every folder is made.
            making = true;
        }
        if (const Result made = client.mkdir(folder); !made) {
            printError(msg::kMkdirFailed, folder.c_str(), made.text().c_str());
            return endsCommand(made) ? Step::Stop : Step::Failed;
        }
    }
    return Step::Done;
}

}  // namespace

bool cmdMkdir(const CommandArgs& args, FileClient& client) {
    if (!enoughNames(args, 1)) return false;
    const bool several = args.names.size() > 1;
    bool ok = true;
    for (const std::string& p : args.names) {
        const std::string path = normRemote(p);
        // Said once, for the first folder left unmade; a failed exchange
        // would fail every further one the same way.
        if (client.cancelled()) {
            if (several) {
                printError(msg::kMkdirFailed, path.c_str(), msg::kCancelled);
            } else {
                printError(msg::kMkdirFailedOne, msg::kCancelled);
            }
            return false;
        }
        if (args.parents) {
            const Step step = makeRemoteDirs(client, path);
            if (step == Step::Stop) return false;
            if (step != Step::Done) ok = false;
            continue;
        }
        const Result made = client.mkdir(path);
        if (made) continue;
        ok = false;
        // Refused: one Stat tells whether something is in the way.
        const std::string hint = made.wasRefusal() ? existsHint(client, path, several) : std::string();
        if (several) {
            printError(msg::kMkdirFailedHinted, path.c_str(), made.text().c_str(), hint.c_str());
        } else {
            printError(msg::kMkdirFailedOneHinted, made.text().c_str(), hint.c_str());
        }
        if (endsCommand(made)) return false;
    }
    return ok;
}

}  // namespace tovira
