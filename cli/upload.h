// The upload walk: a local file or tree to the card. It reports its
// failures on standard error, where it meets them, and returns false after
// one; callers add no message of their own. What it copied and what failed
// goes into the tally.
#pragma once

#include <string>

#include "cli/walk.h"

namespace tovira {

class FileClient;
struct Tally;

// Copies the local file or tree to remote; remote directories are created
// where missing. Symbolic-link loops and entries that are neither files nor
// directories are skipped inside a tree, with a warning.
bool uploadPath(FileClient& client, const std::string& local, const std::string& remote, Tally& tally);
// The same with a tally of its own, for callers that show none.
bool uploadPath(FileClient& client, const std::string& local, const std::string& remote);

// uploadPath for one of a command's sources, telling how it ended:
// Step::Stop when nothing further can be sent (a broken link, Ctrl-C), so
// that the command tries no further source. nameIfFolder, for a remote path
// whose Stat got no answer: should the walk's own Stat find a folder there,
// a tree goes into it under that name (remote/nameIfFolder), as it would
// have, instead of its entries into remote.
Step uploadSource(FileClient& client, const std::string& local, const std::string& remote, Tally& tally,
                  const std::string& nameIfFolder = std::string());

// One local file to one remote path, with the progress line labelled by the
// local base name. Prints no message of its own.
bool uploadFile(FileClient& client, const std::string& local, const std::string& remote);

}  // namespace tovira
