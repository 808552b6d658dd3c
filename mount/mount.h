// The card mounted as a folder of this computer through FUSE, served until
// it is unmounted.
#pragma once

#include <functional>
#include <string>

namespace tovira {

class FileClient;
namespace mount {

// Whether this build can mount at all (it was built with FUSE).
bool available();
// The command that unmounts a folder on this system ("fusermount3 -u", "umount").
const char* unmountCommand();

enum class Ended {
    Unmounted,    // umount, fusermount3 -u, Ctrl-C or SIGTERM: all sent
    ConsoleLost,  // the link failed: the mount ended itself
    Failed,       // the folder could not be mounted
};

struct Outcome {
    Ended how = Ended::Failed;
    std::string reason;  // for ConsoleLost and Failed
};

// Mounts the card at folder and serves it on this thread until the mount
// ends; ready runs once the folder shows the card. SIGINT, SIGTERM and
// SIGHUP end the mount while it is served.
Outcome serve(FileClient& client, const std::string& folder, const std::function<void()>& ready);

}  // namespace mount
}  // namespace tovira
