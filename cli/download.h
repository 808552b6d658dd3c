// The download walk: a remote file or tree to the host. It reports its
// failures on standard error, where it meets them, and returns false after
// one; callers add no message of their own. What it copied and what failed
// goes into the tally.
#pragma once

#include <string>

#include "cli/walk.h"

namespace tovira {

class FileClient;
struct Tally;

// Copies the remote file or tree to local. A file lands inside local when
// local is an existing directory, otherwise at local itself.
bool downloadPath(FileClient& client, const std::string& remote, const std::string& local, Tally& tally);
// The same with a tally of its own, for callers that show none.
bool downloadPath(FileClient& client, const std::string& remote, const std::string& local);

// downloadPath for one of a command's sources, telling how it ended:
// Step::Stop when nothing further can be copied (a broken link, Ctrl-C, a
// full local disk), so that the command tries no further source. With
// ownName, local is a folder joined with the remote's own name (several
// sources, or one without a destination); an entry of that folder under
// another spelling of the name is then a collision, as inside a tree.
Step downloadSource(FileClient& client, const std::string& remote, const std::string& local, Tally& tally,
                    bool ownName);

}  // namespace tovira
