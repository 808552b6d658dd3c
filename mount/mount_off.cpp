// A build without FUSE: the command is there and says why it cannot mount.
#include "mount/mount.h"

namespace tovira {
namespace mount {

bool available() { return false; }

const char* unmountCommand() { return "umount"; }

Outcome serve(FileClient&, const std::string&, const std::function<void()>&) {
    Outcome out;
    out.how = Ended::Failed;
    out.reason = "此版本构建时没有 FUSE,不能挂载";
    return out;
}

}  // namespace mount
}  // namespace tovira
