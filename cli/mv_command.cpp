// tovira-cli mv <old> <new>: one entry renamed or moved on the card.
#include "cli/handlers.h"
#include "cli/messages.h"
#include "cli/paths.h"
#include "cli/streams.h"
#include "client/file_client.h"

namespace tovira {

bool cmdMv(const CommandArgs& args, FileClient& client) {
    if (!enoughNames(args, 2)) return false;
    if (args.names.size() > 2) return refuse(msg::kMvTwoPaths);
    if (!client.rename(normRemote(args.names[0]), normRemote(args.names[1]))) {
        printError(msg::kRenameFailed, client.lastError().c_str());
        return false;
    }
    return true;
}

}  // namespace tovira
