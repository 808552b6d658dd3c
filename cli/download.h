// The download walk: a remote file or tree to the host. It reports its
// failures on standard error, where it meets them, and returns false after
// one; callers add no message of their own. What it copied and what failed
// goes into the tally.
#pragma once

#include <string>

namespace tovira {

class FileClient;
struct Tally;

// Copies the remote file or tree to local. A file lands inside local when
// local is an existing directory, otherwise at local itself.
bool downloadPath(FileClient& client, const std::string& remote, const std::string& local, Tally& tally);
// The same with a tally of its own, for callers that show none.
bool downloadPath(FileClient& client, const std::string& remote, const std::string& local);

}  // namespace tovira
