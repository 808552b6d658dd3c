// What a failure line adds after the console's reason for a refused
// request: the remote path where the line does not name it already, or the
// cause, where one Stat after the refusal decides it. The console's status
// codes themselves are not read: only what the Stat shows.
#pragma once

#include <string>

namespace tovira {

class FileClient;

// The remote path, unless the line names it (named); nothing to ask.
std::string pathHint(const std::string& path, bool named);

// One Stat of path: when something is there, it is in the way.
std::string existsHint(FileClient& client, const std::string& path, bool named);

// One Stat of the folder that is to hold path: when it is missing or no
// folder, that is the cause, and the folder is named.
std::string folderHint(FileClient& client, const std::string& path, bool named);

}  // namespace tovira
