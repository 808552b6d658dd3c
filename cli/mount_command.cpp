// tovira-cli mount <folder>: the card as a folder until it is unmounted.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "cli/handlers.h"
#include "cli/messages.h"
#include "cli/streams.h"
#include "mount/mount.h"

namespace tovira {

// True comes back only for a mount that ended as Unmounted; each other way out prints something
// first and returns false.
bool cmdMount(const CommandArgs& args, FileClient& client) {
    if (args.names.empty()) {
        printUsage();
        return false;
    }
    if (args.names.size() > 1) {
        printError("%s\n", msg::kMountOneFolder);
        return false;
    }
    const std::string& folder = args.names[0];
    struct stat st;
    // stat follows symbolic links, so a link to a folder passes; a missing path and a plain file
    // share one message.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        printError(msg::kMountNotAFolder, folder.c_str());
        return false;
    }
    // serve returns only once the mount has ended, so the ready line comes from this callback,
    // flushed because a piped stdout would hold it back.
    const mount::Outcome out = mount::serve(client, folder, [&folder] {
        std::printf(msg::kMountReady, folder.c_str(), mount::unmountCommand(), folder.c_str());
        std::fflush(stdout);
    });
    switch (out.how) {
        case mount::Ended::Unmounted:
            return true;
        case mount::Ended::ConsoleLost:
            printError(msg::kMountLost, folder.c_str(), out.reason.c_str());
            return false;
        case mount::Ended::Failed:
            break;
    }
    printError(msg::kMountFailed, folder.c_str(), out.reason.c_str());
    return false;
}

}  // namespace tovira
