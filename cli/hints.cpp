/*
 * Builds the tail of a failure line, spending at most one Stat on finding the cause and falling
 * back to pathHint when that settles nothing.
 */
#include "cli/hints.h"

#include "cli/messages.h"
#include "cli/paths.h"
#include "client/file_client.h"
#include "posix/format.h"

namespace tovira {

std::string pathHint(const std::string& path, bool named) {
    // Empty when named, so a caller can append the result unconditionally.
    return named ? std::string() : formatted(msg::kHintPath, path.c_str());
}

std::string existsHint(FileClient& client, const std::string& path, bool named) {
    uint8_t type = 0;
    uint64_t size = 0;
    // A refused Stat and a lost answer count alike here: neither shows an entry in the way.
    if (!client.stat(path, type, size)) return pathHint(path, named);
    return named ? std::string(msg::kHintExistsNamed) : formatted(msg::kHintExists, path.c_str());
}

std::string folderHint(FileClient& client, const std::string& path, bool named) {
    const std::string folder = parentDir(path);
    uint8_t type = 0;
    uint64_t size = 0;
    const Result looked = client.stat(folder, type, size);
    // Only the console's refusal says the folder is not there; a lost
    // answer says nothing.
    if (!looked && looked.wasRefusal()) return formatted(msg::kHintNoFolder, folder.c_str());
    // type means something only after a successful Stat, so looked is tested first.
    if (looked && type != kFtTypeDir) return formatted(msg::kHintNotAFolder, folder.c_str());
    return pathHint(path, named);
}

}  // namespace tovira
